/*
 * A capture thread paces video pictures, and audio tone chunks while sound is on, on the steady
 * clock and pushes them into the sink. A process-wide counter tracks how many pictures are still
 * alive. start launches the thread and reports through the main queue with no value; stop, which
 * the destructor also runs, raises a flag that the loop checks once per wakeup. Size, frame rate,
 * sound and motion are atomics, so other threads may change them while the loop runs.
 */
#include "tests/support/session/SyntheticCapturer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Kovra::Testing {

namespace {
// Shared by every capturer: raised when a picture is made and lowered by its deleter, whichever
// holder releases the last reference.
std::atomic<int> live{0};
}

int SyntheticCapturer::livePictures() {
    return live;
}

SyntheticCapturer::SyntheticCapturer(MainQueue& queue, std::shared_ptr<VideoSink> sink, Options options)
    : queue_(queue), sink_(std::move(sink)), options_(options) {
    resize(options.width, options.height);
}

SyntheticCapturer::~SyntheticCapturer() {
    stop();
}

void SyntheticCapturer::start(StartCompletion completion) {
    thread_ = std::thread([this] { run(); });
    queue_.post([completion = std::move(completion)] { completion(std::nullopt); });
}

void SyntheticCapturer::stop() {
    // The loop sees the flag only after its current sleep, so the join may wait up to one frame
    // interval.
    stop_ = true;
    // A handler running on the capture thread may stop it: that thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SyntheticCapturer::setOnAudio(AudioHandler handler) {
    std::lock_guard lock(audioMutex_);
    onAudio_ = std::move(handler);
}

std::shared_ptr<I420Buffer> SyntheticCapturer::picture(int width, int height, int n, bool solid) {
    ++live;
    std::shared_ptr<I420Buffer> frame(new I420Buffer(width, height), [](I420Buffer* b) {
        --live;
        delete b;
    });
    // Chroma planes have half the rows, rounded up: height 721 gives 361 rows.
    const std::ptrdiff_t chroma = std::ptrdiff_t(frame->strideUV()) * ((height + 1) / 2);
    const Colour colour = solid ? *options_.solid : Colour{0, 100, 150};
    std::fill(frame->u(), frame->u() + chroma, colour.u);
    std::fill(frame->v(), frame->v() + chroma, colour.v);
    if (solid) {
        std::fill(frame->y(), frame->y() + std::ptrdiff_t(frame->strideY()) * height, colour.y);
        return frame;
    }
    // The bar moves 8 pixels per picture and wraps: picture 200 at width 1280 puts it at 320.
    const int bar = (n * 8) % width;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame->y() + std::ptrdiff_t(y) * frame->strideY();
        for (int x = 0; x < width; ++x) row[x] = std::uint8_t((x + y) / 8);
        std::fill(row + bar, row + std::min(width, bar + 40), 235);
    }
    return frame;
}

void SyntheticCapturer::run() {
    using Clock = std::chrono::steady_clock;
    auto nextVideo = Clock::now();
    auto nextAudio = nextVideo;
    std::int64_t phase = 0;
    int n = 0;
    std::shared_ptr<I420Buffer> solid;
    while (!stop_) {
        const auto now = Clock::now();
        if (now >= nextVideo) {
            const std::int64_t size = size_;
            // Width sits in the high 32 bits and height in the low ones, read in one atomic load,
            // so a resize never mixes old and new halves.
            const int width = int(size >> 32), height = int(size & 0xffffffff);
            // One colour needs one picture (until the size changes).
            const bool oneColour = options_.solid && !moving_;
            if (!oneColour || !solid || solid->width() != width || solid->height() != height)
                solid = picture(width, height, n, oneColour);
            sink_->deliver({solid, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()});
            // The capturer drops its own reference to a moving picture, so only the sink's holders
            // keep it alive.
            if (!oneColour) solid.reset();
            ++delivered_;
            ++n;
            // Clamped to at least 1 so the division never sees zero: 30 fps under the default cap
            // of 1000 gives steps of 33,333,333 ns.
            const int perSecond = std::max(1, std::min(options_.framesPerSecond, maxFramerate_.load()));
            nextVideo += std::chrono::nanoseconds(1'000'000'000 / perSecond);
        }
        // With sound off the audio clock follows now, so turning it on later sends one chunk
        // rather than a burst of missed ones.
        if (!audio_) nextAudio = now;
        while (audio_ && Clock::now() >= nextAudio) {
            // 960 stereo frames at 48 kHz make 20 ms; phase runs on across chunks, so the tone has
            // no seams.
            PcmChunk chunk{{48000, 2}, std::vector<std::int16_t>(960 * 2)};
            for (std::size_t i = 0; i < 960; ++i, ++phase)
                chunk.samples[2 * i] = chunk.samples[2 * i + 1] =
                    std::int16_t(8000 * std::sin(double(phase) * 2 * M_PI * 440 / 48000));
            std::lock_guard lock(audioMutex_);
            if (onAudio_) onAudio_(chunk);
            nextAudio += std::chrono::milliseconds(20);
        }
        std::this_thread::sleep_until(audio_ ? std::min(nextVideo, nextAudio) : nextVideo);
    }
}

}  // namespace Kovra::Testing
