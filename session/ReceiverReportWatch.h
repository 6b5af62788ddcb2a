#pragma once

#include "platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Kovra {

// Decides that a peer has vanished. The WebRTC stack keeps sending into the void when the
// viewer disappears without a goodbye; the only sign is that its RTCP receiver reports stop.
// Fed with periodic statistics, this reports once when media has been going out for `limit`
// without any new receiver report.
class ReceiverReportWatch {
public:
    struct Sample {
        // Everything the latest receiver reports said, as one comparable text; nullopt when
        // the stack holds no report (none yet, or the old one timed out).
        std::optional<std::string> reports;
        // RTP packets sent so far on the video stream.
        std::uint64_t packetsSent = 0;
    };

    explicit ReceiverReportWatch(MainQueue::Duration limit = std::chrono::seconds(30));

    // True exactly once: the first time media kept going out and nothing new came back for
    // the whole limit. While nothing is sent the peer owes no report and the wait restarts.
    bool observe(MainQueue::MonoTime now, const Sample& sample);

    bool expired() const { return expired_; }

private:
    MainQueue::Duration limit_;
    bool started_ = false;
    bool expired_ = false;
    std::uint64_t packetsSent_ = 0;
    std::optional<std::string> reports_;
    MainQueue::MonoTime lastEvidence_{};
};

}  // namespace Kovra
