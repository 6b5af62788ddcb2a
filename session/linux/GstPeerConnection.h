#pragma once

#include "platform/MainQueue.h"
#include "session/PeerConnection.h"

#include <chrono>
#include <memory>
#include <string>

typedef struct _GstElement GstElement;

namespace Kovra {

// The peer connection on GStreamer's webrtcbin: one H.264 video sender fed with I420 frames
// (x264, constrained baseline, at most the configured bit and frame rates, never scaled down),
// data channels, offer/answer and trickle ICE over one bundled transport, retransmission of
// lost video packets. A peer that stops
// sending RTCP receiver reports for `peerSilenceLimit` while video goes out is reported as
// ICE state "failed"; the stack itself never notices a vanished peer. This stack version
// gathers candidates once (no continual gathering) and has no congestion control of its own:
// the session sets the encoder's rate from the statistics (onVideoStats).
class GstPeerConnection final : public PeerConnection {
public:
    struct Options {
        // Gather candidates on 127.0.0.1 only (the ICE library skips loopback otherwise); for
        // tests and single-machine setups.
        bool loopbackOnly = false;
        // x264 worker threads; 0 lets x264 choose.
        int encoderThreads = 1;
        std::chrono::nanoseconds peerSilenceLimit = std::chrono::seconds(30);
        std::chrono::nanoseconds statsInterval = std::chrono::seconds(1);
    };

    // Makes the process's DTLS certificate on a background thread (about a second of CPU), so
    // that the first viewer does not wait for it; later connections reuse it. Also limits the
    // process to two malloc arenas, so that memory stays flat over many sessions. Call once at
    // start-up, before sessions; calling it again does nothing.
    static void warmUp();

    // Main thread. Builds and starts the pipeline; initialises GStreamer on first use. Throws
    // std::runtime_error when a needed GStreamer element is missing. Of the ICE servers the
    // first "stun:" URL and every "turn:" URL with credentials are used (see IceServerUrls).
    GstPeerConnection(MainQueue& queue, const PeerConnectionConfig& config, Options options);
    ~GstPeerConnection() override;
    GstPeerConnection(const GstPeerConnection&) = delete;
    GstPeerConnection& operator=(const GstPeerConnection&) = delete;

    void setEvents(Events events) override;
    std::shared_ptr<VideoSink> videoSink() override;
    std::optional<std::vector<RtpCodec>> videoSenderCodecs() override;
    void setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) override;
    // The encoder's bit rate is scaled by the configured frame rate over `maxFramerate`.
    void setVideoRate(int bitrate, int maxFramerate) override;
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override;
    void createOffer(OfferCompletion completion) override;
    void setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override;
    void setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) override;
    void addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) override;
    // After close every operation fails at once with "the peer connection is closed".
    void close() override;

    // The GStreamer pipeline (the connection keeps it), for probes in benchmarks and
    // diagnostics only: nothing here expects it to be changed.
    GstElement* pipeline() const;

    struct Impl;

private:
    bool isClosed() const;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Kovra
