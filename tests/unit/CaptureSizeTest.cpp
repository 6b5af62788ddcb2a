/*
 * Tests how captureSize scales a screen down to a maximum width, and the wording of capture
 * errors.
 */
#include "RemoteAgentCore/CaptureSize.h"

#include <climits>

#include <gtest/gtest.h>

using namespace Kovra;

// The height scales with the width and is rounded to the nearest whole number; an odd side then
// drops by one, and no side goes below 2. For example 3024x1964 at 1920 gives 1246.98, rounds to
// 1247, then becomes 1246. A zero or negative side gives 0x0. INT_MAX sides must not overflow.
TEST(CaptureSize, LimitsTheWidthKeepsAspectAndMakesSidesEven) {
    struct Case { int width, height, maxWidth; std::pair<int, int> expected; };
    for (const Case& c : {Case{2880, 1800, 1920, {1920, 1200}}, Case{3024, 1964, 1920, {1920, 1246}},
                          Case{5120, 2880, 1920, {1920, 1080}}, Case{1366, 768, 1920, {1366, 768}},
                          Case{1365, 767, 1920, {1364, 766}}, Case{1920, 1080, 1920, {1920, 1080}},
                          Case{1, 1, 1920, {2, 2}}, Case{3, 1, 1920, {2, 2}},
                          Case{4, 15, 2, {2, 8}},                       // 7.5 rounds up to 8, not down to 6
                          Case{3840, 10, 1920, {1920, 4}},              // 5 → 4
                          Case{0, 1080, 1920, {0, 0}}, Case{1920, -1, 1920, {0, 0}},
                          Case{100, 100, 0, {2, 2}}, Case{100, INT_MAX, INT_MIN, {2, 2}},
                          Case{INT_MAX, INT_MAX, INT_MAX, {INT_MAX - 1, INT_MAX - 1}}}) {
        EXPECT_EQ(captureSize(c.width, c.height, c.maxWidth), c.expected) << c.width << "x" << c.height << " max " << c.maxWidth;
    }
}

// A permission error takes a detail text, which the description adds in parentheses.
TEST(CaptureSize, ErrorDescriptions) {
    const auto denied = CaptureError::permissionDenied("cannot open display :0");
    EXPECT_EQ(denied.kind, CaptureError::Kind::permissionDenied);
    EXPECT_EQ(denied.description(), "screen recording not permitted (cannot open display :0)");
    EXPECT_EQ(CaptureError::noDisplay().kind, CaptureError::Kind::noDisplay);
    EXPECT_EQ(CaptureError::noDisplay().description(), "no display found");
}
