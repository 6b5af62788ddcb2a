#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kovra {

// Interleaved signed 16-bit PCM.
struct PcmFormat {
    int sampleRate = 48000;
    int channels = 2;
    bool operator==(const PcmFormat&) const = default;
    std::string description() const {
        return std::to_string(channels) + " ch, " + std::to_string(sampleRate) + " Hz, s16le interleaved";
    }
};

struct PcmChunk {
    PcmFormat format;
    std::vector<std::int16_t> samples;  // frames × channels
    std::size_t frames() const {
        return format.channels > 0 ? samples.size() / static_cast<std::size_t>(format.channels) : 0;
    }
};

// The computer's own sound (what goes to the default output). Chunks arrive on the source's
// audio thread between start() and stop().
class SystemAudioSource {
public:
    using ChunkHandler = std::function<void(const PcmChunk&)>;
    virtual ~SystemAudioSource() = default;
    virtual void start(ChunkHandler onChunk) = 0;
    virtual void stop() = 0;
};

}  // namespace Kovra
