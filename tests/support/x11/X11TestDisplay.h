#pragma once

// Helpers for tests against a real X server: painted windows, a recognisable cursor, and a
// private Xvfb for tests that must own the whole screen.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ChildProcess.h"

#include <X11/Xlib.h>


namespace Kovra::Testing {

// A client connection that paints windows; everything it made goes away with it.
class TestClient {
public:
    explicit TestClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~TestClient() {
        if (!display_) return;
        for (Window window : windows_) XDestroyWindow(display_, window);
        for (Cursor cursor : cursors_) XFreeCursor(display_, cursor);
        XCloseDisplay(display_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

    // A borderless window outside the window manager's control, on top, filled with 0xRRGGBB.
    // Returns once the server has mapped (and so painted) it.
    Window paintedWindow(int x, int y, int width, int height, unsigned long rgb, Cursor cursor = None) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;
        attributes.event_mask = StructureNotifyMask;
        attributes.cursor = cursor;
        const unsigned long mask = CWOverrideRedirect | CWBackPixel | CWEventMask | (cursor ? CWCursor : 0);
        const Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                            mask, &attributes);
        windows_.push_back(window);
        XMapRaised(display_, window);
        XEvent event;
        do {
            XWindowEvent(display_, window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSync(display_, False);
        return window;
    }

    void repaint(Window window, unsigned long rgb) {
        XSetWindowBackground(display_, window, rgb);
        XClearWindow(display_, window);
        XSync(display_, False);
    }

    // A solid size × size cursor of one colour with its hotspot in the middle.
    Cursor squareCursor(int size, unsigned short red, unsigned short green, unsigned short blue) {
        const Window root = DefaultRootWindow(display_);
        const Pixmap bits = XCreatePixmap(display_, root, static_cast<unsigned>(size), static_cast<unsigned>(size), 1);
        GC gc = XCreateGC(display_, bits, 0, nullptr);
        XSetForeground(display_, gc, 1);
        XFillRectangle(display_, bits, gc, 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size));
        XFreeGC(display_, gc);
        XColor foreground{};
        foreground.red = red;
        foreground.green = green;
        foreground.blue = blue;
        XColor background{};
        const Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &foreground, &background,
                                                  static_cast<unsigned>(size / 2), static_cast<unsigned>(size / 2));
        XFreePixmap(display_, bits);
        cursors_.push_back(cursor);
        return cursor;
    }

    void warpPointer(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

private:
    Display* display_;
    std::vector<Window> windows_;
    std::vector<Cursor> cursors_;
};

inline bool xvfbInstalled() {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        const std::size_t end = std::min(paths.find(':', start), paths.size());
        if (access((paths.substr(start, end - start) + "/Xvfb").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// An Xvfb of its own, so that nothing else draws on the screen or moves the pointer.
class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& geometry)
        // The server writes its display number to standard output once it accepts connections.
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp"}) {
        if (!server_.started()) throw std::runtime_error("cannot start Xvfb");
        const auto number = server_.waitForLine(Testing::Stream::out, [](std::string_view line) { return !line.empty(); },
                                                std::chrono::seconds(15));
        if (!number) {
            kill();
            throw std::runtime_error("Xvfb did not come up");
        }
        name_ = ":" + *number;
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& name() const { return name_; }

    void kill() { server_.kill(); }

private:
    Testing::ChildProcess server_;
    std::string name_;
};

}  // namespace Kovra::Testing
