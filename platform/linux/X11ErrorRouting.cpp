/*
 * Keeps one process-wide table of registered Xlib connections behind a mutex, and installs the
 * error handlers once, on the first add(). onError records the code and a count for a registered
 * display and swallows the error. For any other display it forwards to the handler that was
 * installed before. Lookups run under the mutex, but a forwarded handler is called only after the
 * lock is released.
 */
#include "platform/linux/X11ErrorRouting.h"

#include "RemoteAgentCore/Mutex.h"

#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>

namespace Kovra::X11ErrorRouting {

namespace {

struct Record {
    int lastError = 0;
    int count = 0;
};

struct Routing {
    Mutex mutex;
    std::map<Display*, Record> ours GUARDED_BY(mutex);
    XErrorHandler previous GUARDED_BY(mutex) = nullptr;
    XIOErrorHandler previousIO GUARDED_BY(mutex) = nullptr;
};

Routing& routing() {
    static auto* instance = new Routing;  // never destroyed: handlers may run during exit
    return *instance;
}

int onError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        auto& r = routing();
        MutexLock lock(r.mutex);
        auto found = r.ours.find(display);
        if (found != r.ours.end()) {
            found->second.lastError = event->error_code;
            ++found->second.count;
            // Handled here: the previous handler never sees errors on registered connections.
            return 0;
        }
        previous = r.previous;
    }
    // Called with no lock held, so a previous handler that calls back into this table does not
    // block on the mutex.
    return previous ? previous(display, event) : 0;
}

int onIOError(Display* display) {
    XIOErrorHandler previous;
    {
        auto& r = routing();
        MutexLock lock(r.mutex);
        // Our connections have an exit handler that marks them lost.
        if (r.ours.count(display)) return 0;
        previous = r.previousIO;
    }
    return previous ? previous(display) : 0;
}

}  // namespace

void add(Display* display) {
    static std::once_flag once;
    auto& r = routing();
    // Installs once for the process. Xlib returns the handlers that were set before, and they are
    // kept for forwarding.
    std::call_once(once, [&r] {
        MutexLock lock(r.mutex);
        r.previous = XSetErrorHandler(onError);
        r.previousIO = XSetIOErrorHandler(onIOError);
    });
    MutexLock lock(r.mutex);
    // Adding a connection again resets its record.
    r.ours[display] = Record{};
}

void remove(Display* display) {
    auto& r = routing();
    MutexLock lock(r.mutex);
    // After removal, errors on this display go to the previous handler.
    r.ours.erase(display);
}

int takeLastError(Display* display) {
    auto& r = routing();
    MutexLock lock(r.mutex);
    auto found = r.ours.find(display);
    // Reads and clears the last code but leaves the count unchanged. An unregistered display reads
    // 0.
    return found == r.ours.end() ? 0 : std::exchange(found->second.lastError, 0);
}

int errorCount(Display* display) {
    auto& r = routing();
    MutexLock lock(r.mutex);
    auto found = r.ours.find(display);
    return found == r.ours.end() ? 0 : found->second.count;
}

}  // namespace Kovra::X11ErrorRouting
