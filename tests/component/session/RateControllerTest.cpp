#include "platform/ManualMainQueue.h"
#include "session/RateController.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// The sender uses all of its budget (a busy screen): what goes out is the current target.
constexpr double kBusy = -1;

// A stretch of one-second polls on the virtual clock.
struct Phase {
    int seconds = 0;
    // A receiver report every `reportEvery` seconds with this loss; none when unset.
    std::optional<double> loss;
    std::optional<int> roundTripMs;
    int reportEvery = 1;
    double sent = kBusy;  // bits per second, or kBusy
    std::optional<double> received;
    // What the controller answers at the end of the phase.
    double atLeast = 0;
    double atMost = 1e12;
    int framerate = 0;  // 0: not checked
};

struct Case {
    std::string name;
    std::vector<Phase> phases;
};

// Start: 2.5 Mbit/s at 60 frames per second.
const std::vector<Case> kCases = {
    {"a clean link and a busy screen grow to the ceiling",
     {{.seconds = 15, .loss = 0.0, .roundTripMs = 40, .atLeast = 6e6, .atMost = 6e6, .framerate = 60}}},
    {"a still screen proves nothing: the rate holds",
     {{.seconds = 15, .loss = 0.0, .roundTripMs = 40, .sent = 100e3, .atLeast = 2.5e6, .atMost = 2.5e6,
       .framerate = 60}}},
    {"loss between 2 and 10 % holds",
     {{.seconds = 20, .loss = 0.05, .roundTripMs = 40, .atLeast = 2.5e6, .atMost = 2.5e6, .framerate = 60}}},
    // 1.75 Mbit/s got through when the link gave way; from 90 % of that (1.575 Mbit/s) to all
    // of it the rate grows 3 % a second, below and beyond it 8 %.
    {"growth slows where the link gave way and speeds up past it",
     {{.seconds = 1, .loss = 0.3, .roundTripMs = 40, .atLeast = 1.4875e6 - 1, .atMost = 1.4875e6 + 1},
      // The first report after the cut is waited out; then 8 % (1.6065), then 3 %.
      {.seconds = 3, .loss = 0.0, .roundTripMs = 40, .atLeast = 1.4875e6 * 1.08 * 1.03 - 1,
       .atMost = 1.4875e6 * 1.08 * 1.03 + 1},
      {.seconds = 2, .loss = 0.0, .roundTripMs = 40, .atLeast = 1.4875e6 * 1.08 * 1.03 * 1.03 * 1.03 - 1,
       .atMost = 1.4875e6 * 1.08 * 1.03 * 1.03 * 1.03 + 1, .framerate = 30},
      // Past 1.75 Mbit/s: 8 % a second again, to 3 Mbit/s and 60 frames per second in 7 s.
      {.seconds = 7, .loss = 0.0, .roundTripMs = 40, .atLeast = 3.0e6, .atMost = 3.01e6, .framerate = 60}}},
    {"a single lossy report does not stop growth, loss that persists does",
     {{.seconds = 2, .loss = 0.0, .roundTripMs = 40, .atLeast = 2.7e6 - 1, .atMost = 2.7e6 + 1},
      // 4 % in one report: the mean of the last 3 s stays under 2 %.
      {.seconds = 1, .loss = 0.04, .roundTripMs = 40, .atLeast = 2.916e6 - 1, .atMost = 2.916e6 + 1},
      {.seconds = 2, .loss = 0.04, .roundTripMs = 40, .atLeast = 2.916e6 - 1, .atMost = 2.916e6 + 1}}},
    {"1 % loss still grows",
     {{.seconds = 5, .loss = 0.01, .roundTripMs = 40, .atLeast = 2.5e6 * 1.08 * 1.08 * 1.08 * 1.08 - 1,
       .atMost = 2.5e6 * 1.08 * 1.08 * 1.08 * 1.08 + 1}}},
    // 30 % loss takes 15 % off, at most every other report (each waits out the previous cut).
    {"heavy loss on a quiet screen cuts by half the loss, waiting out each cut",
     {{.seconds = 1, .loss = 0.3, .roundTripMs = 40, .sent = 100e3, .atLeast = 2.125e6 - 1, .atMost = 2.125e6 + 1,
       .framerate = 30},
      {.seconds = 1, .loss = 0.3, .roundTripMs = 40, .sent = 100e3, .atLeast = 2.125e6 - 1, .atMost = 2.125e6 + 1},
      {.seconds = 8, .loss = 0.3, .roundTripMs = 40, .sent = 100e3,
       .atLeast = 2.5e6 * 0.85 * 0.85 * 0.85 * 0.85 * 0.85 - 1, .atMost = 2.5e6 * 0.85 * 0.85 * 0.85 * 0.85 * 0.85 + 1,
       .framerate = 20}}},
    // A busy screen that overran the link: 2.5 Mbit/s sent, 30 % lost, 1.75 got through; the cut
    // goes to 85 % of that (not 15 % off), so that the queue drains.
    {"heavy loss on a busy screen cuts below what got through",
     {{.seconds = 1, .loss = 0.3, .roundTripMs = 40, .atLeast = 1.4875e6 - 1, .atMost = 1.4875e6 + 1,
       .framerate = 30},
      {.seconds = 1, .loss = 0.3, .roundTripMs = 40, .atLeast = 1.4875e6 - 1, .atMost = 1.4875e6 + 1}}},
    {"loss that never ends stops at the floor, at 15 frames per second",
     {{.seconds = 60, .loss = 0.5, .roundTripMs = 40, .atLeast = 300e3, .atMost = 300e3, .framerate = 15}}},
    // The queue shows in the round-trip time before any loss: cut to 85 % of what goes out.
    {"a round-trip time rising well above its minimum cuts before loss",
     {{.seconds = 5, .loss = 0.0, .roundTripMs = 80, .sent = 1e6},
      {.seconds = 1, .loss = 0.0, .roundTripMs = 200, .sent = 1e6, .atLeast = 850e3 - 1, .atMost = 850e3 + 1,
       .framerate = 20}}},
    {"with transport-wide feedback the received rate is what gets through",
     {{.seconds = 5, .loss = 0.0, .roundTripMs = 80, .sent = 1e6},
      {.seconds = 1, .loss = 0.0, .roundTripMs = 200, .sent = 2e6, .received = 1.6e6, .atLeast = 1.36e6 - 1,
       .atMost = 1.36e6 + 1, .framerate = 30}}},
    {"a somewhat longer round trip holds",
     {{.seconds = 3, .loss = 0.0, .roundTripMs = 80, .sent = 100e3},
      {.seconds = 10, .loss = 0.0, .roundTripMs = 120, .atLeast = 2.5e6, .atMost = 2.5e6}}},
    // The minimum is kept over the last one to two windows of 10 s: until the old minimum has
    // left them, every other report cuts; then 150 ms is the normal and the rate grows again.
    {"a round trip that stays longer becomes the new minimum",
     {{.seconds = 3, .loss = 0.0, .roundTripMs = 20, .sent = 100e3},
      {.seconds = 17, .loss = 0.0, .roundTripMs = 150, .atLeast = 2.5e6 * 0.2316 - 1e3,
       .atMost = 2.5e6 * 0.2317, .framerate = 15},
      {.seconds = 9, .loss = 0.0, .roundTripMs = 150, .atLeast = 1.07e6, .atMost = 1.08e6, .framerate = 20}}},
    {"no report for a few seconds holds, then the rate decays",
     {{.seconds = 2, .loss = 0.0, .roundTripMs = 40, .sent = 100e3},
      {.seconds = 8, .atLeast = 2.5e6, .atMost = 2.5e6, .framerate = 60},
      {.seconds = 4, .atLeast = 2.5e6 * 0.85 * 0.85 * 0.85 * 0.85 - 1, .atMost = 2.5e6 * 0.85 * 0.85 * 0.85 * 0.85 + 1,
       .framerate = 30},
      {.seconds = 60, .atLeast = 300e3, .atMost = 300e3, .framerate = 15}}},
    // GStreamer receivers report every few seconds: growth counts the time between reports
    // (the first poll starts the count).
    {"sparse reports grow by the time between them",
     {{.seconds = 8, .loss = 0.0, .roundTripMs = 40, .reportEvery = 4, .atLeast = 2.5e6 * 1.7138 - 1e3,
       .atMost = 2.5e6 * 1.7139}}},
    // Down at once, up one step at a time after a dwell and with a margin.
    {"the frame-rate cap falls at once and climbs back step by step",
     {{.seconds = 40, .loss = 0.5, .roundTripMs = 40, .atMost = 300e3, .framerate = 15},
      // 300 kbit/s grows 8 % a second: 20 frames per second needs 875 kbit/s (14 s).
      {.seconds = 13, .loss = 0.0, .roundTripMs = 40, .atMost = 875e3, .framerate = 15},
      {.seconds = 2, .loss = 0.0, .roundTripMs = 40, .framerate = 20},
      // 30 needs 1.5 Mbit/s, reached 7 s later, when the dwell of 5 s is over.
      {.seconds = 5, .loss = 0.0, .roundTripMs = 40, .atMost = 1.5e6, .framerate = 20},
      {.seconds = 1, .loss = 0.0, .roundTripMs = 40, .atLeast = 1.5e6, .framerate = 30},
      // The loss counts once it holds over the last 3 s.
      {.seconds = 3, .loss = 0.6, .roundTripMs = 40, .atMost = 1.2e6, .framerate = 20}}},
    // 12 % loss: 2.35 Mbit/s, 30 frames. A report after four silent seconds lifts the rate
    // past the 3 Mbit/s that 60 frames need, but the cap changed only 4 s ago.
    {"the dwell time holds the cap although the rate would allow more",
     {{.seconds = 1, .loss = 0.12, .roundTripMs = 40, .sent = 100e3, .atLeast = 2.35e6 - 1, .atMost = 2.35e6 + 1,
       .framerate = 30},
      {.seconds = 3, .atLeast = 2.35e6 - 1, .atMost = 2.35e6 + 1, .framerate = 30},
      {.seconds = 1, .loss = 0.0, .roundTripMs = 40, .atLeast = 3e6, .framerate = 30},
      {.seconds = 1, .loss = 0.0, .roundTripMs = 40, .framerate = 60}}},
};
void PrintTo(const Case& scenario, std::ostream* os) { *os << scenario.name; }

