#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "platform/MainQueue.h"
#include "session/PeerConnection.h"
#include "session/RateController.h"
#include "session/SessionAudioEncoder.h"
#include "session/SessionCapturer.h"
#include "session/SessionControl.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// One viewer's WebRTC connection: the screen as one video track, the "control" and "audio"
// data channels, offer/answer and trickle ICE, the answer timeout and teardown. The agent is
// always the offerer. Everything runs on the main queue; callbacks from the connection's and
// the capturer's threads hop there first and hold the session weakly.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    using Send = std::function<void(const std::string& message)>;
    using EncodeOffer = std::function<std::string(const std::string& sdp)>;
    using OnEnded = std::function<void(const std::string& reason)>;

    // Where a session gets its parts. The factories are called once each, during creation.
    struct Environment {
        MainQueue& queue;
        std::function<std::shared_ptr<PeerConnection>(const PeerConnectionConfig&)> makePeer;
        // Built around the connection's video sink.
        std::function<std::shared_ptr<SessionCapturer>(std::shared_ptr<VideoSink>)> makeCapturer;
        std::function<std::shared_ptr<SessionAudioEncoder>()> makeAudio;
        // Host of the STUN server (port 3478); empty for none. Used when `iceServers` is unset.
        std::string stunHost;
        // The ICE servers the rendezvous server handed out, if it did.
        std::optional<std::vector<IceServer>> iceServers;
        // The control side's platform parts; empty ones are left out.
        SessionControlParts control;
        // Adapt the video's bit rate and frame rate to the link; without, the video goes out at
        // the maxima whatever the link (for comparisons).
        bool adaptVideoRate = true;
    };

    static constexpr std::chrono::seconds answerTimeout{30};
    // Audio packets are dropped rather than queued beyond this many waiting bytes.
    static constexpr std::uint64_t maxAudioBufferedAmount = 63'999;
    static constexpr int maxVideoBitrate = 6'000'000;
    static constexpr int maxVideoFramerate = 60;
    // A change of the video's rate is logged at most this often (the latest one then).
    static constexpr std::chrono::seconds rateLogInterval{5};

    // Builds the connection, the capturer, the video sender, the codec preferences and both
    // channels, in that order. Nothing starts yet.
    static std::shared_ptr<PeerSession> create(Environment environment, Send send, EncodeOffer encodeOffer);

    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Told when the session ends on its own, with the end reason; set by the session slot.
    OnEnded onEnded;

    // Observers of the control channel's messages, for tests and diagnostics: on the main
    // queue in arrival order, text and binary interleaved as they came, just before the session
    // handles each; texts only when they decode as a command. Also after the session has ended.
    std::function<void(const std::string& text)> onControlText;
    std::function<void(const Bytes& data)> onControlBinary;

    // Called once, after onEnded has been set: capture first, then the offer; arms the
    // answer timeout.
    void start();
    // "answer" and "ice" are applied; "bye" and "viewerJoined" belong to the agent.
    void handle(const SignalMessage& message);
    // Idempotent teardown; sends no "bye" and does not call onEnded.
    void close();

    bool answered() const { return answered_; }
    bool ended() const { return ended_; }
    const std::vector<IceCandidate>& pendingCandidates() const { return pendingCandidates_; }
    const std::shared_ptr<SessionCapturer>& capturer() const { return capturer_; }
    const std::shared_ptr<DataChannel>& control() const { return control_; }
    const std::shared_ptr<DataChannel>& audioChannel() const { return audioChannel_; }

    // The control side (main queue only): commands, replies, cursor reports and swipes.
    SessionControl& controlSide() { return *controlSide_; }

    // The audio channel's send rule: only while open and at most maxAudioBufferedAmount bytes
    // wait in it; otherwise the packet is dropped. Any thread.
    static void sendAudioPacket(DataChannel* channel, const Bytes& packet);

    // H.264 entries first, then everything else, each group in the order given.
    static std::vector<RtpCodec> preferH264(const std::vector<RtpCodec>& codecs);

private:
    PeerSession(MainQueue& queue, Send send, EncodeOffer encodeOffer);
    void build(Environment& environment);
    void applyCodecPreference();
    void wireControl();
    void createOffer();
    void setLocalOffer(const std::string& sdp);
    void applyAnswer(const std::string& sdp);
    void addRemoteCandidate(const IceCandidate& candidate);
    void addToPeer(const IceCandidate& candidate);
    void iceStateChanged(IceConnectionState state);
    void videoStatsArrived(const VideoSenderStats& stats);
    void applyVideoRate(const RateController::Output& rate);
    void logVideoRate();
    void fail(const std::string& reason);

    MainQueue& queue_;
    // Lets the audio thread see that the session is gone without ever owning it.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    // In the order the session's parts are described; the control side holds the input,
    // apps, clipboard and dictation parts and the cursor and swipe state.
    Send send_;
    EncodeOffer encodeOffer_;
    std::shared_ptr<PeerConnection> peer_;
    std::shared_ptr<SessionCapturer> capturer_;
    std::shared_ptr<DataChannel> control_;
    std::shared_ptr<DataChannel> audioChannel_;
    std::shared_ptr<SessionAudioEncoder> audio_;
    std::unique_ptr<SessionControl> controlSide_;
    bool answered_ = false;
    bool ended_ = false;
    std::vector<IceCandidate> pendingCandidates_;

    // Rate control: the controller, what the sender and capturer were told, the last poll.
    bool adaptVideoRate_ = true;
    RateController rateController_{{.minBitrate = 300'000, .maxBitrate = maxVideoBitrate}};
    RateController::Output appliedRate_;
    RateController::Output loggedRate_;
    std::optional<MainQueue::MonoTime> rateLoggedAt_;
    struct StatsPoll {
        MainQueue::MonoTime at;
        std::uint64_t bytesSent = 0;
        std::uint64_t mediaPackets = 0;
        std::uint64_t resentPackets = 0;
    };
    std::optional<StatsPoll> lastStats_;
    // The controller judges once the viewer has said something: a report or a NACK.
    bool heardFromViewer_ = false;
    // The viewer asks for lost packets again (NACK): retransmissions measure the loss.
    bool nackSeen_ = false;
    std::optional<std::string> lastReportId_;
    std::optional<std::string> lastFeedbackId_;
    static constexpr std::size_t receivedFiguresKept = 5;
    std::deque<double> recentReceived_;
};

}  // namespace Kovra
