/*
 * Captures the screen on its own thread: ScreenCapturer owns that thread and a shared Impl, and
 * the thread opens the source, reports through the start completion, then loops waiting for
 * changes, grabbing, converting to I420 and handing frames to the sink. Settings from other
 * threads reach the loop through atomics and a wake() of the source. Mutex-guarded fields track
 * the phase, so cursor and audio changes are ignored unless capture is running. Audio chunks come
 * through a callback given to the audio source and are passed on under a separate handler lock.
 */
#include "media/ScreenCapturer.h"

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/Mutex.h"
#include "media/FrameConverter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <string>

#include <pthread.h>

namespace Kovra {

// Shared between the owner and the thread's lambda, so the thread keeps it alive if the owner is
// destroyed from a callback; audio callbacks hold only a weak pointer to it.
class ScreenCapturer::Impl : public std::enable_shared_from_this<ScreenCapturer::Impl> {
public:
    Impl(std::shared_ptr<VideoSink> sink, std::unique_ptr<ScreenSource> screen, std::shared_ptr<SystemAudioSource> audio,
         Clock clock);

    // Main thread. False when start had been called before.
    bool beginStart();
    void run(const StartCompletion& done);
    void stop();
    void setShowsCursor(bool shows);
    void setCapturesAudio(bool captures);
    void setOnAudio(AudioHandler handler);
    void setMaxFramerate(int framesPerSecond);

private:
    enum class Phase { idle, starting, running, stopped };

    void forwardAudio(const PcmChunk& chunk);
    void deliver(const std::shared_ptr<const I420Buffer>& buffer);
    void captureLoop(int width, int height);

    const std::shared_ptr<VideoSink> sink_;
    const std::unique_ptr<ScreenSource> screen_;
    const std::shared_ptr<SystemAudioSource> audio_;
    const Clock clock_;
    const std::int64_t createdAt_;

    Mutex mutex_;
    Phase phase_ GUARDED_BY(mutex_) = Phase::idle;
    bool startCalled_ GUARDED_BY(mutex_) = false;
    // Stays set once stop() runs, even before the thread exists, so run() lets go of a display
    // whose open() finished after the stop.
    bool stopped_ GUARDED_BY(mutex_) = false;
    bool cursorPossible_ GUARDED_BY(mutex_) = false;
    bool configShowsCursor_ GUARDED_BY(mutex_) = true;
    bool configCapturesAudio_ GUARDED_BY(mutex_) = false;
    bool audioRunning_ GUARDED_BY(mutex_) = false;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> showsCursor_{true};
    std::atomic<bool> refreshRequested_{false};
    std::atomic<std::int64_t> frameIntervalNs_{minimumFrameIntervalNs};

    Mutex audioHandlerMutex_;
    AudioHandler onAudio_ GUARDED_BY(audioHandlerMutex_);

    // Capture thread only.
    std::int64_t lastFrameAt_ = 0;
};

ScreenCapturer::Impl::Impl(std::shared_ptr<VideoSink> sink, std::unique_ptr<ScreenSource> screen,
                           std::shared_ptr<SystemAudioSource> audio, Clock clock)
    : sink_(std::move(sink)),
      screen_(std::move(screen)),
      audio_(std::move(audio)),
      clock_(std::move(clock)),
      createdAt_(clock_()) {}

bool ScreenCapturer::Impl::beginStart() {
    MutexLock lock(mutex_);
    if (startCalled_) return false;
    startCalled_ = true;
    // After an earlier stop() the phase stays stopped, yet start still counts as called, and the
    // thread runs, closes the source and completes without error.
    if (phase_ == Phase::idle) phase_ = Phase::starting;
    return true;
}

void ScreenCapturer::Impl::run(const StartCompletion& done) {
    pthread_setname_np(pthread_self(), "kovra-capture");

    auto opened = screen_->open();
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        screen_->close();
        {
            MutexLock lock(mutex_);
            phase_ = Phase::stopped;
        }
        if (done) done(*error);
        return;
    }
    const auto size = std::get<ScreenSource::Size>(opened);
    const auto [width, height] = captureSize(size.width, size.height, maxWidth);

