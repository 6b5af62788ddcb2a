#pragma once

#include "session/PeerConnection.h"
#include "session/fake/FakeDataChannel.h"

#include <memory>
#include <string>
#include <vector>

namespace Kovra {

// A scriptable peer connection. Every call is journaled in order ("createOffer",
// "setLocalDescription", "dataChannel control", …); asynchronous operations wait in the
// pending lists until the test completes them. Once closed it behaves like a closed stack:
// it reports ICE state "closed" once and fails every later operation at once.
class FakePeerConnection final : public PeerConnection {
public:
    struct DescriptionCall {
        SdpType type;
        std::string sdp;
        PeerCompletion completion;
    };
    struct CandidateCall {
        IceCandidate candidate;
        PeerCompletion completion;
    };
    class RecordingSink final : public VideoSink {
    public:
        void deliver(const VideoFrame& frame) override { frames.push_back(frame); }
        std::vector<VideoFrame> frames;
    };

    static constexpr const char* closedError = "the peer connection is closed";

    explicit FakePeerConnection(PeerConnectionConfig config) : config(std::move(config)) {}

    void setEvents(Events events) override { events_ = std::move(events); }
    std::shared_ptr<VideoSink> videoSink() override { return sink; }
    std::optional<std::vector<RtpCodec>> videoSenderCodecs() override;
    void setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) override;
    void setVideoRate(int bitrate, int maxFramerate) override { videoRates.push_back({bitrate, maxFramerate}); }
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override;
    void createOffer(OfferCompletion completion) override;
    void setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override;
    void setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override;
    void addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) override;
    void close() override;

    // Complete the oldest waiting operation of a kind, as the stack would: the completion is
    // called once and then let go.
    void completeOffer(std::optional<std::string> sdp, std::optional<std::string> error = std::nullopt);
    void completeLocalDescription(std::optional<std::string> error = std::nullopt);
    void completeRemoteDescription(std::optional<std::string> error = std::nullopt);
    // Completes the addition at `index` of addedCandidates.
    void completeCandidate(std::size_t index, std::optional<std::string> error = std::nullopt);

    // What the stack "reports".
    void emitCandidate(const IceCandidate& candidate);
    void emitIceState(IceConnectionState state);
    void emitVideoStats(const VideoSenderStats& stats);

    std::shared_ptr<FakeDataChannel> channel(const std::string& label) const;

    const PeerConnectionConfig config;
    // What videoSenderCodecs() answers.
    std::optional<std::vector<RtpCodec>> senderCodecs = std::vector<RtpCodec>{{"H264", "h264"}};
    std::optional<std::vector<RtpCodec>> codecPreferences;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    // Every request ever made; completions that already ran are empty.
    std::vector<OfferCompletion> offerRequests;
    std::vector<DescriptionCall> localDescriptions;
    std::vector<DescriptionCall> remoteDescriptions;
    std::vector<CandidateCall> addedCandidates;
    struct VideoRate {
        int bitrate;
        int maxFramerate;
        bool operator==(const VideoRate&) const = default;
    };
    std::vector<VideoRate> videoRates;
    int closeCount = 0;
    bool closed = false;

private:
    Events events_;
};

}  // namespace Kovra
