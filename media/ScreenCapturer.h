#pragma once

#include "RemoteAgentCore/CaptureSize.h"
#include "media/ScreenSource.h"
#include "media/SystemAudioSource.h"
#include "media/VideoFrame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace Kovra {

// Captures the main display into a video sink and, on request, the computer's sound to
// onAudio. One per session: start once, stop once, never restarted.
//
// Threads: start, stop, setShowsCursor, setCapturesAudio and setOnAudio are called on the
// main thread, setMaxFramerate on any. Frames are delivered on the capture thread
// ("kovra-capture"), which also runs the frame-repeat timer; audio chunks arrive on the audio
// source's thread.
class ScreenCapturer {
public:
    // Monotonic nanoseconds: frame time stamps and the repeat timer read it.
    using Clock = std::function<std::int64_t()>;
    // Called once, on the capture thread (hop to the main loop from there): nothing when capture
    // runs or when stop came first, otherwise why the display cannot be captured.
    using StartCompletion = std::function<void(std::optional<CaptureError>)>;
    using AudioHandler = std::function<void(const PcmChunk&)>;

    static constexpr int maxWidth = 1920;
    static constexpr std::int64_t repeatIntervalNs = 500'000'000;
    static constexpr std::int64_t repeatAfterNs = 450'000'000;   // a frame older than this is sent again
    static constexpr std::int64_t minimumFrameIntervalNs = 1'000'000'000 / 60;

    // The steady clock of the process.
    static Clock systemClock();

    // audio may be null (no system sound on this machine).
    ScreenCapturer(std::shared_ptr<VideoSink> sink, std::unique_ptr<ScreenSource> screen,
                   std::shared_ptr<SystemAudioSource> audio, Clock clock = systemClock());
    ~ScreenCapturer();  // stops, and waits for the capture thread unless called on it
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // Opens the display on the capture thread and starts delivering frames. A second call
    // completes at once, on the calling thread, and starts nothing.
    void start(StartCompletion done);

    // Stops capture (and sound); safe at any time, also before or during start. Does not wait:
    // a frame being delivered right now may still arrive.
    void stop();

    // Change one setting of the running capture; ignored (and not remembered) unless running,
    // and ignored when the value does not change.
    void setShowsCursor(bool shows);
    void setCapturesAudio(bool captures);

    // At most this many grabs per second, from the next frame on (any thread, also before
    // start); never more than the 60 of minimumFrameIntervalNs, the default.
    void setMaxFramerate(int framesPerSecond);

    // Receives every chunk of system sound on the audio thread. Set and cleared by the session;
    // a call already under way when it is cleared still finishes.
    void setOnAudio(AudioHandler handler);

private:
    class Impl;
    std::shared_ptr<Impl> impl_;  // shared with the capture thread, which may outlive this handle
    std::thread thread_;
};

}  // namespace Kovra
