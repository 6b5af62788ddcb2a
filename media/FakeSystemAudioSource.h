#pragma once

#include "RemoteAgentCore/Mutex.h"
#include "media/SystemAudioSource.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Kovra {

// Scriptable stand-in for the sound server: play() hands the scripted chunks, in order, and
// deliver() one chunk, to the handler given to start(), on the caller's thread (standing in for
// the audio thread). Nothing is delivered while stopped. start() and stop() may come from another
// thread than the deliveries (a capturer's).
class FakeSystemAudioSource final : public SystemAudioSource {
public:
    FakeSystemAudioSource() = default;
    explicit FakeSystemAudioSource(std::vector<PcmChunk> chunks) : script(std::move(chunks)) {}

    std::vector<PcmChunk> script;
    // Counted under the lock; read them once the calls are known to be over.
    int starts = 0;
    int stops = 0;
    // When set, start() counts the start and then fails with it (no sound server).
    std::optional<std::string> failure;

    void start(ChunkHandler onChunk) override {
        MutexLock lock(mutex_);
        ++starts;
        if (failure) throw std::runtime_error(*failure);
        handler_ = std::move(onChunk);
        running_ = true;
    }

    void stop() override {
        MutexLock lock(mutex_);
        handler_ = nullptr;
        running_ = false;
        ++stops;
    }

    bool running() const {
        MutexLock lock(mutex_);
        return running_;
    }

    // Delivers the whole script; returns how many chunks went out.
    std::size_t play() {
        std::size_t delivered = 0;
        for (const PcmChunk& chunk : script) delivered += deliver(chunk) ? 1 : 0;
        return delivered;
    }

    // The handler runs outside the lock, as a real audio thread's callback would.
    bool deliver(const PcmChunk& chunk) {
        ChunkHandler handler;
        {
            MutexLock lock(mutex_);
            if (!running_) return false;
            handler = handler_;
        }
        if (!handler) return false;
        handler(chunk);
        return true;
    }

private:
    mutable Mutex mutex_;
    ChunkHandler handler_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
};

}  // namespace Kovra
