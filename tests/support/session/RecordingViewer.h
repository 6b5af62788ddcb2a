#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "platform/MainQueue.h"
#include "tools/viewer/ViewerPeer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kovra::Testing {

// kovra-viewer's peer as the phone of the loopback tests and benchmarks, on 127.0.0.1, with a
// record of what reached it. Events arrive on the main queue, like the tool's.
class RecordingViewer {
public:
    struct Events {
        std::function<void(std::string sdp)> onAnswer;
        std::function<void(std::uint32_t mline, std::string candidate)> onCandidate;
    };

    // Without `decode`, received video is depayloaded and counted per picture, not decoded.
    RecordingViewer(MainQueue& queue, Events events, bool decode = true);

    struct Seen {
        int decodedFrames = 0;
        int width = 0;
        int height = 0;
        double firstFrameSeconds = -1;  // since construction
        std::map<std::string, bool> openChannels;
        std::map<std::string, std::vector<std::string>> texts;
        std::map<std::string, std::vector<Bytes>> binaries;
        std::vector<std::string> failures;
    };
    const Seen& seen() const { return seen_; }
    std::string decoder() const { return peer_->decoderName(); }

    ViewerPeer& peer() { return *peer_; }
    void takeOffer(const std::string& sdp) { peer_->takeOffer(sdp); }
    void addCandidate(std::uint32_t mline, const std::string& candidate) { peer_->addCandidate(mline, candidate); }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Seen seen_;
    std::unique_ptr<ViewerPeer> peer_;
};

// Viewer events that hand its answer and candidates to the computer's session, while there is
// one (a PeerSession or a ViewerSession; the pointer is read when each event comes).
template <typename Session>
RecordingViewer::Events answersTo(const std::shared_ptr<Session>& session) {
    return {
        .onAnswer =
            [&session](std::string sdp) {
                if (session) session->handle(SignalMessage{SignalMessage::Answer{sdp}});
            },
        .onCandidate =
            [&session](std::uint32_t mline, std::string candidate) {
                if (session) session->handle(SignalMessage{SignalMessage::Ice{candidate, std::nullopt, std::int32_t(mline)}});
            },
    };
}

// The signaling server between the computer and the viewer in the loopback tests: hands the
// computer's offers and candidates to the viewer (while there is one) and records what passed.
struct RecordingSignalServer {
    std::vector<std::string> offers;         // their SDP
    std::vector<std::string> candidateMids;  // "null" for none
    std::vector<std::string> byes;           // their reasons

    void receive(const std::string& text, RecordingViewer* viewer);
};

}  // namespace Kovra::Testing
