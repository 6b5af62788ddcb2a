/*
 * Implements the test queue over one mutex-guarded State: posted tasks wait in a FIFO deque,
 * timers in a map keyed by id, and virtual time is a stored time point that only advance() moves.
 * schedule() files a timer and returns a handle whose release action erases it through a weak
 * pointer. advance() repeatedly picks the earliest live timer, sets the clock to its due time,
 * runs it and then drains posted tasks. Tasks always run with the mutex released, so they may
 * post, schedule or cancel.
 */
#include "platform/ManualMainQueue.h"

#include <cstdint>
#include <deque>
#include "RemoteAgentCore/Mutex.h"

#include <map>
#include <stdexcept>
#include <vector>

namespace Kovra {

namespace {

// One scheduled run. A repeating timer keeps its entry and only has its due time and order moved
// forward after each run.
struct Timer {
    MainQueue::MonoTime due;
    std::uint64_t order;           // breaks ties between equal due times: first scheduled first
    MainQueue::Duration interval;  // zero for a one-shot task
    // Shared with every copy of the handle; advance() skips entries whose flag is set.
    std::shared_ptr<bool> cancelled;
    // Shared so that advance() can keep the running task alive while a cancel erases the entry.
    std::shared_ptr<MainQueue::Task> task;
};

}  // namespace

struct ManualMainQueue::State {
    mutable Mutex mutex;
    MonoTime now GUARDED_BY(mutex) = MonoTime{} + std::chrono::hours{24};
    // Wall time = wallAtZero + (now - MonoTime{}).
    WallTime::duration wallOffset GUARDED_BY(mutex){};
    std::deque<Task> posted GUARDED_BY(mutex);
    // Keyed by id only to find entries on cancel; advance() chooses by due time and order, not by
    // this key.
    std::map<std::uint64_t, Timer> timers GUARDED_BY(mutex);  // by id
    std::uint64_t nextId GUARDED_BY(mutex) = 0;
    // Orders only break ties. A repeating timer takes a fresh order on each run.
    std::uint64_t nextOrder GUARDED_BY(mutex) = 0;

    std::size_t liveTimers() const REQUIRES(mutex);
};

// Counts only entries whose flag is unset. A cancelled entry can stay in the map until advance()
// sweeps it or its release action erases it.
std::size_t ManualMainQueue::State::liveTimers() const {
    std::size_t count = 0;
    for (const auto& entry : timers) count += *entry.second.cancelled ? 0 : 1;
    return count;
}

// Setting the wall clock here makes wallOffset the gap between wall time and virtual time from the
// start.
ManualMainQueue::ManualMainQueue() : state_(std::make_shared<State>()) {
    setWallTime(std::chrono::sys_days{std::chrono::year{2025} / 1 / 1});
}

ManualMainQueue::~ManualMainQueue() = default;

// No thread check: this is the one member other threads may call. Its tasks run only when the test
// thread calls runPending() or advance().
void ManualMainQueue::post(Task task) {
    MutexLock lock(state_->mutex);
    state_->posted.push_back(std::move(task));
}

TaskHandle ManualMainQueue::postAfter(Duration delay, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    return schedule(delay, Duration::zero(), std::move(task));
}

TaskHandle ManualMainQueue::repeating(Duration interval, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    // With a zero interval the timer would stay due at the same instant, and advance() would never
    // get past it.
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    return schedule(interval, interval, std::move(task));
}

TaskHandle ManualMainQueue::schedule(Duration first, Duration interval, Task task) {
    auto cancelled = std::make_shared<bool>(false);
    std::uint64_t id;
    {
        MutexLock lock(state_->mutex);
        id = state_->nextId++;
        // Negative delays clamp to zero, so such a task is due at the current virtual time and
        // runs on the next advance(0).
        const Duration delay = first < Duration::zero() ? Duration::zero() : first;
        state_->timers.emplace(id, Timer{state_->now + delay, state_->nextOrder++, interval, cancelled,
                                         std::make_shared<Task>(std::move(task))});
    }
    // Cancelling frees the task at once, as a real loop would; a handle that outlives the
    // queue finds nothing to free.
    std::weak_ptr<State> weakState = state_;
    return TaskHandle(cancelled, [weakState, id] {
        std::shared_ptr<Task> doomed;  // destroyed after the lock is released
        if (auto state = weakState.lock()) {
            MutexLock lock(state->mutex);
            if (auto it = state->timers.find(id); it != state->timers.end()) {
                doomed = std::move(it->second.task);
                state->timers.erase(it);
            }
        }
    });
}

MainQueue::MonoTime ManualMainQueue::now() const {
    MutexLock lock(state_->mutex);
    return state_->now;
}

MainQueue::WallTime ManualMainQueue::wallNow() const {
    MutexLock lock(state_->mutex);
    // Example: with offset W and virtual time 90 s past MonoTime{}, this returns WallTime{} + W +
    // 90 s.
    return WallTime{} + state_->wallOffset +
           std::chrono::duration_cast<WallTime::duration>(state_->now - MonoTime{});
}

void ManualMainQueue::setWallTime(WallTime time) {
    MutexLock lock(state_->mutex);
    // Solves wallNow()'s formula for the offset, so wallNow() returns exactly `time` now and moves
    // on with each advance().
    state_->wallOffset = time - WallTime{} - std::chrono::duration_cast<WallTime::duration>(state_->now - MonoTime{});
}

// Pops one task at a time under the lock and runs it unlocked. Tasks posted during the drain, even
// from other threads, run in the same call.
std::size_t ManualMainQueue::runPending() {
    KOVRA_ASSERT_ON_QUEUE(*this);
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            MutexLock lock(state_->mutex);
            if (state_->posted.empty()) return ran;
            task = std::move(state_->posted.front());
            state_->posted.pop_front();
        }
        // An empty task is still popped and counted, but it is not called.
        if (task) task();
        ++ran;
    }
}

