/*
 * Tests ManualMainQueue, a main queue whose posted tasks and timers run only when the test calls
 * runPending or advance, with time kept as virtual time. Fixture::note builds tasks that record
 * their name together with the virtual milliseconds at which they ran, so run order and the clock
 * each task saw are checked in one vector. The groups cover run order, cancellation through
 * TaskHandle, repeating timers, the wall clock and, in debug builds, the check that
 * main-thread-only calls fail on other threads.
 */
#include "platform/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

struct Fixture : ::testing::Test {
    ManualMainQueue queue;
    // Taken when the fixture is built. Tests that advance the clock first set it again, so
    // recorded times start from 0.
    MainQueue::MonoTime start = queue.now();
    std::vector<std::string> ran;

    // Records the task's name with the virtual time it saw, in milliseconds since the start.
    MainQueue::Task note(std::string name) {
        // Reads queue.now() when the task runs, not when it is made, so the number shows the time
        // at which it ran.
        return [this, name] {
            ran.push_back(name + "@" +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(queue.now() - start).count()));
        };
    }
};

using ManualMainQueueOrder = Fixture;
using ManualMainQueueCancel = Fixture;
using ManualMainQueueRepeat = Fixture;

TEST_F(ManualMainQueueOrder, TimersRunInDueOrderThenSchedulingOrderWithTheClockAtTheirDueTime) {
    queue.postAfter(30ms, note("c"));
    queue.postAfter(10ms, note("a1"));
    queue.postAfter(20ms, note("b"));
    queue.postAfter(10ms, note("a2"));
    queue.postAfter(10ms, note("a3"));
    // Due at 31 ms, one past the target of the advance below, so it stays queued and timerCount
    // reads 1.
    queue.postAfter(31ms, note("late"));
    queue.advance(30ms);
    // The three timers due at 10 ms run in the order they were scheduled.
    EXPECT_EQ(ran, (std::vector<std::string>{"a1@10", "a2@10", "a3@10", "b@20", "c@30"}));
    EXPECT_EQ(queue.now() - start, 30ms);
    EXPECT_EQ(queue.timerCount(), 1u);
    queue.advance(1ms);
    EXPECT_EQ(ran.back(), "late@31");
}

TEST_F(ManualMainQueueOrder, PostedTasksRunFirstAndAfterEachTimer) {
    queue.post(note("posted"));
    // Even a zero delay waits for advance, and it runs after the plain post.
    queue.postAfter(0ms, note("zero"));
    queue.postAfter(5ms, [this] {
        note("t1")();
        queue.post(note("fromT1"));
    });
    queue.postAfter(5ms, note("t2"));
    EXPECT_TRUE(ran.empty());  // nothing runs on its own
    queue.advance(5ms);
    // A post made by t1 runs before t2, even though t2 is due at the same time.
    EXPECT_EQ(ran, (std::vector<std::string>{"posted@0", "zero@0", "t1@5", "fromT1@5", "t2@5"}));
}

TEST_F(ManualMainQueueOrder, TimersScheduledByRunningTasksRunWhenDueByTheTarget) {
    queue.postAfter(10ms, [this] {
        note("first")();
        queue.postAfter(0ms, note("now"));
        queue.postAfter(40ms, note("inside"));  // due at 50: within the target
        // Due at 51 ms, past the target, so it waits for the next advance.
        queue.postAfter(41ms, note("outside"));
    });
    queue.advance(50ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"first@10", "now@10", "inside@50"}));
    queue.advance(1ms);
    EXPECT_EQ(ran.back(), "outside@51");
}

TEST_F(ManualMainQueueOrder, RunPendingRunsChainsOfPostsButNoTimers) {
    queue.postAfter(0ms, note("timer"));
    queue.post([this] {
        note("one")();
        queue.post([this] {
            note("two")();
            queue.post(note("three"));
        });
    });
    // pendingCount counts both posts and timers: one post and one zero-delay timer make 2.
    EXPECT_EQ(queue.pendingCount(), 2u);
    // Posts added while posts are running are run in the same call, which gives 3. The due timer
    // is left alone.
    EXPECT_EQ(queue.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"one@0", "two@0", "three@0"}));
    EXPECT_EQ(queue.pendingCount(), 1u);
    queue.advance(0ms);
    EXPECT_EQ(ran.back(), "timer@0");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(ManualMainQueueOrder, PostsFromOtherThreadsKeepTheirOrderAndRunOnlyWhenAsked) {
    constexpr int perThread = 200;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Every thread posts 200 tasks while the main thread only waits.
            for (int i = 0; i < perThread; ++i) queue.post([&seen, t, i] { seen.emplace_back(t, i); });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(seen.empty());
    queue.runPending();
    ASSERT_EQ(seen.size(), 3u * perThread);
    int next[3] = {0, 0, 0};
    // The threads interleave, but each thread's tasks keep their own order.
    for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST_F(ManualMainQueueCancel, CancelledTimersNeverRunAndFreeTheirTaskAtOnce) {
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    TaskHandle handle = queue.postAfter(10ms, [this, captured] { note("cancelled")(); });
    // From here on, only the task holds captured, so its lifetime shows when the task is freed.
    captured.reset();
    TaskHandle copy = handle;  // copies share one token
    EXPECT_FALSE(watch.expired());
    copy.cancel();
    // The task is freed when it is cancelled, not when it would have come due.
    EXPECT_TRUE(watch.expired());
    handle.cancel();  // twice: nothing
    EXPECT_EQ(queue.timerCount(), 0u);
    queue.advance(1s);
    EXPECT_TRUE(ran.empty());
}

TEST_F(ManualMainQueueCancel, ATaskCanCancelALaterTimerDueAtTheSameTime) {
    TaskHandle second;
    queue.postAfter(10ms, [&] {
        note("first")();
        // Runs first because it was scheduled first. Cancelling the later timer due at the same
        // time keeps it from running.
        second.cancel();
    });
    second = queue.postAfter(10ms, note("second"));
    queue.advance(10ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"first@10"}));
}

