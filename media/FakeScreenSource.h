#pragma once

#include "RemoteAgentCore/Mutex.h"
#include "media/ScreenSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Kovra {

// A monotonic clock that only moves when a test moves it (nanoseconds).
class FakeClock {
public:
    explicit FakeClock(std::int64_t start = 1'000'000'000) : now_(start) {}
    std::int64_t now() const { return now_.load(); }
    void set(std::int64_t value) { now_.store(value); }

private:
    std::atomic<std::int64_t> now_;
};

// A scripted screen for tests of the capturer, driven in lock step from the test thread.
//
// The capturer's thread blocks in waitForChange until the test acts: change() ends the wait
// with a change, elapse() moves the shared clock and ends every wait whose timeout falls
// within the elapsed span, in order. Each test-side call returns only once the capture thread
// is blocked again (in a wait that needs the test to move on) or has closed the source, so
// everything the thread did in between can be checked right away without sleeping.
class FakeScreenSource final : public ScreenSource {
public:
    FakeScreenSource(std::shared_ptr<FakeClock> clock, int width, int height);

    // --- set up before start ---
    void failOpen(CaptureError error);
    void holdOpen();  // open() blocks until releaseOpen()
    void setCanShowCursor(bool can);
    // Shows this colour (B, G, R, x in memory: 0xXXRRGGBB) from the start: the first wait then
    // reports a change, like a real display. Without it the screen has no picture yet.
    void setInitialColour(std::uint32_t colour);

    // --- test thread ---
    void waitUntilOpening();          // the capture thread is inside open()
    void releaseOpen();
    void waitUntilSettled();          // blocked in a wait, or closed
    void change(std::uint32_t colour);  // new picture; ends the current wait with `changed`
    void elapse(std::int64_t nanoseconds);
    void loseDisplay(std::string reason);  // the current wait ends with `lost`
    void failGrabs(std::optional<std::string> reason);  // grabs fail while set

    struct Grab {
        std::int64_t at;
        bool withCursor;
    };
    std::vector<Grab> grabs() const;
    std::vector<bool> waitCursorFlags() const;  // cursorCounts of every wait so far
    int opens() const;
    bool closed() const;
    int wakes() const;

    // --- ScreenSource (capture thread) ---
    std::variant<Size, CaptureError> open() override;
    bool canShowCursor() const override;
    Wait waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) override;
    std::optional<BgrxImage> grab(bool withCursor) override;
    std::string problem() const override;
    void wake() override;
    void close() override;

private:
    enum class Event { none, changed, lost };

    bool settled() const REQUIRES(mutex_);

    const std::shared_ptr<FakeClock> clock_;
    const int width_;
    const int height_;

    mutable Mutex mutex_;
    ConditionVariable changed_;
    std::optional<CaptureError> openError_ GUARDED_BY(mutex_);
    bool holdOpen_ GUARDED_BY(mutex_) = false;
    bool inOpen_ GUARDED_BY(mutex_) = false;
    bool canShowCursor_ GUARDED_BY(mutex_) = true;
    bool hasPicture_ GUARDED_BY(mutex_) = false;
    bool firstWait_ GUARDED_BY(mutex_) = true;
    std::vector<std::uint8_t> pixels_ GUARDED_BY(mutex_);
    std::vector<std::uint8_t> grabbed_ GUARDED_BY(mutex_);
    Event pending_ GUARDED_BY(mutex_) = Event::none;
    bool woken_ GUARDED_BY(mutex_) = false;
    bool lost_ GUARDED_BY(mutex_) = false;
    std::string problem_ GUARDED_BY(mutex_);
    std::optional<std::string> grabFailure_ GUARDED_BY(mutex_);
    bool blocked_ GUARDED_BY(mutex_) = false;
    std::int64_t waitDeadline_ GUARDED_BY(mutex_) = 0;
    std::vector<Grab> grabs_ GUARDED_BY(mutex_);
    std::vector<bool> waitCursorFlags_ GUARDED_BY(mutex_);
    int opens_ GUARDED_BY(mutex_) = 0;
    int wakes_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace Kovra
