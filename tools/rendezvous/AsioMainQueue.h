#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/MainQueue.h"

namespace Kovra {

// The server's main queue: one Asio io_context, run by the server's one thread. Timers are Asio
// steady timers. Pending posted tasks and timers are dropped with the queue.
class AsioMainQueue final : public MainQueue {
public:
    AsioMainQueue();
    ~AsioMainQueue() override;
    AsioMainQueue(const AsioMainQueue&) = delete;
    AsioMainQueue& operator=(const AsioMainQueue&) = delete;

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    TaskHandle repeating(Duration interval, Task task) override;
    MonoTime now() const override;
    WallTime wallNow() const override;

    boost::asio::io_context& context() { return context_; }

private:
    struct Timers;

    TaskHandle schedule(Duration delay, Duration interval, Task task);

    boost::asio::io_context context_;
    // Declared after the context: the timers go first, while their context still exists.
    std::shared_ptr<Timers> timers_;
};

}  // namespace Kovra
