/*
 * Scripts a screen for capturer tests in lock step: the test thread's calls and the capture
 * thread's ScreenSource calls share one mutex and condition variable, and each state change
 * notifies all waiters. Calls that post an event or move the clock wait until settled, act, and
 * wait until settled again, so the capture thread has reacted before they return. waitForChange
 * takes a wake first, then a pending event, then its timeout against the shared clock. Grabs, wait
 * flags, opens and wakes are recorded for later checks.
 */
#include "media/FakeScreenSource.h"

#include <algorithm>
#include <cstring>

namespace Kovra {

FakeScreenSource::FakeScreenSource(std::shared_ptr<FakeClock> clock, int width, int height)
    : clock_(std::move(clock)), width_(width), height_(height),
      pixels_(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * 4) {}

void FakeScreenSource::failOpen(CaptureError error) {
    MutexLock lock(mutex_);
    openError_ = std::move(error);
}

void FakeScreenSource::holdOpen() {
    MutexLock lock(mutex_);
    holdOpen_ = true;
}

void FakeScreenSource::setCanShowCursor(bool can) {
    MutexLock lock(mutex_);
    canShowCursor_ = can;
}

namespace {

void fill(std::vector<std::uint8_t>& pixels, std::uint32_t colour) {
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                   static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 24)};
    // The i + 3 bound writes whole pixels only; the lowest byte goes first, so 0x00FF0000 stores
    // B=0, G=0, R=0xFF, x=0.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::memcpy(&pixels[i], pixel, 4);
}

}  // namespace

void FakeScreenSource::setInitialColour(std::uint32_t colour) {
    MutexLock lock(mutex_);
    fill(pixels_, colour);
    hasPicture_ = true;
}

void FakeScreenSource::waitUntilOpening() {
    MutexLock lock(mutex_);
    while (!inOpen_) changed_.wait(lock);
}

void FakeScreenSource::releaseOpen() {
    MutexLock lock(mutex_);
    holdOpen_ = false;
    changed_.notify_all();
}

bool FakeScreenSource::settled() const {
    // A deadline the clock has already reached is not settled: the blocked thread still has to
    // wake, time out and enter its next wait first.
    return closed_ || (blocked_ && !woken_ && pending_ == Event::none && clock_->now() < waitDeadline_);
}

void FakeScreenSource::waitUntilSettled() {
    MutexLock lock(mutex_);
    while (!settled()) changed_.wait(lock);
}

void FakeScreenSource::change(std::uint32_t colour) {
    MutexLock lock(mutex_);
    while (!settled()) changed_.wait(lock);
    fill(pixels_, colour);
    hasPicture_ = true;
    // A closed source takes no event; closed_ counts as settled, so the waits around this return
    // at once.
    if (!closed_) pending_ = Event::changed;
    changed_.notify_all();
    while (!settled()) changed_.wait(lock);
}

void FakeScreenSource::elapse(std::int64_t nanoseconds) {
    MutexLock lock(mutex_);
    const std::int64_t target = clock_->now() + nanoseconds;
    for (;;) {
        while (!settled()) changed_.wait(lock);
        // Fires each deadline up to the target in turn, since every timeout makes the capture
        // thread wait again with a new deadline; e.g. deadlines every 100 ns and elapse(250) stop
        // the clock at 100 and 200, then set it to 250.
        if (closed_ || waitDeadline_ > target) break;
        clock_->set(waitDeadline_);
        changed_.notify_all();
    }
    clock_->set(std::max(clock_->now(), target));
}

void FakeScreenSource::loseDisplay(std::string reason) {
    MutexLock lock(mutex_);
    while (!settled()) changed_.wait(lock);
    problem_ = std::move(reason);
    if (!closed_) pending_ = Event::lost;
    changed_.notify_all();
    while (!settled()) changed_.wait(lock);
}

void FakeScreenSource::failGrabs(std::optional<std::string> reason) {
    MutexLock lock(mutex_);
    grabFailure_ = std::move(reason);
}

std::vector<FakeScreenSource::Grab> FakeScreenSource::grabs() const {
    MutexLock lock(mutex_);
    return grabs_;
}

std::vector<bool> FakeScreenSource::waitCursorFlags() const {
    MutexLock lock(mutex_);
    return waitCursorFlags_;
}

int FakeScreenSource::opens() const {
    MutexLock lock(mutex_);
    return opens_;
}

bool FakeScreenSource::closed() const {
    MutexLock lock(mutex_);
    return closed_;
}

int FakeScreenSource::wakes() const {
    MutexLock lock(mutex_);
    return wakes_;
}

std::variant<ScreenSource::Size, CaptureError> FakeScreenSource::open() {
    MutexLock lock(mutex_);
    ++opens_;
    inOpen_ = true;
    changed_.notify_all();
    while (holdOpen_) changed_.wait(lock);
    inOpen_ = false;
    if (openError_) return *openError_;
    return Size{width_, height_};
}

bool FakeScreenSource::canShowCursor() const {
    MutexLock lock(mutex_);
    return canShowCursor_;
}

ScreenSource::Wait FakeScreenSource::waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) {
    MutexLock lock(mutex_);
    waitCursorFlags_.push_back(cursorCounts);
    // The first wait reports a change at once when an initial picture exists; exchange clears the
    // flag whether or not it does.
    if (std::exchange(firstWait_, false) && hasPicture_ && !lost_) return Wait::changed;
    waitDeadline_ = clock_->now() + timeout.count();
    Wait result;
    for (;;) {
        if (woken_) {
            woken_ = false;
            result = Wait::woken;
            break;
        }
        if (pending_ != Event::none) {
            const Event event = std::exchange(pending_, Event::none);
            // An event after loss is dropped, so a second loseDisplay or a later change keeps the
            // wait going.
            if (event == Event::lost && !lost_) {
                lost_ = true;
                result = Wait::lost;
                break;
            }
            if (event == Event::changed && !lost_) {
                result = Wait::changed;
                break;
            }
            continue;  // a lost display reports nothing more
        }
        if (clock_->now() >= waitDeadline_) {
            result = Wait::timedOut;
            break;
        }
        blocked_ = true;
        changed_.notify_all();
        changed_.wait(lock);
        blocked_ = false;
    }
    changed_.notify_all();
    return result;
}

std::optional<BgrxImage> FakeScreenSource::grab(bool withCursor) {
    MutexLock lock(mutex_);
    grabs_.push_back({clock_->now(), withCursor});
    if (grabFailure_) {
        problem_ = *grabFailure_;
        return std::nullopt;
    }
    // The image points into grabbed_, a copy taken under the lock, so change() on the test thread
    // writes into pixels_ and not into the picture being read.
    grabbed_ = pixels_;
    return BgrxImage{grabbed_.data(), width_, height_, width_ * 4};
}

std::string FakeScreenSource::problem() const {
    MutexLock lock(mutex_);
    return problem_;
}

void FakeScreenSource::wake() {
    MutexLock lock(mutex_);
    woken_ = true;
    ++wakes_;
    changed_.notify_all();
}

void FakeScreenSource::close() {
    MutexLock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace Kovra
