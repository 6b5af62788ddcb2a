#pragma once

#include "media/SystemAudioSource.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace Kovra {

// Scriptable stand-in for tests: play() hands the scripted chunks, in order, to the handler
// given to start(), on the caller's thread (standing in for the audio thread). Nothing is
// delivered while stopped.
class FakeSystemAudioSource final : public SystemAudioSource {
public:
    FakeSystemAudioSource() = default;
    explicit FakeSystemAudioSource(std::vector<PcmChunk> chunks) : script(std::move(chunks)) {}

    std::vector<PcmChunk> script;
    int starts = 0;
    int stops = 0;

    void start(ChunkHandler onChunk) override {
        handler_ = std::move(onChunk);
        running_ = true;
        ++starts;
    }

    void stop() override {
        handler_ = nullptr;
        running_ = false;
        ++stops;
    }

    bool running() const { return running_; }

    // Delivers the whole script; returns how many chunks went out.
    std::size_t play() {
        std::size_t delivered = 0;
        for (const PcmChunk& chunk : script) delivered += deliver(chunk) ? 1 : 0;
        return delivered;
    }

    bool deliver(const PcmChunk& chunk) {
        if (!running_ || !handler_) return false;
        handler_(chunk);
        return true;
    }

private:
    ChunkHandler handler_;
    bool running_ = false;
};

}  // namespace Kovra
