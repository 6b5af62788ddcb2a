// Opus encoding cost and packet sizes of the system-audio stream. Prints figures only.

#include "media/AudioStreamer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

using namespace Kovra;

namespace {

// Something like music: a few tones with a slow tremolo and a little noise, 48 kHz stereo.
PcmChunk musicLike(std::size_t frames) {
    // The format braces hold 48 kHz and two channels, and the samples start empty. Samples are
    // interleaved left then right, so each frame takes two slots.
    PcmChunk chunk{{48000, 2}, {}};
    chunk.samples.reserve(frames * 2);
    // A fixed seed gives every run the same noise, so that figures from different runs can be
    // compared.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 0.02);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000;
        // The swell moves between 0.2 and 1.0 at 0.5 Hz, so the 4 seconds used below hold two full
        // swells.
        const double swell = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.5 * t);
        const double left = swell * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 1320 * t)) + noise(random);
        const double right = swell * (0.3 * std::sin(2 * std::numbers::pi * 330 * t) + 0.1 * std::sin(2 * std::numbers::pi * 2640 * t)) + noise(random);
        // At the peak the tones reach 0.45 on the left, but the noise can push a sample past ±1.
        // The clamp keeps the value inside the int16 range before scaling by 32767.
        chunk.samples.push_back(static_cast<std::int16_t>(std::clamp(left, -1.0, 1.0) * 32767));
        chunk.samples.push_back(static_cast<std::int16_t>(std::clamp(right, -1.0, 1.0) * 32767));
    }
    return chunk;
}

std::vector<PcmChunk> split(const PcmChunk& whole, std::size_t framesPerChunk) {
    std::vector<PcmChunk> chunks;
    // The last chunk may be shorter than the rest. For 4 seconds, 192000 frames in 480-frame
    // chunks gives exactly 400 chunks, so none is short here.
    for (std::size_t at = 0; at < whole.frames(); at += framesPerChunk) {
        const std::size_t n = std::min(framesPerChunk, whole.frames() - at);
        // Stereo interleaving puts frame `at` at sample index `at * 2`.
        chunks.push_back({whole.format, std::vector<std::int16_t>(whole.samples.begin() + static_cast<std::ptrdiff_t>(at * 2),
                                                                  whole.samples.begin() + static_cast<std::ptrdiff_t>((at + n) * 2))});
    }
    return chunks;
}

// Time per 20 ms frame fed as 10 ms chunks (the sound server's fragment size), with the
// sizes of the framed packets.
void encodeFrames(benchmark::State& state, const PcmChunk& sound) {
    // 480 frames at 48 kHz are 10 ms.
    const std::vector<PcmChunk> chunks = split(sound, 480);
    AudioStreamer streamer;
    // `smallest` starts at SIZE_MAX so that the first packet sets it. It is reported as 0 when no
    // packet came.
    std::size_t packets = 0, bytes = 0, smallest = SIZE_MAX, largest = 0;
    streamer.onPacket = [&](const Bytes& packet) {
        ++packets;
        bytes += packet.size();
        smallest = std::min(smallest, packet.size());
        largest = std::max(largest, packet.size());
    };
    std::size_t next = 0;
    for (auto _ : state) {
        streamer.encode(chunks[next]);
        // The second call reads `next + 1`, which only stays in range because the chunk count is
        // even (400). The modulo then loops the sound.
        streamer.encode(chunks[next + 1]);
        next = (next + 2) % chunks.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["packet_bytes_avg"] = packets ? static_cast<double>(bytes) / static_cast<double>(packets) : 0;
    state.counters["packet_bytes_min"] = static_cast<double>(packets ? smallest : 0);
    state.counters["packet_bytes_max"] = static_cast<double>(largest);
    // Each packet is counted as 20 ms. For example, an average of 160 bytes gives 160 × 8 / 0.020
    // / 1000 = 64 kbit/s.
    state.counters["kbit_per_s"] = packets ? static_cast<double>(bytes) * 8 / (static_cast<double>(packets) * 0.020) / 1000 : 0;
}

void BM_EncodeMusicFrame(benchmark::State& state) { encodeFrames(state, musicLike(48000 * 4)); }
// The silent input has the same length as the music (4 s of zeros), so packet sizes for silence
// and for music can be set side by side.
void BM_EncodeSilentFrame(benchmark::State& state) { encodeFrames(state, PcmChunk{{48000, 2}, std::vector<std::int16_t>(48000 * 2 * 4, 0)}); }

}  // namespace

BENCHMARK(BM_EncodeMusicFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeSilentFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
