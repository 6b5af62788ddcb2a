#pragma once

#include "media/VideoFrame.h"
#include "platform/MainQueue.h"
#include "session/SessionCapturer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Kovra::Testing {

// Stands in for screen capture in the loopback tests: a capture thread pushes I420 pictures
// into the session's video sink at a steady rate, and while sound is on, a 440 Hz tone in 20 ms
// PCM chunks to onAudio (on the same thread; there is no separate audio queue here).
class SyntheticCapturer final : public SessionCapturer {
public:
    struct Colour {
        std::uint8_t y, u, v;
    };
    struct Options {
        int width = 1280;
        int height = 720;
        int framesPerSecond = 30;
        // Every picture in this colour; without it, a bar moves across a gradient so that every
        // picture differs, as on a busy screen.
        std::optional<Colour> solid;
    };

    SyntheticCapturer(MainQueue& queue, std::shared_ptr<VideoSink> sink, Options options);
    ~SyntheticCapturer() override;

    void start(StartCompletion completion) override;
    void stop() override;
    void setShowsCursor(bool) override {}
    void setCapturesAudio(bool captures) override { audio_ = captures; }
    // Lowers the steady rate, as real capture does; never above Options::framesPerSecond.
    void setMaxFramerate(int framesPerSecond) override { maxFramerate_ = framesPerSecond; }
    void setOnAudio(AudioHandler handler) override;

    void resize(int width, int height) { size_ = (std::int64_t(width) << 32) | std::uint32_t(height); }
    // From now on the moving picture, whatever the options' colour.
    void startMoving() { moving_ = true; }
    int framesDelivered() const { return delivered_; }
    // Pictures made by any synthetic capturer and not yet released by whoever holds them.
    static int livePictures();

private:
    void run();
    std::shared_ptr<I420Buffer> picture(int width, int height, int n, bool solid);

    MainQueue& queue_;
    std::shared_ptr<VideoSink> sink_;
    const Options options_;
    std::atomic<std::int64_t> size_;
    std::atomic<bool> audio_{false};
    std::atomic<bool> moving_{false};
    std::atomic<int> maxFramerate_{1'000};
    std::atomic<bool> stop_{false};
    std::atomic<int> delivered_{0};
    std::mutex audioMutex_;
    AudioHandler onAudio_;
    std::thread thread_;
};

}  // namespace Kovra::Testing
