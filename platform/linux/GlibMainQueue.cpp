/*
 * Adapts MainQueue to a GLib main context. Posted tasks collect in a mutex-guarded inbox shared
 * with the sources. The first post into an empty inbox attaches one idle source, whose callback
 * takes the whole batch and runs it on the context's thread. Each timer is a GLib timeout source
 * carrying a TimerData with its task and cancel flag, and the inbox tracks attached timer sources
 * so the destructor can destroy them. Sources reach the inbox only through weak pointers, so one
 * that fires after the queue is gone does nothing.
 */
#include "platform/linux/GlibMainQueue.h"

#include <glib.h>

#include "RemoteAgentCore/Mutex.h"

#include <deque>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Kovra {

// What the queue shares with its sources: the posted tasks, and the timers still attached so
// that the queue can take them down with itself.
struct GlibMainQueueInbox {
    Mutex mutex;
    std::deque<MainQueue::Task> tasks GUARDED_BY(mutex);
    // True while an idle source is attached and has not yet taken the batch. post() attaches a new
    // source only when this is false.
    bool drainScheduled GUARDED_BY(mutex) = false;
    // Set by the destructor; from then on post() discards its task.
    bool closed GUARDED_BY(mutex) = false;
    // Filled before each timer source is attached; freeTimer removes the entry when GLib frees the
    // callback data.
    std::unordered_set<GSource*> timers GUARDED_BY(mutex);
};