    bool keep;
    {
        MutexLock lock(mutex_);
        keep = !stopped_;
        if (keep) {
            phase_ = Phase::running;
            // Each run starts with the cursor on and audio off, and whether the source can draw
            // the cursor is read once here.
            configShowsCursor_ = true;
            configCapturesAudio_ = false;
            cursorPossible_ = screen_->canShowCursor();
            showsCursor_ = true;
        } else {
            phase_ = Phase::stopped;
        }
    }
    if (!keep) {
        // stop() came while the display was being opened: let it go again, quietly.
        screen_->close();
        if (done) done(std::nullopt);
        return;
    }

    log("screen capture started " + std::to_string(width) + "x" + std::to_string(height));
    if (done) done(std::nullopt);
    captureLoop(width, height);
    // Reached only after stop() set stopRequested_; the source is closed on this thread.
    screen_->close();
}

void ScreenCapturer::Impl::stop() {
    std::shared_ptr<SystemAudioSource> audioToStop;
    {
        MutexLock lock(mutex_);
        stopped_ = true;
        phase_ = Phase::stopped;
        // Audio is stopped only when a start had succeeded, and the stop call itself happens
        // outside the lock.
        if (audioRunning_) {
            audioRunning_ = false;
            audioToStop = audio_;
        }
    }
    stopRequested_ = true;
    // Ends a wait in progress, so the loop sees stopRequested_ without waiting out its timeout.
    screen_->wake();
    if (audioToStop) {
        try {
            audioToStop->stop();
        } catch (const std::exception&) {
            // Capture is over either way; nothing is left to report to.
        }
    }
}

void ScreenCapturer::Impl::setShowsCursor(bool shows) {
    bool possible;
    {
        MutexLock lock(mutex_);
        if (phase_ != Phase::running || configShowsCursor_ == shows) return;
        configShowsCursor_ = shows;
        possible = cursorPossible_;
    }
    // configShowsCursor_ keeps the request even when the display cannot draw the cursor, so asking
    // for it again returns early.
    if (shows && !possible) {
        log("cursor visibility update failed: this display cannot provide the cursor image");
        return;
    }
    showsCursor_ = shows;
    // Redraw now rather than keep repeating a picture with the old cursor state.
    refreshRequested_ = true;
    screen_->wake();
}

void ScreenCapturer::Impl::setMaxFramerate(int framesPerSecond) {
    // E.g. 30 fps gives 33,333,333 ns; zero or negative rates count as 1 fps, and the result is
    // never below minimumFrameIntervalNs.
    const std::int64_t interval = 1'000'000'000 / std::max(1, framesPerSecond);
    // The loop reads it before each wait: a change applies from the next frame on.
    frameIntervalNs_ = std::max(interval, minimumFrameIntervalNs);
}

void ScreenCapturer::Impl::setCapturesAudio(bool captures) {
    bool running;
    {
        MutexLock lock(mutex_);
        if (phase_ != Phase::running || configCapturesAudio_ == captures) return;
        configCapturesAudio_ = captures;
        running = audioRunning_;
    }
    if (!audio_) {
        log("audio capture update failed: no system audio source");
        return;
    }
    if (!captures && !running) return;  // an earlier start failed: nothing runs
    try {
        if (captures) {
            // Holds only a weak pointer, so a chunk that arrives after Impl is gone is dropped.
            std::weak_ptr<Impl> weak = weak_from_this();
            audio_->start([weak](const PcmChunk& chunk) {
                if (auto self = weak.lock()) self->forwardAudio(chunk);
            });
        } else {
            audio_->stop();
        }
        MutexLock lock(mutex_);
        audioRunning_ = captures;
    } catch (const std::exception& error) {
        log(std::string("audio capture update failed: ") + error.what());
    }
}

void ScreenCapturer::Impl::setOnAudio(AudioHandler handler) {
    MutexLock lock(audioHandlerMutex_);
    onAudio_ = std::move(handler);
}

void ScreenCapturer::Impl::forwardAudio(const PcmChunk& chunk) {
    AudioHandler handler;
    {
        MutexLock lock(audioHandlerMutex_);
        // Copied under its lock and called outside it, so setOnAudio can replace the handler while
        // a chunk is being handled.
        handler = onAudio_;
    }
    if (handler) handler(chunk);
}

void ScreenCapturer::Impl::deliver(const std::shared_ptr<const I420Buffer>& buffer) {
    const std::int64_t now = clock_();
    // Every delivery, new or repeated, resets lastFrameAt_, which the repeat check measures
    // against.
    lastFrameAt_ = now;
    sink_->deliver(VideoFrame{buffer, now});
}

