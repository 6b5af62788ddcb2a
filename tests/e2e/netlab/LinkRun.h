#pragma once

// One session of the real agent and kovra-viewer at the two ends of an emulated link
// (scripts/netlab), with a busy screen, measured as the viewer sees it: for the emulated-link
// tests and the network benchmark. The rendezvous server stays off the link (both ends reach it
// through a loopback forward); the video, its feedback and everything WebRTC cross the link.
// Needs root and the test desktop.

#include "E2eHarness.h"
#include "tests/support/netlab/LinkEmulator.h"
#include "tests/support/x11/BusyScreen.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra::E2e {

// One decoded picture as kovra-viewer --frame-lines reports it.
struct Frame {
    double atMs;                      // since the join
    std::optional<double> latencyMs;  // capture to decoded
};

// What the viewer saw over a stretch of the run.
struct Picture {
    double framesPerSecond = 0;
    double longestGapMs = 0;  // between two decoded pictures
    double latencyP50Ms = 0;
    double latencyP95Ms = 0;
    std::size_t frames = 0;
    int freezesOver200Ms = 0;

    std::string describe() const;
};

std::vector<Frame> framesOf(const Testing::ChildProcess& viewer);
// The pictures decoded between `fromMs` and `toMs` after the join.
Picture pictureBetween(const std::vector<Frame>& frames, double fromMs, double toMs);
// K of a "stats … keyframes=K" line; -1 without one.
int keyframesOf(const std::string& statsLine);

// The computer's sent bytes, read at moments of the run.
struct SentSample {
    double atMs;  // since the join
    std::uint64_t bytes;
};

double megabitsPerSecond(const SentSample& from, const SentSample& to);

class LinkRun {
public:
    using Side = Testing::LinkEmulator::Side;

    // Starts the server and the link; `error` says what failed, if anything did.
    LinkRun();
    std::string error;

    // The agent in the computer's namespace ("adaptive" or "fixed" video rate), signed in, with
    // the phone paired. Empty when it worked, else why not.
    std::string startAgent(const std::string& videoRate);
    // The phone joins from its namespace and decodes for `seconds`; returns once it has answered
    // the offer (on a flooded link the first picture may never come). Its jitter buffer waits
    // long enough for a retransmission over this link (a phone's adapts to the round trip).
    std::string join(int seconds);
    double sinceJoinMs() const;
    // Waits for the viewer's next "stats" line (about one a second; at most 1.5 s) and samples
    // the computer's sent bytes then. False once the viewer has ended.
    bool nextSecond();
    // Samples every second until the viewer ends; empty once it ended as planned.
    std::string runToEnd();
    // The rates sent in each second so far, for printing.
    std::string sentRates() const;
    // The mean sent rate from the first sample at or after `fromMs` to the last.
    double meanSentFrom(double fromMs) const;
    // Everything the programs printed, for a failure message.
    std::string transcripts() const;

    TempHome home;
    TempHome phone;
    const std::filesystem::path phoneKey = phone.path() / "phone.key";
    std::optional<Rendezvous> server;
    std::optional<Testing::LinkEmulator> link;
    std::unique_ptr<Testing::LoopbackForward> computerForward;
    std::unique_ptr<Testing::LoopbackForward> phoneForward;
    std::optional<Agent> agent;
    std::unique_ptr<Testing::ChildProcess> viewer;
    Testing::BusyScreen screen;
    std::chrono::steady_clock::time_point joinedAt;
    std::size_t statsFrom = 0;
    std::string lastStats;
    std::vector<SentSample> sent;
};

}  // namespace Kovra::E2e