class RateControllerTable : public ::testing::TestWithParam<Case> {};

TEST_P(RateControllerTable, ReportSequencesGiveTheExpectedOutputs) {
    ManualMainQueue queue;
    RateController controller;
    const Phase* phase = nullptr;
    int second = 0;
    TaskHandle poll = queue.repeating(1s, [&] {
        ++second;
        RateController::Input input;
        if (phase->loss && second % phase->reportEvery == 0) {
            input.report = RateController::Report{.fractionLost = *phase->loss};
            if (phase->roundTripMs) input.report->roundTrip = std::chrono::milliseconds(*phase->roundTripMs);
        }
        input.sentBitrate = phase->sent == kBusy ? controller.output().bitrate : phase->sent;
        input.receivedBitrate = phase->received;
        controller.update(queue.now(), input);
    });
    const Case& scenario = GetParam();
    for (std::size_t i = 0; i < scenario.phases.size(); ++i) {
        phase = &scenario.phases[i];
        second = 0;
        queue.advance(std::chrono::seconds(phase->seconds));
        const RateController::Output out = controller.output();
        SCOPED_TRACE("phase " + std::to_string(i) + ": " + std::to_string(out.bitrate) + " bit/s, " +
                     std::to_string(out.maxFramerate) + " frames/s");
        EXPECT_GE(out.bitrate, phase->atLeast);
        EXPECT_LE(out.bitrate, phase->atMost);
        if (phase->framerate) {
            EXPECT_EQ(out.maxFramerate, phase->framerate);
        }
    }
    poll.cancel();
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Sequences, RateControllerTable, ::testing::ValuesIn(kCases), caseName);

TEST(RateController, LimitsBoundTheStartAndEveryOutput) {
    ManualMainQueue queue;
    RateController controller({.minBitrate = 500'000, .maxBitrate = 1'000'000});
    EXPECT_EQ(controller.output(), (RateController::Output{1'000'000, 20}));
    for (int i = 0; i < 30; ++i) {
        queue.advance(1s);
        controller.update(queue.now(), {.report = RateController::Report{.fractionLost = 0.9}, .sentBitrate = 1e6});
    }
    EXPECT_EQ(controller.output(), (RateController::Output{500'000, 15}));
}

}  // namespace
