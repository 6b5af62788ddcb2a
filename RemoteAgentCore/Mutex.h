#pragma once

#include "RemoteAgentCore/ThreadAnnotations.h"

#include <condition_variable>
#include <mutex>

namespace Kovra {

// std::mutex as a capability clang's lock analysis knows, so members marked GUARDED_BY(mutex)
// are checked at every use.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. It can be released and taken again inside the scope (around a
// call that must run unlocked), and waited on with a std::condition_variable_any.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waits on a MutexLock (std::condition_variable needs std::unique_lock<std::mutex>).
using ConditionVariable = std::condition_variable_any;

}  // namespace Kovra
