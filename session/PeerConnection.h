#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/IceServer.h"
#include "media/VideoFrame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovra {

// ICE connection states, numbered as they are logged.
enum class IceConnectionState : int {
    new_ = 0,
    checking = 1,
    connected = 2,
    completed = 3,
    failed = 4,
    disconnected = 5,
    closed = 6,
};

// Data-channel ready states, numbered as they are logged.
enum class DataChannelState : int {
    connecting = 0,
    open = 1,
    closing = 2,
    closed = 3,
};

enum class SdpType { offer, answer };

struct IceCandidate {
    std::string candidate;              // the "candidate:…" line
    std::optional<std::string> sdpMid;  // absent when the peer gave none
    std::int32_t sdpMLineIndex = 0;
    bool operator==(const IceCandidate&) const = default;
};

// Called once; nullopt means success, otherwise the error's description.
using PeerCompletion = std::function<void(std::optional<std::string> error)>;

// One data channel. State, text and binary events arrive on the backend's own threads.
// readyState, bufferedAmount and the send operations may be called from any thread.
class DataChannel {
public:
    struct Events {
        std::function<void(DataChannelState)> onStateChange;
        std::function<void(std::string text)> onText;
        std::function<void(Bytes data)> onBinary;
    };

    virtual ~DataChannel() = default;

    // Set once, right after creation and before negotiation starts.
    virtual void setEvents(Events events) = 0;

    virtual std::string label() const = 0;
    virtual DataChannelState readyState() const = 0;
    virtual std::uint64_t bufferedAmount() const = 0;

    // A message for a channel that is not open is dropped.
    virtual void sendText(std::string_view text) = 0;
    virtual void sendBinary(const Bytes& data) = 0;
    virtual void close() = 0;
};

struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;  // unset: fully reliable
};

// A codec the video sender can produce. `name` is the RTP encoding name ("H264", "VP8", "rtx",
// …); `details` is the backend's own description of the entry and only travels back to it.
struct RtpCodec {
    std::string name;
    std::string details;
    bool operator==(const RtpCodec&) const = default;
};

// What the stack's statistics say about the video sender; polled about once a second.
struct VideoSenderStats {
    // RTP bytes of the video sent so far, retransmissions included.
    std::uint64_t bytesSent = 0;
    // RTP packets sent so far on the media stream, and again on the retransmission stream
    // because the receiver asked (NACK): the sender's own view of the loss, fresh on every poll.
    std::uint64_t mediaPacketsSent = 0;
    std::uint64_t resentPackets = 0;
    // The receiver's latest report about the media stream (not about its retransmissions).
    struct ReceiverReport {
        // Differs from one report to the next: how a new report is told from the last one.
        std::string id;
        double fractionLost = 0;  // 0…1, over the report's interval
        std::optional<double> roundTripSeconds;
        bool operator==(const ReceiverReport&) const = default;
    };
    std::optional<ReceiverReport> report;
    // The receiver's latest transport-wide feedback, where it sends any: what reached it.
    struct Feedback {
        // Differs from one feedback to the next: how a new one is told from the last one.
        std::string id;
        double receivedBitrate = 0;  // bits per second, over the feedback's window
        bool operator==(const Feedback&) const = default;
    };
    std::optional<Feedback> feedback;
    bool operator==(const VideoSenderStats&) const = default;
};

// What a session asks of its connection, fixed at creation.
struct PeerConnectionConfig {
    // STUN and TURN servers, with TURN credentials.
    std::vector<IceServer> iceServers;
    // Keep gathering candidates as networks change (where the stack can).
    bool gatherContinually = true;
    // The one video sender.
    std::string videoTrackId;
    std::vector<std::string> videoStreamIds;
    int maxBitrate = 0;    // bits per second
    int maxFramerate = 0;  // frames per second
    bool maintainResolution = true;  // under congestion lower the frame rate, never the size
    bool screencast = true;          // content is a screen, not a camera
};

// The WebRTC peer connection of one session, configured once at construction (one video
// sender fed through videoSink(), offerer role). Completions and events arrive on the
// backend's own threads; callers hop to their main loop before touching state. Everything
// else is called on the main thread.
class PeerConnection {
public:
    struct Events {
        std::function<void(const IceCandidate&)> onIceCandidate;
        std::function<void(IceConnectionState)> onIceConnectionState;
        // About once a second while the connection is open.
        std::function<void(const VideoSenderStats&)> onVideoStats;
    };
    // Either an SDP text or, when none was produced, an optional error description.
    using OfferCompletion = std::function<void(std::optional<std::string> sdp, std::optional<std::string> error)>;

    virtual ~PeerConnection() = default;

    // Set once, right after creation.
    virtual void setEvents(Events events) = 0;

    // Where captured frames go (I420, monotonic time stamps); called on the capture thread.
    virtual std::shared_ptr<VideoSink> videoSink() = 0;

    // The codecs the video sender can use, in the stack's order; nullopt when the connection
    // has no video transceiver.
    virtual std::optional<std::vector<RtpCodec>> videoSenderCodecs() = 0;
    // Orders the video transceiver's codecs (entries come from videoSenderCodecs()).
    virtual void setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) = 0;

    // The video encoder's target (bits per second, at the frame rate actually sent) and the
    // most pictures per second the sender passes on; within the configured maxima.
    virtual void setVideoRate(int bitrate, int maxFramerate) = 0;

    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) = 0;

    virtual void createOffer(OfferCompletion completion) = 0;
    virtual void setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) = 0;
    virtual void setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) = 0;
    virtual void addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) = 0;

    // Stops media and channels and reports the ICE state "closed" once. Idempotent.
    virtual void close() = 0;
};

}  // namespace Kovra
