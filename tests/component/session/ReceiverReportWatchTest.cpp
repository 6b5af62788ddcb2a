/*
 * Checks that a receiver-report watch, polled once a second on a manual virtual clock, signals
 * expiry exactly once when no new report arrives within its 30 s limit while packets are being
 * sent. The fixture's repeating task adds 90 packets to the sample on each poll while `sending`
 * holds, passes the sample to observe, and records how many expiries there were and when the last
 * one came. newReport changes the report text, so each call is new content for the watch.
 */
#include "platform/ManualMainQueue.h"
#include "session/ReceiverReportWatch.h"

#include <gtest/gtest.h>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// Polls the watch once a second on the virtual clock, as the backend does.
struct WatchTest : ::testing::Test {
    ManualMainQueue queue;
    ReceiverReportWatch watch{30s};
    ReceiverReportWatch::Sample sample;
    bool sending = true;
    int reportsSeen = 0;
    std::optional<MainQueue::MonoTime> expiredAt;
    int expiries = 0;
    MainQueue::MonoTime start = queue.now();
    // The task is scheduled when the fixture is built, so the first poll runs one second into each
    // test; the destructor cancels it because the lambda captures this.
    TaskHandle poll = queue.repeating(1s, [this] {
        if (sending) sample.packetsSent += 90;
        if (watch.observe(queue.now(), sample)) {
            ++expiries;
            expiredAt = queue.now();
        }
    });

    void newReport() { sample.reports = "rb-exthighestseq=" + std::to_string(++reportsSeen); }
    ~WatchTest() override { poll.cancel(); }
};

TEST_F(WatchTest, ReportsEveryFewSecondsKeepThePeerAlive) {
    for (int i = 0; i < 24; ++i) {
        newReport();
        queue.advance(5s);
    }
    EXPECT_EQ(expiries, 0);
}

TEST_F(WatchTest, SilenceWhileSendingEndsItOnceAfterTheLimit) {
    queue.advance(3s);
    newReport();
    const auto lastReport = queue.now();
    queue.advance(29s);
    EXPECT_EQ(expiries, 0);
    queue.advance(5s);
    ASSERT_EQ(expiries, 1);
    // Thirty seconds after the poll that saw the report.
    EXPECT_EQ(*expiredAt - lastReport, 31s);
    queue.advance(60s);
    EXPECT_EQ(expiries, 1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(WatchTest, AReportThatDisappearsIsNoNews) {
    newReport();
    queue.advance(10s);
    sample.reports.reset();  // the stack dropped the stale entry
    queue.advance(19s);
    EXPECT_EQ(expiries, 0);
    queue.advance(2s);
    EXPECT_EQ(expiries, 1);
}

TEST_F(WatchTest, APeerThatNeverReportsIsGoneThirtySecondsAfterSendingBegan) {
    queue.advance(29s);
    EXPECT_EQ(expiries, 0);
    queue.advance(2s);
    ASSERT_EQ(expiries, 1);
    // The bound is LE rather than EQ, so the wait may start either at the test's start or at the
    // first poll that saw packets.
    EXPECT_LE(*expiredAt - start, 31s);
}

TEST_F(WatchTest, NothingIsOwedWhileNothingIsSent) {
    sending = false;
    queue.advance(120s);
    EXPECT_EQ(expiries, 0);
    // Sending again: the wait starts over.
    sending = true;
    queue.advance(29s);
    EXPECT_EQ(expiries, 0);
    // Sending resumes at 120 s, so an expiry 30 to 31 s later falls inside this last 3 s step and
    // not the 29 s before it.
    queue.advance(3s);
    EXPECT_EQ(expiries, 1);
}

}  // namespace
