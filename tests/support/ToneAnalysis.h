#pragma once

// Test helpers: sine tones as PCM, Opus decoding of framed packets, and how much of a signal's
// energy sits at one frequency.

#include "RemoteAgentCore/AudioPacket.h"
#include "RemoteAgentCore/Bytes.h"
#include "media/SystemAudioSource.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kovra::Testing {

// `frames` frames of a sine tone, the same on every channel, continuing from `firstFrame`.
inline PcmChunk tone(PcmFormat format, double hz, std::size_t frames, std::size_t firstFrame = 0,
                     double amplitude = 0.4) {
    PcmChunk chunk{format, {}};
    chunk.samples.reserve(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / format.sampleRate;
        const auto value = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * t)));
        for (int c = 0; c < format.channels; ++c) chunk.samples.push_back(value);
    }
    return chunk;
}

// Consecutive chunks of the given sizes (in frames) that together make one continuous tone.
inline std::vector<PcmChunk> toneInChunks(PcmFormat format, double hz, const std::vector<std::size_t>& sizes) {
    std::vector<PcmChunk> chunks;
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        chunks.push_back(tone(format, hz, size, at));
        at += size;
    }
    return chunks;
}

// Share of the signal's energy at `hz` (Goertzel over the whole window), from 0 to 1. A pure
// tone whose period divides the window gives 1; choose windows that hold whole periods.
inline double energyShareAt(const std::vector<float>& signal, int sampleRate, double hz) {
    if (signal.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / sampleRate);
    double s1 = 0, s2 = 0, energy = 0;
    for (const float x : signal) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(x) * x;
    }
    if (energy == 0) return 0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * power / (static_cast<double>(signal.size()) * energy);
}

inline std::vector<float> lastSamples(const std::vector<float>& signal, std::size_t count) {
    if (signal.size() <= count) return signal;
    return std::vector<float>(signal.end() - static_cast<std::ptrdiff_t>(count), signal.end());
}

// Decodes framed packets the way a viewer does: each one on its own, 48 kHz stereo.
class PacketDecoder {
public:
    static constexpr int sampleRate = 48000;

    PacketDecoder() {
        int error = OPUS_OK;
        decoder_ = opus_decoder_create(sampleRate, 2, &error);
        if (error != OPUS_OK) throw std::runtime_error("opus decoder");
    }
    ~PacketDecoder() { opus_decoder_destroy(decoder_); }
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // Appends the packet's sound; returns its frame count, or nothing if it does not decode.
    std::optional<int> decode(const Bytes& framed) {
        const auto parsed = AudioPacket::parse(framed.data(), framed.size());
        if (!parsed) return std::nullopt;
        const Bytes& payload = parsed->second;
        std::vector<float> pcm(5760 * 2);
        const int frames = opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                                             pcm.data(), 5760, 0);
        if (frames < 0) return std::nullopt;
        for (int i = 0; i < frames; ++i) {
            left.push_back(pcm[2 * i]);
            right.push_back(pcm[2 * i + 1]);
        }
        return frames;
    }

    std::vector<float> left;
    std::vector<float> right;

private:
    OpusDecoder* decoder_ = nullptr;
};

}  // namespace Kovra::Testing
