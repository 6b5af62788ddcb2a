/*
 * Checks the log line format: a UTC timestamp cut to whole seconds, a space, the message with
 * control characters and backslashes escaped so outside text cannot start a fake line, then one
 * line feed, all sent to a swappable sink.
 */
#include "RemoteAgentCore/Log.h"

#include <gtest/gtest.h>

using namespace Kovra;

TEST(Log, LineHasUtcSecondsAndOneLineFeed) {
    const auto time = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{8} +
                      std::chrono::minutes{15} + std::chrono::milliseconds{999};
    // The 999 ms are dropped, not rounded up, so 08:15:00.999 prints as 08:15:00.
    EXPECT_EQ(formatLogLine(time, "kovra: signed in"), "2025-01-31T08:15:00Z kovra: signed in\n");
}

TEST(Log, OutsideTextCannotForgeLines) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"viewer debug: a\n2025-01-01T00:00:00Z kovra: paired x", "viewer debug: a\\n2025-01-01T00:00:00Z kovra: paired x"},
                          Case{"cr\rtab\tesc\x1b""del\x7f", "cr\\rtab\\tesc\\x1bdel\\x7f"},
                          Case{"back\\slash", "back\\\\slash"},
                          Case{"Türkçe ✓ 👍", "Türkçe ✓ 👍"}}) {
        EXPECT_EQ(escapeLogMessage(c.in), c.out);
    }
}

TEST(Log, SinkReceivesFormattedLine) {
    std::string captured;
    auto previous = setLogSink([&](const std::string& line) { captured += line; });
    log("x\ny");
    setLogSink(previous);
    // 20 timestamp bytes, then a space, x, the two-byte escape of the line feed, y and the final
    // line feed: 20 + 6 = 26.
    ASSERT_EQ(captured.size(), 26u);
    EXPECT_EQ(captured.substr(20), " x\\ny\n");
}
