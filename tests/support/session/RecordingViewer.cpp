/*
 * Builds a loopback viewer peer whose callbacks fill a Seen record for tests to read, and parses
 * the computer's JSON signaling messages, recording each one and passing offers and candidates on
 * to the viewer.
 */
#include "tests/support/session/RecordingViewer.h"

#include <nlohmann/json.hpp>

namespace Kovra::Testing {

// Answer and candidate events go straight to the test's handlers; every other peer event is caught
// here and kept in seen_.
RecordingViewer::RecordingViewer(MainQueue& queue, Events events, bool decode) {
    ViewerPeer::Events peerEvents{
        .onAnswer = std::move(events.onAnswer),
        .onCandidate = std::move(events.onCandidate),
        .onFrame =
            [this](int width, int height, std::optional<double>) {
                // The post-increment lets only the first frame set the time, measured from start_,
                // which is taken at construction.
                if (seen_.decodedFrames++ == 0)
                    seen_.firstFrameSeconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
                seen_.width = width;
                seen_.height = height;
            },
        .onChannelOpen = [this](std::string label) { seen_.openChannels[label] = true; },
        .onFailure = [this](std::string error) { seen_.failures.push_back(std::move(error)); },
    };
    peerEvents.onChannelText = [this](std::string label, std::string text) {
        seen_.texts[label].push_back(std::move(text));
    };
    peerEvents.onChannelBinary = [this](std::string label, Bytes data) {
        seen_.binaries[label].push_back(std::move(data));
    };
    peer_ = std::make_unique<ViewerPeer>(queue, std::move(peerEvents),
                                         ViewerPeer::Options{.loopbackOnly = true, .decode = decode});
}

// The JSON library throws on malformed text or a missing key; types other than offer, ice and bye
// are ignored. Each message is recorded even when there is no viewer.
void RecordingSignalServer::receive(const std::string& text, RecordingViewer* viewer) {
    const auto message = nlohmann::json::parse(text);
    const std::string type = message.at("type");
    if (type == "offer") {
        offers.push_back(message.at("sdp"));
        if (viewer) viewer->takeOffer(offers.back());
    } else if (type == "ice") {
        candidateMids.push_back(message.at("sdpMid").is_null() ? "null" : std::string(message.at("sdpMid")));
        if (viewer) viewer->addCandidate(message.at("sdpMLineIndex").get<std::uint32_t>(), message.at("candidate"));
    } else if (type == "bye") {
        byes.push_back(message.at("reason"));
    }
}

}  // namespace Kovra::Testing
