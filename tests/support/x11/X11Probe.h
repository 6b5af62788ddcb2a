#pragma once

// A second X client that watches what the injector's events do: test windows that record the
// keys (read back through an input context, as applications do), buttons and motion they
// receive, the pointer, the keymap and the window manager's current desktop. Waiting runs the
// main queue until a condition holds, woken by the probe's own X events; never a fixed sleep.

#include "platform/linux/GlibMainQueue.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib-unix.h>
#include <glib.h>

namespace Kovra::Testing {

struct KeySeen {
    KeySym keysym = NoSymbol;  // as looked up with the event's modifiers
    KeySym base = NoSymbol;    // the key's plain-level keysym
    unsigned state = 0;
    std::string text;
};

struct ButtonSeen {
    bool press = true;
    unsigned button = 0;
    int x = 0, y = 0;
    unsigned state = 0;
};

struct WindowRecord {
    XIC ic = nullptr;
    bool mapped = false;
    bool focused = false;
    std::vector<KeySeen> keys;
    int keyReleases = 0;
    std::string text;  // typed text: presses without Control or Alt
    std::vector<ButtonSeen> buttons;
    std::vector<XMotionEvent> motions;
};

class X11Probe {
public:
    X11Probe() {
        std::setlocale(LC_ALL, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        display = XOpenDisplay(nullptr);
        if (!display) return;
        root = DefaultRootWindow(display);
        XSelectInput(display, root, PropertyChangeMask);
        // Keymap changes arrive as XKB events, applied to Xlib's keymap as applications do.
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(display, &opcode, &xkbEvent, &error, &major, &minor)) {
            XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                            XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
        }
        im = XOpenIM(display, nullptr, nullptr, nullptr);
        context = g_main_context_new();
        queue = std::make_unique<GlibMainQueue>(context);
        // Wake the loop whenever the probe's connection has something to read.
        wake = g_unix_fd_source_new(ConnectionNumber(display), G_IO_IN);
        g_source_set_callback(wake, reinterpret_cast<GSourceFunc>(+[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }),
                              nullptr, nullptr);
        g_source_attach(wake, context);
    }

    ~X11Probe() {
        if (!display) return;
        for (auto& [window, record] : windows) {
            if (record.ic) XDestroyIC(record.ic);
            XDestroyWindow(display, window);
        }
        if (im) XCloseIM(im);
        XCloseDisplay(display);
        g_source_destroy(wake);
        g_source_unref(wake);
        queue.reset();
        g_main_context_unref(context);
    }

    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    // Runs the main queue until `done` holds or the limit passes; returns done(). The
    // condition is looked at on every X event of the probe and every few milliseconds (for
    // server state that sends the probe no event).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const TaskHandle poll = queue->repeating(std::chrono::milliseconds(2), [] {});
        const bool met = queue->runUntil(
            [&] {
                drain();
                return done();
            },
            limit);
        poll.cancel();
        return met;
    }

