#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace Kovra {

// Cancels a scheduled task or a repeating timer. Copies share one token; cancelling after the
// task ran (or twice) does nothing. Dropping the handle does NOT cancel.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    // A queue may add a release action, run on the first cancel only: it frees the task (and
    // what it captured) at once instead of when it would have been due.
    TaskHandle(std::shared_ptr<bool> cancelled, std::function<void()> release)
        : cancelled_(std::move(cancelled)), release_(std::move(release)) {}
    void cancel() const {
        if (!cancelled_ || *cancelled_) return;
        *cancelled_ = true;
        if (release_) release_();
    }
    bool valid() const { return cancelled_ != nullptr; }

private:
    std::shared_ptr<bool> cancelled_;
    std::function<void()> release_;
};

// The one main loop everything with state runs on, and the only source of time. Production
// uses GLib; tests use a manual queue with a virtual clock.
class MainQueue {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::nanoseconds;
    using MonoTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~MainQueue() = default;

    // Runs the task on the main loop soon. Safe to call from any thread; tasks posted from one
    // thread run in the order they were posted.
    virtual void post(Task task) = 0;

    // Main thread only: runs the task once after the delay unless cancelled first.
    virtual TaskHandle postAfter(Duration delay, Task task) = 0;

    // Main thread only: runs the task every interval (first run one interval from now) until
    // cancelled.
    virtual TaskHandle repeating(Duration interval, Task task) = 0;

    // Monotonic time, for intervals. Safe from any thread.
    virtual MonoTime now() const = 0;

    // Wall-clock time, for dates stored or shown. Safe from any thread.
    virtual WallTime wallNow() const = 0;

    // True on the queue's own thread: the one that made it and runs its tasks.
    bool isQueueThread() const { return std::this_thread::get_id() == thread_; }

protected:
    MainQueue() : thread_(std::this_thread::get_id()) {}

private:
    std::thread::id thread_;
};

// Stops the process when a main-thread member is called from another thread. Checked in debug
// builds (the sanitizer flavour runs the component suites that way); free in release builds.
void failOffQueueThread(const char* function);

#ifdef NDEBUG
#define KOVRA_ASSERT_ON_QUEUE(queue) static_cast<void>(0)
#else
#define KOVRA_ASSERT_ON_QUEUE(queue) \
    ((queue).isQueueThread() ? static_cast<void>(0) : ::Kovra::failOffQueueThread(__func__))
#endif

}  // namespace Kovra
