#pragma once

#include "platform/MainQueue.h"

#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace Kovra {

struct GlibMainQueueInbox;

// The production main queue: a GLib main context, run by whoever owns it (g_main_loop_run in
// the agent). Timers have millisecond precision, rounded up.
class GlibMainQueue final : public MainQueue {
public:
    // nullptr means the global default context.
    explicit GlibMainQueue(GMainContext* context = nullptr);
    // Pending posted tasks are dropped; scheduled timers are left to their handles (their
    // sources stay attached to the context and still fire unless cancelled).
    ~GlibMainQueue() override;
    GlibMainQueue(const GlibMainQueue&) = delete;
    GlibMainQueue& operator=(const GlibMainQueue&) = delete;

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    TaskHandle repeating(Duration interval, Task task) override;
    MonoTime now() const override;
    WallTime wallNow() const override;

    GMainContext* context() const;

    // Iterates the context on the calling thread until `done()` holds or `limit` has passed;
    // returns done(). For tools and tests that drive the loop themselves.
    bool runUntil(const std::function<bool()>& done, Duration limit);

private:
    GMainContext* context_;
    std::shared_ptr<GlibMainQueueInbox> inbox_;
};

}  // namespace Kovra