    // A mapped, focused window that records what it receives; nothing when it cannot be had.
    Window openWindow(int width = 400, int height = 300) {
        const int screen = DefaultScreen(display);
        Window window = XCreateSimpleWindow(display, root, 100, 100, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, BlackPixel(display, screen),
                                            WhitePixel(display, screen));
        XSelectInput(display, window,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         FocusChangeMask | StructureNotifyMask | PropertyChangeMask);
        XStoreName(display, window, "kovra input test");
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(display, window, &hints);
        WindowRecord& record = windows[window];
        if (im) {
            record.ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                                  XNFocusWindow, window, nullptr);
        }
        XMapRaised(display, window);
        if (!waitFor([&] { return record.mapped; })) return 0;
        return focus(window) ? window : 0;
    }

    // Activates the window through the window manager, so that its idea of the active window
    // and the keyboard focus agree.
    bool focus(Window window) {
        sendToRoot("_NET_ACTIVE_WINDOW", window, 2);  // 2: on a pager's behalf
        return waitFor([&] { return windows[window].focused && activeWindow() == static_cast<long>(window); });
    }

    long activeWindow() { return cardinal(root, "_NET_ACTIVE_WINDOW"); }

    // The window's top-left corner on the root.
    std::pair<int, int> origin(Window window) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        return {x, y};
    }

    std::pair<int, int> pointer() {
        Window rootReturn = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    // The whole core keymap, to see that spare keycodes are given back.
    std::vector<KeySym> keymap() {
        int low = 0, high = 0, perKey = 0;
        XDisplayKeycodes(display, &low, &high);
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perKey);
        std::vector<KeySym> out(syms, syms + (high - low + 1) * perKey);
        XFree(syms);
        return out;
    }

    long cardinal(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32) {
            value = *reinterpret_cast<long*>(data);
        }
        if (data) XFree(data);
        return value;
    }

    long currentDesktop() { return cardinal(root, "_NET_CURRENT_DESKTOP"); }

    // Asks the window manager for a desktop and waits until it is shown.
    bool showDesktop(long desktop) {
        sendToRoot("_NET_CURRENT_DESKTOP", 0, desktop);
        return waitFor([&] { return currentDesktop() == desktop; });
    }

    // Sends a request the window manager answers visibly and waits for the answer: everything
    // sent to it before has been handled by then.
    bool roundTripWithWindowManager() {
        const Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(display, probe, PropertyChangeMask);
        sendToRoot("_NET_REQUEST_FRAME_EXTENTS", probe, 0);
        const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
        bool answered = false;
        const bool ok = waitFor([&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, probe, extents, 0, 4, False, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success) {
                answered = type != None;
            }
            if (data) XFree(data);
            return answered;
        });
        XDestroyWindow(display, probe);
        return ok;
    }

    Display* display = nullptr;
    Window root = 0;
    XIM im = nullptr;
    std::map<Window, WindowRecord> windows;
    GMainContext* context = nullptr;
    std::unique_ptr<GlibMainQueue> queue;

private:
    void sendToRoot(const char* message, Window window, long value) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window ? window : root;
        event.xclient.message_type = XInternAtom(display, message, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = value;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display);
    }

    void drain() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            if (xkbEvent && event.type == xkbEvent) {
                XRefreshKeyboardMapping(reinterpret_cast<XMappingEvent*>(&event));
                continue;
            }
            if (XFilterEvent(&event, None)) continue;
            auto found = windows.find(event.xany.window);
            if (found == windows.end()) continue;
            WindowRecord& record = found->second;
            switch (event.type) {
                case MapNotify: record.mapped = true; break;
                case FocusIn: record.focused = true; break;
                case FocusOut: record.focused = false; break;
                case KeyPress: record.keys.push_back(lookUp(record, event.xkey)); break;
                case KeyRelease: ++record.keyReleases; break;
                case ButtonPress:
                case ButtonRelease:
                    record.buttons.push_back({event.type == ButtonPress, event.xbutton.button, event.xbutton.x,
                                              event.xbutton.y, event.xbutton.state});
                    break;
                case MotionNotify: record.motions.push_back(event.xmotion); break;
                default: break;
            }
        }
    }

    static KeySeen lookUp(WindowRecord& record, XKeyEvent& event) {
        KeySeen seen;
        seen.state = event.state;
        seen.base = XLookupKeysym(&event, 0);
        char buffer[64];
        int length = 0;
        if (record.ic) {
            Status status = 0;
            length = Xutf8LookupString(record.ic, &event, buffer, sizeof buffer, &seen.keysym, &status);
            if (status != XLookupChars && status != XLookupBoth) length = 0;
        } else {
            length = XLookupString(&event, buffer, sizeof buffer, &seen.keysym, nullptr);
        }
        seen.text.assign(buffer, static_cast<std::size_t>(std::max(length, 0)));
        if (!(event.state & (ControlMask | Mod1Mask))) record.text += seen.text;
        return seen;
    }

    GSource* wake = nullptr;
    int xkbEvent = 0;
};

}  // namespace Kovra::Testing