void ScreenCapturer::Impl::captureLoop(int width, int height) {
    FrameConverter converter;
    std::shared_ptr<const I420Buffer> lastBuffer;
    lastFrameAt_ = createdAt_;
    std::int64_t nextRepeatCheck = clock_() + repeatIntervalNs;
    std::optional<std::int64_t> lastGrabAt;
    bool changePending = false;
    bool lost = false;
    bool grabFailing = false;

    while (!stopRequested_) {
        std::int64_t now = clock_();
        std::int64_t deadline = nextRepeatCheck;
        const std::int64_t frameInterval = frameIntervalNs_;
        // While a change waits out the frame interval, the wait ends when the interval does; e.g.
        // last grab at 1,000 ms, a 33 ms interval and a repeat check at 1,500 ms give a deadline
        // of 1,033 ms.
        if (changePending && lastGrabAt) deadline = std::min(deadline, *lastGrabAt + frameInterval);
        const auto timeout = std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline - now));

        const auto result = screen_->waitForChange(timeout, showsCursor_);
        if (stopRequested_) break;
        if (result == ScreenSource::Wait::changed) changePending = true;
        // Loss is logged once; afterwards no grabs happen, but repeats of the last frame go on
        // until stop.
        if (result == ScreenSource::Wait::lost && !lost) {
            lost = true;
            log("screen capture stopped: " + screen_->problem());
        }
        // A refresh request counts as a change, so a cursor toggle is grabbed under the same
        // frame-interval rule.
        if (refreshRequested_.exchange(false)) changePending = true;

        now = clock_();
        // Changes closer than frameInterval to the last grab stay pending, so several changes
        // within one interval become one grab.
        if (changePending && !lost && (!lastGrabAt || now - *lastGrabAt >= frameInterval)) {
            changePending = false;
            lastGrabAt = now;
            if (auto picture = screen_->grab(showsCursor_)) {
                grabFailing = false;
                if (auto frame = converter.convert(*picture, width, height)) {
                    lastBuffer = std::move(frame);
                    deliver(lastBuffer);
                }
            } else if (!grabFailing) {
                grabFailing = true;
                log("screen grab failed: " + screen_->problem());
            }
        }

        now = clock_();
        // The last frame is repeated only after repeatAfterNs without a delivery; e.g. an interval
        // of 100 with the check due at 1,000 and now 1,250 moves the check by 3 × 100 to 1,300.
        if (now >= nextRepeatCheck) {
            if (lastBuffer && now - lastFrameAt_ > repeatAfterNs) deliver(lastBuffer);
            // A late check counts as one firing; the grid of firings stays where it was.
            nextRepeatCheck += repeatIntervalNs * ((now - nextRepeatCheck) / repeatIntervalNs + 1);
        }
    }
}

ScreenCapturer::Clock ScreenCapturer::systemClock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

ScreenCapturer::ScreenCapturer(std::shared_ptr<VideoSink> sink, std::unique_ptr<ScreenSource> screen,
                               std::shared_ptr<SystemAudioSource> audio, Clock clock)
    : impl_(std::make_shared<Impl>(std::move(sink), std::move(screen), std::move(audio), std::move(clock))) {}

ScreenCapturer::~ScreenCapturer() {
    // Stopping first ends the loop, so the join below returns.
    impl_->stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released from one of our own callbacks: the thread holds the state and ends by itself.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void ScreenCapturer::start(StartCompletion done) {
    // A second start completes at once without error and starts nothing.
    if (!impl_->beginStart()) {
        if (done) done(std::nullopt);
        return;
    }
    // The thread holds back until thread_ is set: its callbacks may destroy this object, and
    // the destructor must find the thread to let it go.
    std::promise<void> launched;
    // The lambda holds its own copy of impl_, which keeps Impl alive after a detach.
    thread_ = std::thread([impl = impl_, done = std::move(done), go = launched.get_future()] {
        go.wait();
        impl->run(done);
    });
    launched.set_value();
}

void ScreenCapturer::stop() { impl_->stop(); }

void ScreenCapturer::setShowsCursor(bool shows) { impl_->setShowsCursor(shows); }

void ScreenCapturer::setCapturesAudio(bool captures) { impl_->setCapturesAudio(captures); }

void ScreenCapturer::setOnAudio(AudioHandler handler) { impl_->setOnAudio(std::move(handler)); }

void ScreenCapturer::setMaxFramerate(int framesPerSecond) { impl_->setMaxFramerate(framesPerSecond); }

}  // namespace Kovra
