#include "input/linux/X11DockSwipe.h"

#include "RemoteAgentCore/CursorMath.h"
#include "input/DesktopGrid.h"
#include "platform/linux/X11ErrorRouting.h"

#include <algorithm>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Kovra {

X11DockSwipe::X11DockSwipe(std::optional<std::string> displayName) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string name = displayName ? *displayName : fromEnvironment ? fromEnvironment : "";
    if (name.empty()) return;
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return;
    X11ErrorRouting::add(display_);
    XSetIOErrorExitHandler(display_, &X11DockSwipe::onConnectionLost, this);
    wmCheckAtom_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    supportedAtom_ = XInternAtom(display_, "_NET_SUPPORTED", False);
    currentAtom_ = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
    countAtom_ = XInternAtom(display_, "_NET_NUMBER_OF_DESKTOPS", False);
    layoutAtom_ = XInternAtom(display_, "_NET_DESKTOP_LAYOUT", False);
    stampAtom_ = XInternAtom(display_, "_KOVRA_TIMESTAMP", False);
}

X11DockSwipe::~X11DockSwipe() {
    if (!display_) return;
    if (!lost_) {
        if (timeWindow_) XDestroyWindow(display_, timeWindow_);
        XSync(display_, False);
    }
    XCloseDisplay(display_);
    X11ErrorRouting::remove(display_);
}

void X11DockSwipe::onConnectionLost(Display*, void* self) { static_cast<X11DockSwipe*>(self)->lost_ = true; }

std::vector<long> X11DockSwipe::cardinals(unsigned long window, unsigned long property, long most) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    const int status = XGetWindowProperty(display_, window, property, 0, most, False, AnyPropertyType, &type, &format,
                                          &count, &after, &data);
    // Lost windows come back as errors (recorded, not fatal).
    X11ErrorRouting::takeLastError(display_);
    if (status == Success && data && format == 32) {
        const auto* longs = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

void X11DockSwipe::drainEvents() {
    // Keymap changes are announced to every client: read them away so that they do not pile up.
    while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

bool X11DockSwipe::isAvailable() {
    if (!display_ || lost_) return false;
    drainEvents();
    const Window root = DefaultRootWindow(display_);
    // A running window manager names its check window on the root and on that window itself.
    const std::vector<long> rootCheck = cardinals(root, wmCheckAtom_, 1);
    if (rootCheck.empty()) return false;
    const std::vector<long> ownCheck = cardinals(static_cast<Window>(rootCheck[0]), wmCheckAtom_, 1);
    if (ownCheck.empty() || ownCheck[0] != rootCheck[0]) return false;
    const std::vector<long> supported = cardinals(root, supportedAtom_, 4096);
    return std::find(supported.begin(), supported.end(), static_cast<long>(currentAtom_)) != supported.end();
}

bool X11DockSwipe::post(Axis axis, Phase phase, double progress, double velocity) {
    switch (phase) {
        case Phase::began:
            gestureDone_ = false;
            return false;
        case Phase::changed:
            return false;  // no animation to follow the finger with
        case Phase::cancelled:
            gestureDone_ = true;
            return false;
        case Phase::ended:
            break;
    }
    if (gestureDone_ || !display_ || lost_) return false;
    gestureDone_ = true;
    const std::optional<std::string> direction = swipeFallbackArrow(axis == Axis::vertical, progress, velocity);
    if (!direction) return false;

    const Window root = DefaultRootWindow(display_);
    const std::vector<long> current = cardinals(root, currentAtom_, 1);
    const std::vector<long> count = cardinals(root, countAtom_, 1);
    const std::vector<long> layout = cardinals(root, layoutAtom_, 4);
    if (current.empty() || count.empty() || count[0] > 1000) return false;
    const DesktopGrid grid = DesktopGrid::fromLayout(layout.data(), static_cast<int>(layout.size()));
    const std::optional<int> target =
        grid.neighbour(static_cast<int>(current[0]), static_cast<int>(count[0]), *direction);
    if (!target) return false;

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = currentAtom_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = *target;
    event.xclient.data.l[1] = static_cast<long>(serverTime());
    XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Handled by the server before we return, so later requests of anyone come after it.
    XSync(display_, False);
    return !lost_;
}

unsigned long X11DockSwipe::serverTime() {
    // Window managers want a real timestamp with the request: a property change on a window of
    // our own reports the server's time.
    const Window root = DefaultRootWindow(display_);
    if (!timeWindow_) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        timeWindow_ = XCreateWindow(display_, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                                    &attributes);
    }
    XChangeProperty(display_, timeWindow_, stampAtom_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(display_, False);
    unsigned long time = CurrentTime;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, timeWindow_, PropertyNotify, &event)) time = event.xproperty.time;
    drainEvents();
    return time;
}

}  // namespace Kovra
