// The server's main queue on a real io_context: the loop runs until the awaited task has run,
// never for a set time.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/rendezvous/AsioMainQueue.h"

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// Runs the queue's context until `done` or a limit that only a broken queue reaches.
bool runUntil(AsioMainQueue& queue, const std::function<bool()>& done) {
    auto& context = queue.context();
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && context.run_one_until(deadline) > 0) {
    }
    return done();
}

TEST(AsioMainQueue, TasksRunInOrderFromAnyThreadAndTimersByDueTime) {
    AsioMainQueue queue;
    std::string ran;
    queue.post([&] { ran += 'a'; });
    std::thread([&] { queue.post([&] { ran += 'b'; }); }).join();
    queue.post([&] { ran += 'c'; });
    // Due in the opposite order they were made; one cancelled before, one cancelled by another.
    // The gaps are wide so that a busy machine pausing this thread cannot reorder them.
    const auto start = queue.now();
    queue.postAfter(300ms, [&] { ran += '3'; });
    const TaskHandle cancelled = queue.postAfter(50ms, [&] { ran += 'x'; });
    const TaskHandle later = queue.postAfter(200ms, [&] { ran += 'y'; });
    queue.postAfter(100ms, [&, later] {
        ran += '1';
        later.cancel();
    });
    cancelled.cancel();
    ASSERT_TRUE(runUntil(queue, [&] { return ran.size() == 5; })) << ran;
    EXPECT_EQ(ran, "abc13");
    EXPECT_GE(queue.now() - start, 300ms);
}

TEST(AsioMainQueue, RepeatingTimerRunsUntilItCancelsItself) {
    AsioMainQueue queue;
    int runs = 0;
    TaskHandle handle;
    handle = queue.repeating(1ms, [&] {
        if (++runs == 3) handle.cancel();
    });
    bool after = false;
    // Due well after the third run: the repeating timer must not have run again by then.
    ASSERT_TRUE(runUntil(queue, [&] { return runs == 3; }));
    queue.postAfter(10ms, [&] { after = true; });
    ASSERT_TRUE(runUntil(queue, [&] { return after; }));
    EXPECT_EQ(runs, 3);
    EXPECT_THROW(queue.repeating(0ms, [] {}), std::invalid_argument);
}

TEST(AsioMainQueue, TimersOutlivingTheQueueAreDroppedWithIt) {
    bool ran = false;
    TaskHandle handle;
    {
        AsioMainQueue queue;
        handle = queue.postAfter(1ms, [&] { ran = true; });
        queue.post([] {});
    }
    handle.cancel();  // after the queue: does nothing, and nothing crashes
    EXPECT_FALSE(ran);
}

}  // namespace
