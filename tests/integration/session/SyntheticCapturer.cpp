/*
 * Generates synthetic I420 frames on its own thread at a fixed rate and hands each one to the
 * sink. It can also produce 20 ms chunks of stereo PCM for the audio handler. start launches the
 * loop and posts an empty-optional completion to the main queue. stop and the destructor end the
 * loop by setting a flag and joining the thread. A file-wide counter tracks how many generated
 * pictures are still alive.
 */
#include "SyntheticCapturer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Kovra {

namespace {
// Incremented when a frame is allocated and decremented in its deleter, so it counts pictures
// still held by the sink or by whatever it passed them to.
std::atomic<int> live{0};
}

int SyntheticCapturer::livePictures() {
    return live;
}

SyntheticCapturer::SyntheticCapturer(MainQueue& queue, std::shared_ptr<VideoSink> sink, int width, int height,
                                     int framesPerSecond)
    : queue_(queue), sink_(std::move(sink)), framesPerSecond_(framesPerSecond) {
    resize(width, height);
}

SyntheticCapturer::~SyntheticCapturer() {
    stop();
}

void SyntheticCapturer::start(StartCompletion completion) {
    thread_ = std::thread([this] { run(); });
    queue_.post([completion = std::move(completion)] { completion(std::nullopt); });
}

void SyntheticCapturer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void SyntheticCapturer::setOnAudio(AudioHandler handler) {
    std::lock_guard lock(audioMutex_);
    onAudio_ = std::move(handler);
}

void SyntheticCapturer::run() {
    using Clock = std::chrono::steady_clock;
    // Frame period in whole nanoseconds: at 30 fps it is 1e9 / 30 = 33,333,333 ns. Deadlines
    // advance from the start time by this amount, so after a late frame sleep_until returns at
    // once and the average rate holds without drift.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond_);
    auto next = Clock::now();
    auto nextAudio = next;
    int n = 0;
    std::shared_ptr<I420Buffer> picture;
    while (!stop_) {
        const std::int64_t size = size_;
        // The size is unpacked with width in the high 32 bits and height in the low 32.
        const int width = int(size >> 32), height = int(size & 0xffffffff);
        // A bar moving across a gradient: every frame differs, as a busy screen would.
        ++live;
        std::shared_ptr<I420Buffer> frame(new I420Buffer(width, height), [](I420Buffer* b) {
            --live;
            delete b;
        });
        // The bar advances 8 pixels per frame and wraps: at width 640 it returns to x = 0 every 80
        // frames. The min keeps its 40 pixels inside the row.
        const int bar = (n * 8) % width;
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = frame->y() + std::ptrdiff_t(y) * frame->strideY();
            for (int x = 0; x < width; ++x) row[x] = std::uint8_t((x + y) / 8);
            std::fill(row + bar, row + std::min(width, bar + 40), 235);
        }
        const std::ptrdiff_t chroma = std::ptrdiff_t(frame->strideUV()) * ((height + 1) / 2);
        std::fill(frame->u(), frame->u() + chroma, 100);
        std::fill(frame->v(), frame->v() + chroma, 150);
        sink_->deliver({frame, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()});
        ++delivered_;
        ++n;

        // While audio is off, the audio deadline follows the clock, so turning audio on starts
        // from now rather than sending a backlog of chunks.
        if (!audio_) nextAudio = Clock::now();
        while (audio_ && Clock::now() >= nextAudio) {
            // 960 frames of 2 interleaved channels at 48 kHz is 20 ms, matching the deadline step
            // below. The loop sends as many chunks as have fallen due since the last video frame.
            PcmChunk chunk{{48000, 2}, std::vector<std::int16_t>(960 * 2)};
            for (std::size_t i = 0; i < chunk.samples.size(); ++i)
                chunk.samples[i] = std::int16_t(8000 * std::sin(double(i / 2) * 2 * M_PI * 440 / 48000));
            std::lock_guard lock(audioMutex_);
            if (onAudio_) onAudio_(chunk);
            nextAudio += std::chrono::milliseconds(20);
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace Kovra
