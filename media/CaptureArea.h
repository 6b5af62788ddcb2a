#pragma once

#include <vector>

namespace Kovra {

// A rectangle of the screen in pixels.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
    ScreenRect bounds;
    bool primary = false;
};

// The part of a screen of screenWidth × screenHeight that is captured: the primary monitor,
// or the first one listed when none is marked primary, cut to the screen; the whole screen
// when no monitor is described or the chosen one lies outside it.
ScreenRect captureArea(const std::vector<Monitor>& monitors, int screenWidth, int screenHeight);

}  // namespace Kovra
