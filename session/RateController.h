#pragma once

#include "platform/MainQueue.h"

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace Kovra {

// Chooses the video's target bit rate and frame-rate cap from what the receiver says about the
// link. Pure: time and reports are passed in, nothing is read or scheduled here. The picture's
// size is never touched; under congestion the bit rate falls and with it the frame-rate cap.
//
// Rules, in order of precedence:
// - loss above 10 % cuts the rate in proportion to the loss;
// - a round-trip time well above its recent minimum means a queue is building: cut to a share
//   of what is going out, before loss shows;
// - loss between 2 and 10 %, or a round-trip time somewhat above its minimum: hold;
// - below 2 % loss over the last few seconds the rate grows, but only while the screen uses its
//   budget (a still screen proves nothing about the link), and slowly near the rate at which
//   the link last gave way;
// - no fresh report for a while: hold, then decay.
class RateController {
public:
    struct Limits {
        int minBitrate = 300'000;    // bits per second
        int maxBitrate = 6'000'000;
    };

    // One receiver report about the video, passed only when it is new.
    struct Report {
        double fractionLost = 0;                         // 0…1, over the report's interval
        std::optional<MainQueue::Duration> roundTrip;   // absent when the receiver gave none
    };

    struct Input {
        std::optional<Report> report;
        // Bits per second actually sent since the previous input (media and retransmissions).
        double sentBitrate = 0;
        // Bits per second the receiver got, where it sends transport-wide feedback.
        std::optional<double> receivedBitrate;
    };

    struct Output {
        int bitrate = 0;       // bits per second
        int maxFramerate = 0;  // frames per second
        bool operator==(const Output&) const = default;
    };

    // Frame-rate caps, highest first; the first is the ceiling.
    static constexpr int framerateCaps[] = {60, 30, 20, 15};

    RateController() : RateController(Limits{}) {}
    explicit RateController(Limits limits);

    // Feeds one poll of the statistics (about once a second) and answers the new output.
    Output update(MainQueue::MonoTime now, const Input& input);
    Output output() const { return {static_cast<int>(bitrate_), framerateCaps[capIndex_]}; }

private:
    using MonoTime = MainQueue::MonoTime;

    void onReport(MonoTime now, const Report& report, const Input& input);
    void onSilence(MonoTime now, MainQueue::Duration elapsed);
    void cut(MonoTime now, double to);
    void chooseFramerateCap(MonoTime now);
    // Takes in a round-trip time and answers the lowest one seen recently, this one included.
    MainQueue::Duration recentMinimumRoundTrip(MonoTime now, MainQueue::Duration roundTrip);

    Limits limits_;
    double bitrate_;
    std::size_t capIndex_ = 0;
    std::optional<MonoTime> lastInput_;
    std::optional<MonoTime> lastReport_;
    std::optional<MonoTime> lastCut_;
    // What got through when loss last forced a cut: where the link gave way.
    std::optional<double> capacity_;
    // The loss of each report of the last few seconds.
    std::deque<std::pair<MonoTime, double>> recentLoss_;
    MonoTime capSince_{};
    // The lowest round-trip time of the current window and of the one before it: the minimum
    // of the last one to two windows, so that a route that got longer is learnt again.
    struct RoundTripWindow {
        MonoTime start{};
        std::optional<MainQueue::Duration> minimum;
    };
    RoundTripWindow current_;
    RoundTripWindow previous_;
};

}  // namespace Kovra
