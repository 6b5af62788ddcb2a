#include "session/RateController.h"

#include <algorithm>
#include <cmath>

namespace Kovra {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Where a session starts: enough for a busy screen at the full frame rate on most links, low
// enough that a weak link is not flooded before the first report comes back.
constexpr double kStartBitrate = 2'500'000;

// Loss above this cuts the rate by half the loss (a loss of 20 % takes 10 % off) and, while the
// screen uses its budget, to kQueueCutShare of what got through.
constexpr double kLossCut = 0.10;
constexpr double kLossCutShare = 0.5;
// Loss below this lets the rate grow; between the two the rate holds. Both rules go by the mean
// loss of the reports of the last kLossWindow: single reports over short stretches (or few
// packets, at low rates) are noisy, and a loss that just stopped may come back.
constexpr double kLossGrow = 0.02;
constexpr MainQueue::Duration kLossWindow = 3s;

// A round-trip time this far above its recent minimum is a queue at the bottleneck: cut to
// this share of the rate that gets through, so that the queue drains.
constexpr MainQueue::Duration kQueueCut = 60ms;
constexpr double kQueueCutShare = 0.85;
// Above this the rate holds instead of growing (jitter on radio links stays below it).
constexpr MainQueue::Duration kQueueHold = 25ms;
// The minimum round-trip time is taken over the last one to two windows of this length, so
// that a route that became longer is learnt again.
constexpr MainQueue::Duration kRoundTripWindow = 10s;

// After a cut the next report still describes the time before it took effect: wait this long
// before cutting again or growing.
constexpr MainQueue::Duration kCutHoldoff = 1500ms;

// Growth per second between reports (multiplicative), only while the screen sends at least
// this share of its budget; the time between reports counts up to kGrowthSpan at most.
constexpr double kGrowthPerSecond = 1.08;
constexpr double kBudgetUsed = 0.5;
constexpr MainQueue::Duration kGrowthSpan = 5s;
// Just below the rate that last overran the link (from kNearCapacity of it up to it) growth
// slows to kGrowthNearCapacity per second: the link is probed gently where it gave way, and
// quickly again once the rate has passed that point (the link got wider, or the loss was a
// passing one).
constexpr double kNearCapacity = 0.9;
constexpr double kBeyondCapacity = 1.0;
constexpr double kGrowthNearCapacity = 1.03;

// No fresh report for this long: stop trusting the last one and decay per second after it.
// Browsers report about every second, GStreamer receivers every 3 to 5 seconds (their
// interval is randomised around 5 s).
constexpr MainQueue::Duration kStaleAfter = 8s;
constexpr double kDecayPerSecond = 0.85;

// The lowest bit rate each frame-rate cap keeps (same order as framerateCaps). Going back up a
// step needs kCapUpMargin more than the step's own threshold, and the current cap must have
// held for kCapDwell: the frame rate does not flap with every report.
constexpr double kCapThresholds[] = {2'400'000, 1'200'000, 700'000, 0};
constexpr double kCapUpMargin = 1.25;
constexpr MainQueue::Duration kCapDwell = 5s;

static_assert(std::size(kCapThresholds) == std::size(RateController::framerateCaps));

}  // namespace

RateController::RateController(Limits limits)
    : limits_(limits), bitrate_(std::clamp<double>(kStartBitrate, limits.minBitrate, limits.maxBitrate)) {
    while (capIndex_ + 1 < std::size(kCapThresholds) && bitrate_ < kCapThresholds[capIndex_]) ++capIndex_;
}

RateController::Output RateController::update(MonoTime now, const Input& input) {
    const MainQueue::Duration elapsed = lastInput_ ? now - *lastInput_ : MainQueue::Duration::zero();
    if (!lastInput_) {
        // The wait for a first report starts with the first poll.
        lastReport_ = now;
        capSince_ = now;
    }
    lastInput_ = now;
    if (input.report) {
        onReport(now, *input.report, input);
    } else {
        onSilence(now, elapsed);
    }
    bitrate_ = std::clamp<double>(bitrate_, limits_.minBitrate, limits_.maxBitrate);
    chooseFramerateCap(now);
    return output();
}

void RateController::onReport(MonoTime now, const Report& report, const Input& input) {
    const MainQueue::Duration sinceReport = std::min(now - *lastReport_, kGrowthSpan);
    lastReport_ = now;
    MainQueue::Duration queueing = MainQueue::Duration::zero();
    if (report.roundTrip) queueing = *report.roundTrip - recentMinimumRoundTrip(now, *report.roundTrip);
    // Right after a cut reports still describe the rate before it: wait them out.
    if (lastCut_ && now - *lastCut_ < kCutHoldoff) return;

    recentLoss_.emplace_back(now, std::clamp(report.fractionLost, 0.0, 1.0));
    while (now - recentLoss_.front().first >= kLossWindow) recentLoss_.pop_front();
    double meanLoss = 0;
    for (const auto& [at, loss] : recentLoss_) meanLoss += loss;
    meanLoss /= static_cast<double>(recentLoss_.size());

    // What actually got through, where the receiver says so; otherwise what went out less what
    // was lost.
    const double measured = input.receivedBitrate.value_or(input.sentBitrate * (1.0 - meanLoss));
    const bool budgetUsed = measured >= kBudgetUsed * bitrate_;

    if (meanLoss > kLossCut) {
        double to = bitrate_ * (1.0 - kLossCutShare * meanLoss);
        // A busy screen overran the link: below what got through, or the queue never drains. (A
        // still screen's small rate says nothing about the link.)
        if (budgetUsed && measured > 0) {
            to = std::min(to, kQueueCutShare * measured);
            capacity_ = measured;
        }
        cut(now, to);
        return;
    }
    if (queueing > kQueueCut) {
        cut(now, kQueueCutShare * (measured > 0 ? std::min(bitrate_, measured) : bitrate_));
        return;
    }
    if (meanLoss >= kLossGrow || queueing > kQueueHold) return;
    if (!budgetUsed) return;
    if (capacity_ && bitrate_ > kBeyondCapacity * *capacity_) capacity_.reset();
    const bool nearCapacity = capacity_ && bitrate_ >= kNearCapacity * *capacity_;
    bitrate_ *= std::pow(nearCapacity ? kGrowthNearCapacity : kGrowthPerSecond, Seconds(sinceReport).count());
}

void RateController::onSilence(MonoTime now, MainQueue::Duration elapsed) {
    const MainQueue::Duration silence = now - *lastReport_;
    if (silence <= kStaleAfter) return;
    // Only the part of this interval that lies beyond the grace period decays.
    const MainQueue::Duration decaying = std::min(elapsed, silence - kStaleAfter);
    bitrate_ *= std::pow(kDecayPerSecond, Seconds(decaying).count());
}

void RateController::cut(MonoTime now, double to) {
    bitrate_ = std::min(bitrate_, to);
    lastCut_ = now;
    // The loss so far belongs to the rate before the cut: it must not cut the new one again.
    recentLoss_.clear();
}

void RateController::chooseFramerateCap(MonoTime now) {
    std::size_t fits = 0;
    while (fits + 1 < std::size(kCapThresholds) && bitrate_ < kCapThresholds[fits]) ++fits;
    if (fits > capIndex_) {
        // Down at once, as far as needed: a congested link cannot wait for the dwell time.
        capIndex_ = fits;
        capSince_ = now;
    } else if (fits < capIndex_ && now - capSince_ >= kCapDwell &&
               bitrate_ >= kCapUpMargin * kCapThresholds[capIndex_ - 1]) {
        // Up one step at a time.
        --capIndex_;
        capSince_ = now;
    }
}

MainQueue::Duration RateController::recentMinimumRoundTrip(MonoTime now, MainQueue::Duration roundTrip) {
    if (!current_.minimum || now - current_.start >= kRoundTripWindow) {
        // A window that ended long ago (reports stopped for a while) says nothing recent.
        const bool recent = current_.minimum && now - current_.start < 2 * kRoundTripWindow;
        previous_ = recent ? current_ : RoundTripWindow{};
        current_ = {now, roundTrip};
    }
    current_.minimum = std::min(*current_.minimum, roundTrip);
    return previous_.minimum ? std::min(*previous_.minimum, *current_.minimum) : *current_.minimum;
}

}  // namespace Kovra
