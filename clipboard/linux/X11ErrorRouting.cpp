/*
 * Installs process-wide Xlib error and I/O error handlers the first time a connection is added,
 * and then keeps a per-Display error count behind one mutex. Errors on a registered Display only
 * raise its count. Errors on any other Display are passed to the handler that was installed before
 * ours. remove() stops counting for a connection, and errorCount() reports 0 for connections that
 * are not registered.
 */
#include "clipboard/linux/X11ErrorRouting.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace Kovra::X11ErrorRouting {

namespace {

struct Routing {
    std::mutex mutex;
    std::map<Display*, int> errors;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previousIO = nullptr;
};

Routing& routing() {
    // Leaked on purpose: a static object could be destroyed while an Xlib handler still runs
    // during exit.
    static auto* instance = new Routing;  // never destroyed: handlers may run during exit
    return *instance;
}

int onXError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        std::lock_guard lock(routing().mutex);
        auto ours = routing().errors.find(display);
        if (ours != routing().errors.end()) {
            ++ours->second;
            // Xlib ignores the return value; returning without calling the previous handler is
            // what keeps a default handler from ending the process.
            return 0;
        }
        previous = routing().previous;
    }
    // The previous handler runs after the lock is released, so the non-recursive mutex is not held
    // while foreign code runs.
    return previous ? previous(display, event) : 0;
}

int onXIOError(Display* display) {
    XIOErrorHandler previous;
    {
        std::lock_guard lock(routing().mutex);
        // For our connections the I/O error is swallowed here, and the per-connection exit handler
        // set with XSetIOErrorExitHandler decides what happens next.
        if (routing().errors.count(display)) return 0;
        previous = routing().previousIO;
    }
    return previous ? previous(display) : 0;
}

}  // namespace

void add(Display* display) {
    static std::once_flag once;
    // Installing only once matters: a second XSetErrorHandler call would record onXError as
    // "previous", and errors on other displays would then recurse into it forever.
    std::call_once(once, [] {
        std::lock_guard lock(routing().mutex);
        routing().previous = XSetErrorHandler(onXError);
        routing().previousIO = XSetIOErrorHandler(onXIOError);
    });
    std::lock_guard lock(routing().mutex);
    // Adding a display that is already registered resets its count to 0.
    routing().errors[display] = 0;
}

void remove(Display* display) {
    std::lock_guard lock(routing().mutex);
    routing().errors.erase(display);
}

int errorCount(Display* display) {
    std::lock_guard lock(routing().mutex);
    auto ours = routing().errors.find(display);
    return ours == routing().errors.end() ? 0 : ours->second;
}

}  // namespace Kovra::X11ErrorRouting
