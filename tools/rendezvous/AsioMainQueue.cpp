/*
 * Runs the main queue on one Asio io_context. post hands tasks straight to the context, while
 * postAfter and repeating register a Timer under a fresh number in the shared Timers map. Each
 * expiry looks that number up again, so a TaskHandle's cancel, which erases the entry, or the
 * queue's destruction, which drops the map, keeps the task from running. A repeating timer re-arms
 * from its previous expiry, not from when its task finished.
 */
#include "tools/rendezvous/AsioMainQueue.h"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Kovra {

namespace {

struct Timer {
    Timer(boost::asio::io_context& context, MainQueue::Task task, MainQueue::Duration interval)
        : timer(context), task(std::move(task)), interval(interval) {}
    boost::asio::steady_timer timer;
    MainQueue::Task task;
    MainQueue::Duration interval;  // zero: runs once
    // Shared with the TaskHandle, which can see through it whether the task was cancelled.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
};

}  // namespace

// The live timers by number. Handles and expiring waits reach it through weak references, so
// neither keeps it (or the context) alive past the queue.
struct AsioMainQueue::Timers {
    std::unordered_map<std::uint64_t, std::shared_ptr<Timer>> live;
    std::uint64_t next = 1;

    static void arm(const std::shared_ptr<Timers>& self, std::uint64_t id, Timer& timer) {
        timer.timer.async_wait([weak = std::weak_ptr<Timers>(self), id](const boost::system::error_code& error) {
            // A timer cancelled through its handle completes with operation_aborted and ends here.
            if (error) return;
            const auto timers = weak.lock();
            if (!timers) return;
            const auto found = timers->live.find(id);
            if (found == timers->live.end()) return;
            // Held here: the task may cancel its own timer while it runs.
            const std::shared_ptr<Timer> held = found->second;
            // A one-shot timer leaves the map before its task runs, so a later cancel through its
            // handle finds nothing to do.
            if (held->interval == Duration::zero()) timers->live.erase(found);
            if (*held->cancelled) return;
            held->task();
            if (held->interval == Duration::zero() || *held->cancelled) return;
            // Counting from the previous expiry keeps a fixed cadence. With a 100 ms interval and
            // a slow task, the next runs are still due at 200 ms and 300 ms, and one that is
            // already overdue fires at once.
            held->timer.expires_at(held->timer.expiry() + held->interval);
            arm(timers, id, *held);
        });
    }
};

AsioMainQueue::AsioMainQueue() : timers_(std::make_shared<Timers>()) {}

AsioMainQueue::~AsioMainQueue() {
    // Once the map is gone, every pending wait and every handle fails to lock its weak reference
    // and does nothing.
    timers_.reset();
}

void AsioMainQueue::post(Task task) {
    boost::asio::post(context_, std::move(task));
}

TaskHandle AsioMainQueue::postAfter(Duration delay, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    return schedule(delay, Duration::zero(), std::move(task));
}

TaskHandle AsioMainQueue::repeating(Duration interval, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    // Rejects zero and negative intervals; a zero interval would otherwise mean "runs once" inside
    // Timer.
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    return schedule(interval, interval, std::move(task));
}

TaskHandle AsioMainQueue::schedule(Duration delay, Duration interval, Task task) {
    // Ids start at 1 and only ever grow, so an old handle can never reach a newer timer.
    const std::uint64_t id = timers_->next++;
    auto timer = std::make_shared<Timer>(context_, std::move(task), interval);
    // A negative delay is clamped to zero, so the task runs on a later turn of the context, never
    // inside this call.
    timer->timer.expires_after(delay < Duration::zero() ? Duration::zero() : delay);
    auto cancelled = timer->cancelled;
    timers_->live.emplace(id, timer);
    Timers::arm(timers_, id, *timer);
    return TaskHandle(std::move(cancelled), [weak = std::weak_ptr<Timers>(timers_), id] {
        const auto timers = weak.lock();
        if (!timers) return;
        const auto found = timers->live.find(id);
        if (found == timers->live.end()) return;
        found->second->timer.cancel();
        timers->live.erase(found);
    });
}

MainQueue::MonoTime AsioMainQueue::now() const {
    return std::chrono::steady_clock::now();
}

MainQueue::WallTime AsioMainQueue::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace Kovra
