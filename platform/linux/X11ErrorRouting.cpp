#include "platform/linux/X11ErrorRouting.h"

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
    std::mutex mutex;
    std::map<Display*, Record> ours;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previousIO = nullptr;
};

Routing& routing() {
    static auto* instance = new Routing;  // never destroyed: handlers may run during exit
    return *instance;
}

int onError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        std::lock_guard lock(routing().mutex);
        auto found = routing().ours.find(display);
        if (found != routing().ours.end()) {
            found->second.lastError = event->error_code;
            ++found->second.count;
            return 0;
        }
        previous = routing().previous;
    }
    return previous ? previous(display, event) : 0;
}

int onIOError(Display* display) {
    XIOErrorHandler previous;
    {
        std::lock_guard lock(routing().mutex);
        // Our connections have an exit handler that marks them lost.
        if (routing().ours.count(display)) return 0;
        previous = routing().previousIO;
    }
    return previous ? previous(display) : 0;
}

}  // namespace

void add(Display* display) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(routing().mutex);
        routing().previous = XSetErrorHandler(onError);
        routing().previousIO = XSetIOErrorHandler(onIOError);
    });
    std::lock_guard lock(routing().mutex);
    routing().ours[display] = Record{};
}

void remove(Display* display) {
    std::lock_guard lock(routing().mutex);
    routing().ours.erase(display);
}

int takeLastError(Display* display) {
    std::lock_guard lock(routing().mutex);
    auto found = routing().ours.find(display);
    return found == routing().ours.end() ? 0 : std::exchange(found->second.lastError, 0);
}

int errorCount(Display* display) {
    std::lock_guard lock(routing().mutex);
    auto found = routing().ours.find(display);
    return found == routing().ours.end() ? 0 : found->second.count;
}

}  // namespace Kovra::X11ErrorRouting
