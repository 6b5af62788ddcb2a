/*
 * Encodes and decodes the 16-block frame mark and runs BusyScreen's painter thread. The thread
 * builds a scrolling desktop picture once in a server-side pixmap. On each 60 Hz tick while
 * painting is on, it copies a shifted slice to a full-screen window, stamps the next counter on
 * top and records the paint time under the mutex for paintedSince. The thread starts in the
 * constructor and leaves its loop once the destructor raises quit_.
 */
#include "tests/support/x11/BusyScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace Kovra::Testing {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::uint16_t markOf(int counter) {
    // Only 15 bits are kept, and the top bit makes the count of ones even. Counter 3 (two ones)
    // stays 3, counter 7 (three ones) becomes 0x8007, and 32768 wraps to 0.
    std::uint16_t value = std::uint16_t(counter & 0x7fff);
    if (__builtin_popcount(value) & 1) value |= 0x8000;
    return value;
}

std::optional<int> readMark(const std::uint8_t* luma, int stride, int width, int height) {
    // Needs the full 512-pixel row of blocks and 32 rows. Each block is read at its centre pixel
    // on row 16, and luma above 128 counts as a 1.
    if (width < kMarkBits * kMarkSize || height < kMarkSize) return std::nullopt;
    std::uint16_t value = 0;
    for (int bit = 0; bit < kMarkBits; ++bit) {
        const std::uint8_t y = luma[std::ptrdiff_t(kMarkSize / 2) * stride + bit * kMarkSize + kMarkSize / 2];
        if (y > 128) value |= std::uint16_t(1u << bit);
    }
    // An odd count of ones shows that an odd number of blocks were misread, so nothing is returned
    // rather than a wrong counter.
    if (__builtin_popcount(value) & 1) return std::nullopt;
    return value & 0x7fff;
}

// thread_ is the last member, so the flags, mutex and map already exist when run starts.
BusyScreen::BusyScreen() : thread_([this] { run(); }) {}

BusyScreen::~BusyScreen() {
    quit_ = true;
    thread_.join();
}

std::vector<std::pair<int, std::int64_t>> BusyScreen::paintedSince(std::int64_t since) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, std::int64_t>> out;
    // Keys are counters masked to 15 bits, so after a wrap a newer paint replaces an older one
    // with the same key. The result comes out in counter order, not time order.
    for (auto& [counter, at] : painted_)
        if (at >= since) out.emplace_back(counter, at);
    return out;
}

void BusyScreen::run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "painter: no display\n");
        return;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from placing or decorating the window, so it
    // covers the whole screen at 0,0.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, unsigned(width),
                                        unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);

    // Twice the screen's width, so that a window-wide slice can start anywhere in the first half.
    const int textureWidth = 2 * width;
    std::vector<std::uint32_t> texture(std::size_t(textureWidth) * std::size_t(height));
    // The fixed seed paints the same desktop on every run.
    std::mt19937 random(7);
    // Grey gradient in 64 steps, from 0xf0f0f0 down to 0xb1b1b1.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            texture[std::size_t(y) * textureWidth + x] = 0xf0f0f0u - std::uint32_t((x / 4 + y / 3) % 64) * 0x010101u;
    auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
        // Clipped to the screen-sized left half; the right half is filled by copying afterwards.
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x)
                texture[std::size_t(y) * textureWidth + x] = colour;
    };
    // Panels, pictures and lines of "text", like a busy desktop.
    for (int i = 0; i < 60; ++i)
        fill(int(random() % unsigned(width)), int(random() % unsigned(height)), 40 + int(random() % 300),
             30 + int(random() % 200), random() & 0xffffff);
    for (int line = 0; line < height / 14; ++line)
        for (int x = 10; x < width - 10;) {
            const int word = 6 + int(random() % 60);
            if (random() % 3) fill(x, line * 14 + 3, word, 7, 0x202020);
            x += word + 6;
        }
    // The right half repeats the left, so a slice at offset o shows columns o to width-1 and then
    // 0 to o-1, scrolling without a seam.
    for (int y = 0; y < height; ++y)
        std::copy_n(&texture[std::size_t(y) * textureWidth], width, &texture[std::size_t(y) * textureWidth + width]);
    const Pixmap pixmap = XCreatePixmap(display, window, unsigned(textureWidth), unsigned(height),
                                        unsigned(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(texture.data()), unsigned(textureWidth),
                                 unsigned(height), 32, 0);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, unsigned(textureWidth), unsigned(height));
    // XDestroyImage would also free the pixel data, which belongs to the vector.
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display, False);

    const unsigned long white = WhitePixel(display, screen), black = BlackPixel(display, screen);
    int offset = 0, counter = 0;
    auto next = Clock::now();
    bool drewStill = false;
    while (!quit_) {
        if (painting_) {
            drewStill = false;
            // 6 pixels per frame: at width 1920 the picture comes round every 320 frames.
            offset = (offset + 6) % width;
            XCopyArea(display, pixmap, window, gc, offset, 0, unsigned(width), unsigned(height), 0, 0);
            const std::uint16_t mark = markOf(++counter);
            for (int bit = 0; bit < kMarkBits; ++bit) {
                XSetForeground(display, gc, (mark >> bit) & 1 ? white : black);
                XFillRectangle(display, window, gc, bit * kMarkSize, 0, kMarkSize, kMarkSize);
            }
            // The time is taken after XSync, once the server has handled the copy and the mark.
            XSync(display, False);
            std::lock_guard lock(mutex_);
            painted_[counter & 0x7fff] = nowNs();
        } else if (!drewStill) {
            drewStill = true;
            // One sync when painting stops flushes the last frame. After that, the loop only keeps
            // time until painting resumes.
            XSync(display, False);
        }
        next += std::chrono::nanoseconds(1'000'000'000 / 60);
        const auto now = Clock::now();
        if (next < now) next = now;  // fell behind: no burst to catch up
        std::this_thread::sleep_until(next);
    }
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace Kovra::Testing
