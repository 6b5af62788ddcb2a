/*
 * Feeds FrameRateLimit synthetic frame timestamps in nanoseconds and counts what accept lets
 * through. Sources at or below the limit keep every frame despite jitter, while faster ones are
 * thinned to about the limit. A pause earns at most one extra frame, timestamps not after those
 * already seen are refused, and setMaxFramesPerSecond applies to the frames that follow.
 */
#include "session/FrameRateLimit.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kovra;

namespace {

// Nanoseconds per millisecond; accept takes nanosecond timestamps.
constexpr std::int64_t kMs = 1'000'000;

// Counts accepted frames of a source at `fps` (with a deterministic ±jitter) over `seconds`.
int accepted(FrameRateLimit& limit, double fps, double seconds, std::int64_t startNs = 0, std::int64_t jitterNs = 0) {
    int count = 0;
    // The frame count is rounded; for example, 59.94 fps over 2 s gives lround(119.88) = 120
    // frames, all of which are expected to pass.
    const int frames = static_cast<int>(std::lround(fps * seconds));
    for (int i = 0; i < frames; ++i) {
        // Even frames come late by jitterNs and odd ones early, so neighbours can be up to twice
        // jitterNs closer than the nominal gap.
        const std::int64_t jitter = (i % 2 == 0 ? 1 : -1) * jitterNs;
        if (limit.accept(startNs + static_cast<std::int64_t>(i * 1e9 / fps) + jitter)) ++count;
    }
    return count;
}

TEST(FrameRateLimitTest, KeepsEveryFrameUpToTheLimitAndThinsOutFasterSources) {
    struct Case {
        double fps;
        std::int64_t jitter;
        int atLeast;  // over two seconds
        int atMost;
    };
    // At a limit of 60 over 2 s, sources up to 60 fps keep every frame. At 120 and 240 fps the
    // count may be one off 120, and 75 and 90 fps only need between 100 and 121.
    for (const Case c : {Case{30, 0, 60, 60}, Case{60, 0, 120, 120}, Case{60, 1 * kMs, 120, 120},
                         Case{59.94, 2 * kMs, 120, 120}, Case{120, 0, 119, 121}, Case{240, 0, 119, 121},
                         Case{75, 0, 100, 121}, Case{90, 3 * kMs, 100, 121}}) {
        SCOPED_TRACE(c.fps);
        FrameRateLimit limit(60);
        const int count = accepted(limit, c.fps, 2.0, 0, c.jitter);
        EXPECT_GE(count, c.atLeast);
        EXPECT_LE(count, c.atMost);
    }
}

TEST(FrameRateLimitTest, APauseBuysAtMostOneExtraFrameAndThePastIsRefused) {
    FrameRateLimit limit(60);
    EXPECT_EQ(accepted(limit, 60, 1.0), 60);
    // One second of nothing, then 240 frames per second.
    const int count = accepted(limit, 240, 1.0, 2'000 * kMs);
    EXPECT_GE(count, 60);
    EXPECT_LE(count, 62);
    // Both timestamps are not after the newest accepted frame of the burst.
    EXPECT_FALSE(limit.accept(1'500 * kMs));
    EXPECT_FALSE(limit.accept(2'000 * kMs));
}

TEST(FrameRateLimitTest, ANewLimitAppliesFromTheNextFrame) {
    // A 60-frame source through limits that change each second.
    struct Step {
        int limit;
        int atLeast;
        int atMost;
    };
    FrameRateLimit limit(60);
    std::int64_t start = 0;
    // Each step allows one frame of slack around the new limit; the final step back to 60 may gain
    // one frame.
    for (const Step step : {Step{60, 60, 60}, Step{15, 14, 16}, Step{30, 29, 31}, Step{20, 19, 21}, Step{60, 60, 61}}) {
        SCOPED_TRACE(step.limit);
        limit.setMaxFramesPerSecond(step.limit);
        const int count = accepted(limit, 60, 1.0, start);
        EXPECT_GE(count, step.atLeast);
        EXPECT_LE(count, step.atMost);
        start += 1'000 * kMs;
    }
}

}  // namespace
