#pragma once

#include "platform/MainQueue.h"

#include <cstddef>
#include <memory>

namespace Kovra {

// A main queue for tests: nothing runs on its own. Time is virtual and moves only through
// advance(); posted tasks run in runPending() or advance(). Timers due at the same moment run
// in the order they were scheduled (a repeating timer's next run counts as scheduled when the
// run before it starts). post() may be called from any thread; every other member
// belongs to the test's thread.
class ManualMainQueue final : public MainQueue {
public:
    // Virtual time starts at an arbitrary fixed monotonic point; wall time at 2025-01-01T00:00:00Z
    // unless set.
    ManualMainQueue();
    ~ManualMainQueue() override;
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    TaskHandle repeating(Duration interval, Task task) override;
    MonoTime now() const override;
    WallTime wallNow() const override;

    // Runs posted tasks, including those they post, until none is left. Returns how many ran.
    std::size_t runPending();

    // Moves virtual time forward by `by`, running posted tasks first and then every timer due
    // up to the target in time order (the clock reads each timer's due time while it runs),
    // with the tasks it posts after each one. Timers scheduled by running tasks also run when
    // due by the target. advance(0) runs what is due now.
    void advance(Duration by);

    // Sets the wall clock; it keeps moving with virtual time from here.
    void setWallTime(WallTime time);

    // Posted tasks plus live (not cancelled) timers.
    std::size_t pendingCount() const;
    // Live timers only.
    std::size_t timerCount() const;

private:
    struct State;
    TaskHandle schedule(Duration first, Duration interval, Task task);
    std::shared_ptr<State> state_;
};

}  // namespace Kovra
