/*
 * Tests the two pure helpers behind cursor reporting and swipe fallback: normalizedCursor maps a
 * point on the main display to 0..1 coordinates, and swipeFallbackArrow picks an arrow from a
 * swipe's progress and velocity.
 */
#include "RemoteAgentCore/CursorMath.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace Kovra;

TEST(CursorMath, NormalizesToTheMainDisplayAndClamps) {
    struct Case { double x, y, minX, minY, width, height; std::optional<std::pair<double, double>> expected; };
    const double nan = std::nan("");
    // The cases divide by size minus one: 755.5 / 1511 = 0.5, and with the display at -1920,
    // (-960.5 + 1920) / 1919 = 0.5. Points off the display and a NaN x clamp to the nearest edge;
    // a width of 1, a height of 0.5 or a NaN width give nothing.
    for (const Case& c : {Case{755.5, 490.5, 0, 0, 1512, 982, std::pair{0.5, 0.5}},
                          Case{0, 0, 0, 0, 1512, 982, std::pair{0.0, 0.0}},
                          Case{1511, 981, 0, 0, 1512, 982, std::pair{1.0, 1.0}},
                          Case{-200, 100.2, 0, 0, 1512, 982, std::pair{0.0, 100.2 / 981}},  // left of the origin
                          Case{2400, 981, 0, 0, 1512, 982, std::pair{1.0, 1.0}},            // display on the right
                          Case{-960.5, 539.5, -1920, 0, 1920, 1080, std::pair{0.5, 0.5}},   // main display not at 0
                          Case{10, 10, 0, 0, 1, 982, std::nullopt},
                          Case{10, 10, 0, 0, 1512, 0.5, std::nullopt},
                          Case{10, 10, 0, 0, nan, 982, std::nullopt},
                          Case{nan, 490.5, 0, 0, 1512, 982, std::pair{0.0, 0.5}}}) {
        EXPECT_EQ(normalizedCursor(c.x, c.y, c.minX, c.minY, c.width, c.height), c.expected) << c.x << "," << c.y;
    }
}

TEST(CursorMath, SwipeFallbackArrow) {
    struct Case { bool vertical; double progress, velocity; std::optional<std::string> arrow; };
    // Horizontal positive progress gives left and vertical negative gives up. Progress decides at
    // a magnitude of 0.25 or more, even against the velocity (0.3 with -5 gives down); below that,
    // a velocity of magnitude 1.5 or more decides by its sign, and otherwise there is no arrow.
    for (const Case& c : {Case{false, 0.4, 0, "left"}, Case{false, -0.4, 0, "right"}, Case{true, -0.3, 0, "up"},
                          Case{true, 0.3, -5, "down"},      // progress decides once it is 0.05 or more
                          Case{false, 0.02, 2.0, "left"},   // too little progress: the velocity's sign
                          Case{true, 0.0, -1.5, "up"},
                          Case{false, 0.1, 1.0, std::nullopt}, Case{true, -0.2499, -1.4999, std::nullopt},
                          Case{false, 0.25, 0, "left"}}) {
        EXPECT_EQ(swipeFallbackArrow(c.vertical, c.progress, c.velocity), c.arrow)
            << c.vertical << " " << c.progress << " " << c.velocity;
    }
}