namespace {

// Callback data of one timeout source. freeTimer frees it when the source drops its callback.
struct TimerData {
    MainQueue::Task task;
    std::shared_ptr<bool> cancelled;
    bool repeats;
    // Weak, so a source freed after the queue is gone skips the bookkeeping.
    std::weak_ptr<GlibMainQueueInbox> inbox;
    // Kept so that freeTimer can find its entry in the inbox's set.
    GSource* source;
};

gboolean runTimer(gpointer data) {
    auto* timer = static_cast<TimerData*>(data);
    // A cancel between dispatches makes the source remove itself without running the task.
    if (*timer->cancelled) return G_SOURCE_REMOVE;
    // GLib keeps the callback data alive through this dispatch even if the task destroys its
    // own source.
    timer->task();
    // A repeating task that cancels its own handle while it runs also ends its source here.
    return timer->repeats && !*timer->cancelled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeTimer(gpointer data) {
    auto* timer = static_cast<TimerData*>(data);
    if (auto inbox = timer->inbox.lock()) {
        MutexLock lock(inbox->mutex);
        // Keeps the set limited to sources that still have callback data.
        inbox->timers.erase(timer->source);
    }
    delete timer;
}

// Rounds up so a timer never fires early. Example: 1.2 ms becomes 2 ms and 1 ns becomes 1 ms. Zero
// or negative delays give 0, and very long ones clamp to G_MAXUINT ms.
guint roundUpToMilliseconds(MainQueue::Duration delay) {
    if (delay <= MainQueue::Duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

}  // namespace

using Inbox = GlibMainQueueInbox;

static gboolean drainInbox(gpointer data) {
    // The source holds only a weak pointer, so a drain that fires after the queue is gone runs
    // nothing.
    auto inbox = static_cast<std::weak_ptr<Inbox>*>(data)->lock();
    if (!inbox) return G_SOURCE_REMOVE;
    std::deque<MainQueue::Task> batch;
    {
        MutexLock lock(inbox->mutex);
        // Clearing the flag under the same lock as the swap guarantees that the next post()
        // attaches a fresh source.
        batch.swap(inbox->tasks);
        inbox->drainScheduled = false;
    }
    // Tasks posted while this batch runs go to a new source and run after it: order holds.
    for (auto& task : batch) {
        if (task) task();
    }
    return G_SOURCE_REMOVE;
}

static void freeInboxRef(gpointer data) {
    delete static_cast<std::weak_ptr<Inbox>*>(data);
}

// Takes its own reference on the context and releases it in the destructor.
GlibMainQueue::GlibMainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      inbox_(std::make_shared<GlibMainQueueInbox>()) {}

GlibMainQueue::~GlibMainQueue() {
    std::deque<Task> dropped;
    std::vector<GSource*> timers;
    {
        MutexLock lock(inbox_->mutex);
        // Closing first makes every later post() from another thread drop its task.
        inbox_->closed = true;
        dropped.swap(inbox_->tasks);
        // An extra reference keeps each source valid after the lock is released.
        for (GSource* source : inbox_->timers) timers.push_back(g_source_ref(source));
        inbox_->timers.clear();
    }
    // Destroyed outside the lock because destroying a source can run freeTimer, which takes the
    // inbox mutex.
    for (GSource* source : timers) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    // Dropped tasks are destroyed last, with no lock held.
    dropped.clear();
    g_main_context_unref(context_);
}

GMainContext* GlibMainQueue::context() const {
    return context_;
}

void GlibMainQueue::post(Task task) {
    {
        MutexLock lock(inbox_->mutex);
        if (inbox_->closed) return;
        inbox_->tasks.push_back(std::move(task));
        // A drain is already pending and will pick this task up.
        if (inbox_->drainScheduled) return;
        inbox_->drainScheduled = true;
    }
    // Attaching wakes the context if it is blocked in another thread.
    GSource* source = g_idle_source_new();
    // Raised to default priority, so posted tasks run as ordinary sources and do not wait for idle
    // time.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The callback data is a heap-allocated weak pointer, freed by freeInboxRef once the source is
    // done with it.
    g_source_set_callback(source, drainInbox, new std::weak_ptr<Inbox>(inbox_), freeInboxRef);
    g_source_attach(source, context_);
    // From here the context's reference keeps the source alive until its callback returns
    // G_SOURCE_REMOVE.
    g_source_unref(source);
}

TaskHandle GlibMainQueue::postAfter(Duration delay, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    auto cancelled = std::make_shared<bool>(false);
    GSource* source = g_timeout_source_new(roundUpToMilliseconds(delay));
    // One-shot: repeats is false, so runTimer removes the source after its first run.
    auto* data = new TimerData{std::move(task), cancelled, false, inbox_, source};
    g_source_set_callback(source, runTimer, data, freeTimer);
    {
        MutexLock lock(inbox_->mutex);
        // Registered before attaching, so the destructor sees every source that could fire.
        inbox_->timers.insert(source);
    }
    g_source_attach(source, context_);
    std::shared_ptr<GSource> held(source, g_source_unref);  // takes the creation reference
    // The release action runs only on the first cancel. `held` keeps the GSource allocated for it
    // even after the timer fired and left the context.
    return TaskHandle(cancelled, [held] { g_source_destroy(held.get()); });
}

TaskHandle GlibMainQueue::repeating(Duration interval, Task task) {
    KOVRA_ASSERT_ON_QUEUE(*this);
    // A zero interval would make the source due again on every iteration.
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    auto cancelled = std::make_shared<bool>(false);
    GSource* source = g_timeout_source_new(roundUpToMilliseconds(interval));
    auto* data = new TimerData{std::move(task), cancelled, true, inbox_, source};
    g_source_set_callback(source, runTimer, data, freeTimer);
    {
        MutexLock lock(inbox_->mutex);
        inbox_->timers.insert(source);
    }
    g_source_attach(source, context_);
    std::shared_ptr<GSource> held(source, g_source_unref);
    return TaskHandle(cancelled, [held] { g_source_destroy(held.get()); });
}

MainQueue::MonoTime GlibMainQueue::now() const {
    // Real clocks: unlike the test queue, time passes on its own here.
    return std::chrono::steady_clock::now();
}

MainQueue::WallTime GlibMainQueue::wallNow() const {
    return std::chrono::system_clock::now();
}

bool GlibMainQueue::runUntil(const std::function<bool()>& done, Duration limit) {
    bool expired = false;
    // A timeout on the same context sets the local flag when the limit passes, which also wakes
    // the blocking iteration below.
    GSource* guard = g_timeout_source_new(roundUpToMilliseconds(limit));
    g_source_set_callback(
        guard,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(guard, context_);
    while (!done() && !expired) g_main_context_iteration(context_, TRUE);
    // Destroyed before returning, because its callback points at the local flag.
    g_source_destroy(guard);
    g_source_unref(guard);
    // Checks done() again, so the call still returns true when the condition holds at the moment
    // the limit expires.
    return done();
}

}  // namespace Kovra
