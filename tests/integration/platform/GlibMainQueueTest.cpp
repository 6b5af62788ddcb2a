/*
 * Checks GlibMainQueue against a fresh GMainContext per test: tasks posted from other threads,
 * one-shot timers that are cancelled or fire in due order, a repeating timer that cancels itself,
 * and what destroying a queue does to its pending work. Each test stops waiting once its awaited
 * task has run, through runUntil with a generous limit.
 */
#include "platform/linux/GlibMainQueue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// Each test drives its own context, so nothing leaks between tests or into the default one.
struct GlibMainQueueTest : ::testing::Test {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);

    // The queue goes first, while the context it was built on is still alive.
    ~GlibMainQueueTest() override {
        queue.reset();
        g_main_context_unref(context);
    }
};

TEST_F(GlibMainQueueTest, PostsFromOtherThreadsWakeTheLoopAndKeepTheirOrder) {
    constexpr int perThread = 500;
    std::vector<std::pair<int, int>> seen;  // touched on this (the loop's) thread only
    std::vector<std::thread> threads;
    // Two posting threads, so tasks from different threads interleave while the loop runs.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) queue->post([&seen, t, i] { seen.emplace_back(t, i); });
        });
    }
    // The loop runs while the threads still post; they are joined only afterwards.
    const bool all = queue->runUntil([&] { return seen.size() == 2u * perThread; }, 20s);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(all);
    int next[2] = {0, 0};
    // Only per-thread order is checked: each thread's indices must come up 0, 1, 2… with no gap,
    // whatever the interleaving between the threads.
    for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST_F(GlibMainQueueTest, ACancelledTimerNeverFiresAndLetsGoOfItsTask) {
    bool cancelledFired = false, laterFired = false;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    TaskHandle doomed = queue->postAfter(5ms, [&cancelledFired, captured] { cancelledFired = true; });
    // From here the task's lambda holds the only reference, so `watch` expires only if cancel
    // destroys the task.
    captured.reset();
    // A later marker: by the time it fires, the 5 ms timer would have fired had cancel failed.
    queue->postAfter(40ms, [&] { laterFired = true; });
    doomed.cancel();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(queue->runUntil([&] { return laterFired; }, 20s));
    EXPECT_FALSE(cancelledFired);
}

TEST_F(GlibMainQueueTest, RepeatingTimerStopsWhenItsTickCancelsIt) {
    int ticks = 0;
    bool after = false;
    TaskHandle timer;
    timer = queue->repeating(2ms, [&] {
        if (++ticks == 3) {
            timer.cancel();
            // At a 2 ms period, about 15 more ticks would fall in these 30 ms if the cancel from
            // inside the tick were ignored.
            queue->postAfter(30ms, [&] { after = true; });
        }
    });
    ASSERT_TRUE(queue->runUntil([&] { return after; }, 20s));
    EXPECT_EQ(ticks, 3);
}

TEST_F(GlibMainQueueTest, TimersRunInDueOrder) {
    std::vector<int> order;
    const auto start = queue->now();
    MainQueue::MonoTime firedAt{};
    queue->postAfter(30ms, [&] {
        order.push_back(2);
        firedAt = queue->now();
    });
    // Posted after the 30 ms timer but due sooner, so the order follows due time, not posting
    // order.
    queue->postAfter(1ms, [&] { order.push_back(1); });
    ASSERT_TRUE(queue->runUntil([&] { return order.size() == 2; }, 20s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GT(firedAt, start);
}

TEST_F(GlibMainQueueTest, DestroyingTheQueueTakesItsTimersAndPostsDown) {
    bool orphanFired = false, postedRan = false, marker = false;
    queue->postAfter(5ms, [&] { orphanFired = true; });
    queue->post([&] { postedRan = true; });
    // Pending timer and post are dropped here; a second queue on the same context then runs past
    // the 5 ms due time to show neither comes back.
    queue.reset();
    GlibMainQueue other(context);
    other.postAfter(40ms, [&] { marker = true; });
    ASSERT_TRUE(other.runUntil([&] { return marker; }, 20s));
    EXPECT_FALSE(orphanFired);
    EXPECT_FALSE(postedRan);
}

TEST_F(GlibMainQueueTest, RunUntilGivesUpAtItsLimit) {
    // The predicate is never true, so only the 10 ms limit can end the run.
    EXPECT_FALSE(queue->runUntil([] { return false; }, 10ms));
}

}  // namespace
