#include "input/linux/X11ErrorRouting.h"

#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>

namespace Kovra::X11ErrorRouting {

namespace {

struct Routing {
    std::mutex mutex;
    std::map<Display*, int> lastError;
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
        auto ours = routing().lastError.find(display);
        if (ours != routing().lastError.end()) {
            ours->second = event->error_code;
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
        if (routing().lastError.count(display)) return 0;
        previous = routing().previousIO;
    }
    return previous ? previous(display) : 0;
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(routing().mutex);
        routing().previous = XSetErrorHandler(onError);
        routing().previousIO = XSetIOErrorHandler(onIOError);
    });
}

void add(Display* display) {
    std::lock_guard lock(routing().mutex);
    routing().lastError[display] = 0;
}

void remove(Display* display) {
    std::lock_guard lock(routing().mutex);
    routing().lastError.erase(display);
}

int takeLastError(Display* display) {
    std::lock_guard lock(routing().mutex);
    auto ours = routing().lastError.find(display);
    if (ours == routing().lastError.end()) return 0;
    return std::exchange(ours->second, 0);
}

}  // namespace Kovra::X11ErrorRouting
