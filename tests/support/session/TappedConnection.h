/*
 * Wraps a PeerConnection and forwards every call to it unchanged. The one exception is setEvents,
 * whose onVideoStats is replaced by a handler that first calls the test's tap and then the
 * session's own handler.
 */
#pragma once

#include "session/PeerConnection.h"

#include <functional>
#include <memory>
#include <utility>

namespace Kovra::Testing {

// A real connection, with the video statistics it hands the session shown to the test on
// their way (where the connection delivers them: on the main queue).
class TappedConnection final : public PeerConnection {
public:
    using StatsTap = std::function<void(const VideoSenderStats&)>;

    // Takes shared ownership of the real connection, which does all the work.
    TappedConnection(std::shared_ptr<PeerConnection> real, StatsTap tap) : real_(std::move(real)), tap_(std::move(tap)) {}

    void setEvents(Events events) override {
        // The session's handler is moved out and copied into the wrapper, so the real connection
        // holds a single callback that feeds both. Either of the two may be empty.
        auto forward = std::move(events.onVideoStats);
        events.onVideoStats = [tap = tap_, forward](const VideoSenderStats& stats) {
            if (tap) tap(stats);
            if (forward) forward(stats);
        };
        // Only the wrapped events reach the real connection, so the tap sees each stats report
        // that the session sees, just before the session does.
        real_->setEvents(std::move(events));
    }
    std::shared_ptr<VideoSink> videoSink() override { return real_->videoSink(); }
    std::optional<std::vector<RtpCodec>> videoSenderCodecs() override { return real_->videoSenderCodecs(); }
    void setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) override {
        real_->setVideoCodecPreferences(codecs);
    }
    void setVideoRate(int bitrate, int maxFramerate) override { real_->setVideoRate(bitrate, maxFramerate); }
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override {
        return real_->createDataChannel(label, init);
    }
    void createOffer(OfferCompletion completion) override { real_->createOffer(std::move(completion)); }
    void setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override {
        real_->setLocalDescription(type, sdp, std::move(completion));
    }
    void setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override {
        real_->setRemoteDescription(type, sdp, std::move(completion));
    }
    void addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) override {
        real_->addIceCandidate(candidate, std::move(completion));
    }
    void close() override { real_->close(); }

private:
    std::shared_ptr<PeerConnection> real_;
    StatsTap tap_;
};

}  // namespace Kovra::Testing
