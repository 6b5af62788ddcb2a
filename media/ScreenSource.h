#pragma once

#include "RemoteAgentCore/CaptureSize.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Kovra {

// A picture in memory, 4 bytes per pixel in the order B, G, R, x (libyuv calls this "ARGB").
// The memory belongs to whoever handed the view out.
struct BgrxImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
};

// The platform side of screen capture: one display, its pictures and its change notices.
// Everything except wake() is called on the capture thread, in the order open, then any
// number of waits and grabs, then close.
class ScreenSource {
public:
    struct Size {
        int width = 0;
        int height = 0;
    };

    enum class Wait {
        changed,   // the picture (or, when asked, the cursor) changed since the last report
        timedOut,  // the timeout passed without a change
        woken,     // wake() was called
        lost,      // the display went away; later waits only sleep (until timeout or wake)
    };

    virtual ~ScreenSource() = default;

    // Connects to the main display: its size in pixels, or why it cannot be captured.
    virtual std::variant<Size, CaptureError> open() = 0;

    // Whether grab() can draw the cursor on this display (valid after a successful open).
    virtual bool canShowCursor() const = 0;

    // Blocks until the screen changes, the timeout passes or wake() is called. When
    // cursorCounts is set, a cursor that moved or changed shape is a change too. The first wait
    // after open reports a change so that the first picture comes at once.
    virtual Wait waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) = 0;

    // The current picture, with the cursor drawn on it when withCursor is set. The view stays
    // valid until the next grab or close. Nothing when the grab failed (see problem()).
    virtual std::optional<BgrxImage> grab(bool withCursor) = 0;

    // Why the last grab failed or the display was lost.
    virtual std::string problem() const = 0;

    // Ends a running wait early, or the next one if none is running. Safe from any thread.
    virtual void wake() = 0;

    // Lets the display go. Idempotent.
    virtual void close() = 0;
};

// The screen source of this platform (X11 on Linux).
std::unique_ptr<ScreenSource> makeScreenSource();

}  // namespace Kovra