TEST_F(ManualMainQueueCancel, CancellingAfterTheRunOrAfterTheQueueIsGoneDoesNothing) {
    TaskHandle ran1 = queue.postAfter(1ms, note("once"));
    queue.advance(1ms);
    ran1.cancel();
    EXPECT_EQ(ran, (std::vector<std::string>{"once@1"}));

    TaskHandle orphan;
    {
        ManualMainQueue other;
        // The queue is destroyed while this timer is still pending.
        orphan = other.postAfter(1ms, [] {});
    }
    orphan.cancel();
    // valid() stays true after cancellation and after the queue is gone. Only a default-made
    // handle is invalid.
    EXPECT_TRUE(orphan.valid());
    EXPECT_FALSE(TaskHandle{}.valid());
    TaskHandle{}.cancel();
}

TEST_F(ManualMainQueueRepeat, RepeatsEveryIntervalFromOneIntervalAfterScheduling) {
    queue.advance(3ms);  // start off the zero point
    start = queue.now();
    queue.repeating(25ms, note("tick"));
    // Due with the second tick; each tick is scheduled when the one before it runs (at 25),
    // so this one, scheduled at 0, goes first.
    queue.postAfter(50ms, note("one-shot"));
    queue.advance(24ms);
    EXPECT_TRUE(ran.empty());
    // Brings the clock to 100 ms, in time for four ticks.
    queue.advance(76ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick@25", "one-shot@50", "tick@50", "tick@75", "tick@100"}));
}

TEST_F(ManualMainQueueRepeat, ATickThatCancelsItsOwnTimerEndsIt) {
    int ticks = 0;
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    TaskHandle timer;
    timer = queue.repeating(10ms, [&, owner] {
        // Cancelled during its third tick, so the repeat ends there.
        if (++ticks == 3) timer.cancel();
    });
    owner.reset();
    queue.advance(1s);
    EXPECT_EQ(ticks, 3);
    // Cancelling also frees the repeating task and what it captured.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(ManualMainQueueRepeat, ReplacingATimerFromItsOwnTickKeepsOneRunning) {
    // The shape of a keep-alive that restarts itself: cancel the old timer, start a new one.
    TaskHandle timer;
    std::function<void()> tick = [&] {
        note("tick")();
        // On the second tick, the 10 ms timer is replaced by a 100 ms one, whose first run is at
        // 20 + 100 = 120 ms.
        if (ran.size() == 2) {
            timer.cancel();
            timer = queue.repeating(100ms, note("slow"));
        }
    };
    timer = queue.repeating(10ms, tick);
    queue.advance(220ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick@10", "tick@20", "slow@120", "slow@220"}));
    // The cancelled timer does not schedule itself again, so one timer is left.
    EXPECT_EQ(queue.timerCount(), 1u);
}

TEST(ManualMainQueueClock, WallTimeMovesWithVirtualTimeAndCanBeSet) {
    ManualMainQueue queue;
    const auto base = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1};
    queue.setWallTime(base);
    EXPECT_EQ(queue.wallNow(), base);
    // The wall clock moves forward with virtual time.
    queue.advance(90s);
    EXPECT_EQ(queue.wallNow(), base + 90s);
    const auto before = queue.now();
    queue.setWallTime(base - 24h);  // the wall clock may jump back; monotonic time never does
    EXPECT_EQ(queue.now(), before);
    queue.advance(1s);
    EXPECT_EQ(queue.wallNow(), base - 24h + 1s);
}

}  // namespace

#ifndef NDEBUG
// Debug builds check the main-thread-only members: a timer scheduled from another thread would
// race the queue, so it stops the process and names the call. Posting stays allowed.
TEST(ManualMainQueueDeathTest, MainThreadOnlyCallsFromAnotherThreadStopTheProcess) {
    // Threadsafe style, because the death statements below start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManualMainQueue queue;
    // Posting from another thread is allowed, and the task waits for runPending on the main
    // thread.
    std::thread([&] { queue.post([] {}); }).join();
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_DEATH(std::thread([&] { queue.postAfter(std::chrono::seconds(1), [] {}); }).join(),
                 "postAfter was called off its main queue's thread");
    EXPECT_DEATH(std::thread([&] { queue.advance(std::chrono::seconds(1)); }).join(),
                 "advance was called off its main queue's thread");
}
#endif
