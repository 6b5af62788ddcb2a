#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "platform/MainQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// The phone's side of the WebRTC session on GStreamer's webrtcbin: answers the computer's
// offer, receives and decodes the H.264 screen, and uses the "control" and "audio" channels
// the computer opened. Every event is delivered on the main queue; none arrives after the
// object is gone.
//
// Latency of a decoded picture: the receiver's jitter buffer tags each RTP packet with the
// sender's NTP wall-clock time for its RTP time stamp, learned from the sender's RTCP sender
// reports; when the picture leaves the decoder, latency = this machine's wall clock minus that
// time. What the sender's NTP time stands for is the sender's choice: a GStreamer sender with
// its default rtcp-sync-send-time ties it to the moment the packet passed its RTP session
// (after encoding), so the figure covers sending, network, jitter buffer and decoding but not
// capture and encoding; with rtcp-sync-send-time off it is the capture time stamp and the
// figure is capture-to-decoded. Meaningful only when both ends share one
// clock (one machine, or NTP-synchronised hosts); unknown until the first sender report.
class ViewerPeer {
public:
    struct Options {
        // Gather candidates on 127.0.0.1 (the ICE library skips loopback otherwise).
        bool loopbackOnly = false;
        // "stun://host:port", or empty for none.
        std::string stunServer;
        // "turn://user:password@host:port?transport=udp|tcp" each (see IceServerUrls).
        std::vector<std::string> turnServers;
        // The receive jitter buffer, in milliseconds.
        unsigned jitterBufferMs = 50;
        // Write the decoded picture number `pngAfterFrames` (1 = the first) as PNG.
        std::string pngPath;
        int pngAfterFrames = 1;
        // Without decoding, received pictures are only depayloaded and counted (onFrame without
        // latency): for measuring the sending side alone.
        bool decode = true;
        // Sees every decoded picture's luma plane on the decoding thread, before anything is
        // posted to the main queue: for measurements that time the decoding itself.
        std::function<void(const std::uint8_t* luma, int stride, int width, int height)> pictureTap;
    };

    struct Events {
        std::function<void(std::string sdp)> onAnswer;
        std::function<void(std::uint32_t mline, std::string candidate)> onCandidate;
        // One decoded picture; the latency when it is known.
        std::function<void(int width, int height, std::optional<double> latencyMs)> onFrame;
        std::function<void(std::string label)> onChannelOpen;
        std::function<void(std::string text)> onControlText;
        std::function<void(Bytes message)> onAudioMessage;
        // Every message on every channel, for callers that watch all of them.
        std::function<void(std::string label, std::string text)> onChannelText;
        std::function<void(std::string label, Bytes data)> onChannelBinary;
        // The PNG was written, or could not be (the error).
        std::function<void(std::string path, std::optional<std::string> error)> onPngSaved;
        // Local candidates are all gathered; whether one of them is a relay.
        std::function<void(bool relay)> onGatheringComplete;
        // ICE connected over this pair, e.g. "local=relay/udp 10.0.0.2:50001 remote=host/udp
        // 10.0.0.1:40000" (candidate type and protocol, then address).
        std::function<void(std::string pair)> onSelectedPair;
        // ICE failed, the answer could not be made, or the pipeline stopped.
        std::function<void(std::string error)> onFailure;
    };

    // Throws std::runtime_error when a needed GStreamer element is missing or a TURN server is
    // refused.
    ViewerPeer(MainQueue& queue, Events events, Options options);
    ~ViewerPeer();
    ViewerPeer(const ViewerPeer&) = delete;
    ViewerPeer& operator=(const ViewerPeer&) = delete;

    // Applies the offer and creates the answer (reported through onAnswer).
    void takeOffer(const std::string& sdp);
    void addCandidate(std::uint32_t mline, const std::string& candidate);
    // False while the "control" channel is not open.
    bool sendControlText(const std::string& text);
    bool sendControlBinary(const Bytes& data);
    std::uint64_t controlBufferedAmount() const;
    // Keyframes received so far (periodic ones and those the receiver asked for).
    int keyframesReceived() const;
    // The H.264 decoder in use ("identity" without decoding); empty before the video arrives.
    std::string decoderName() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Kovra