void ManualMainQueue::advance(Duration by) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    MonoTime target;
    {
        MutexLock lock(state_->mutex);
        // Negative amounts clamp to zero. The target is fixed here, so a timer scheduled by a task
        // during this call runs only if it falls due by the target.
        target = state_->now + (by < Duration::zero() ? Duration::zero() : by);
    }
    // Posted tasks run before any timer, even one that is already due.
    runPending();
    for (;;) {
        std::shared_ptr<Task> task;
        {
            MutexLock lock(state_->mutex);
            auto next = state_->timers.end();
            // Linear scan for the earliest live timer by due time, then by order. Example: two
            // timers both due at t+5ms run in the order schedule() gave them.
            for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
                const Timer& timer = it->second;
                if (*timer.cancelled) continue;
                if (next == state_->timers.end() || timer.due < next->second.due ||
                    (timer.due == next->second.due && timer.order < next->second.order)) {
                    next = it;
                }
            }
            // Stops at the first live timer past the target; cancelled entries never stop the
            // search.
            if (next == state_->timers.end() || next->second.due > target) break;
            Timer& timer = next->second;
            // The clock only moves forward. A timer scheduled with zero delay is due at now and
            // leaves the clock unchanged.
            if (timer.due > state_->now) state_->now = timer.due;
            // The running task is held here, so a task that cancels its own timer stays alive
            // until it returns.
            task = timer.task;
            // The next run is counted from this due time, not from when the task returns. Example:
            // interval 10 ms, due at 10 ms, runs again at 20 ms, so advance(25ms) runs it twice.
            // Its new order puts it behind timers already scheduled for the same instant.
            if (timer.interval > Duration::zero()) {
                timer.due += timer.interval;
                timer.order = state_->nextOrder++;
            } else {
                state_->timers.erase(next);
            }
        }
        (*task)();
        // Releases this copy before the posted tasks run, so a task that cancelled its own timer
        // is destroyed first.
        task.reset();
        runPending();
    }
    std::vector<Timer> dropped;  // destroyed after the lock is released
    {
        MutexLock lock(state_->mutex);
        // Timers cancelled through a handle without its release action end here.
        for (auto it = state_->timers.begin(); it != state_->timers.end();) {
            if (*it->second.cancelled) {
                dropped.push_back(std::move(it->second));
                it = state_->timers.erase(it);
            } else {
                ++it;
            }
        }
        // The clock ends exactly at the target even when no timer fell due.
        state_->now = target;
    }
    dropped.clear();
    // Runs tasks that destructors of the swept timers may have posted.
    runPending();
}

std::size_t ManualMainQueue::pendingCount() const {
    MutexLock lock(state_->mutex);
    // Cancelled timers that have not been swept are left out, so the counts drop as soon as
    // cancel() is called.
    return state_->posted.size() + state_->liveTimers();
}

std::size_t ManualMainQueue::timerCount() const {
    MutexLock lock(state_->mutex);
    return state_->liveTimers();
}

}  // namespace Kovra
