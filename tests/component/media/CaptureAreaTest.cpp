/*
 * Tests captureArea, which picks the rectangle to capture from the listed monitors and the
 * screen's size. It takes the primary monitor, or else the first one listed, and cuts it to the
 * screen. It gives the whole screen when no monitor is listed or the chosen one has no area inside
 * the screen.
 */
#include "media/CaptureArea.h"

#include <gtest/gtest.h>

using namespace Kovra;

namespace {

TEST(CaptureArea, PicksThePrimaryMonitorCutToTheScreen) {
    struct Case {
        const char* what;
        std::vector<Monitor> monitors;
        ScreenRect expected;
    };
    const ScreenRect left{0, 0, 1920, 1080}, right{1920, 0, 2560, 1440};
    // The screen is 4480 × 1440. A monitor at (4000, 1000) sized 1920 × 1080 keeps 4480 − 4000 =
    // 480 by 1440 − 1000 = 440, and one whose right edge would overflow int falls back to the
    // whole screen.
    for (const Case& c : {
             Case{"no monitors described", {}, {0, 0, 4480, 1440}},
             Case{"primary listed second", {{left, false}, {right, true}}, right},
             Case{"primary listed first", {{left, true}, {right, false}}, left},
             Case{"none primary: the first", {{right, false}, {left, false}}, right},
             Case{"sticking out on the right and bottom", {{{4000, 1000, 1920, 1080}, true}}, {4000, 1000, 480, 440}},
             Case{"sticking out on the left and top", {{{-100, -50, 1920, 1080}, true}}, {0, 0, 1820, 1030}},
             Case{"entirely outside", {{{5000, 0, 800, 600}, true}}, {0, 0, 4480, 1440}},
             Case{"empty", {{{10, 10, 0, 0}, true}}, {0, 0, 4480, 1440}},
             Case{"overflowing coordinates", {{{2'147'483'000, 0, 2'000'000, 100}, true}}, {0, 0, 4480, 1440}},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(captureArea(c.monitors, 4480, 1440), c.expected);
    }
}

}  // namespace
