#include "session/linux/GstPeerConnection.h"

#include "session/linux/GstDataChannel.h"
#include "session/linux/GstPeerConnectionImpl.h"
#include "session/linux/GstPromiseHandler.h"
#include "session/linux/GstWebRTCDecl.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <thread>
#include <utility>

namespace Kovra {

namespace {

constexpr const char* kClosed = "the peer connection is closed";
// RTP caps of the one video codec this sender produces.
constexpr const char* kH264RtpCaps = "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";

void initGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstSDPMessage* parseSdp(const std::string& text) {
    // An empty buffer makes the parser complain on stderr.
    if (text.empty()) return nullptr;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new(&message) != GST_SDP_OK) return nullptr;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        return nullptr;
    }
    return message;
}

std::vector<std::string> midsOf(const GstSDPMessage* message) {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
        mids.emplace_back(mid ? mid : "");
    }
    return mids;
}

}  // namespace

using Impl = GstPeerConnection::Impl;

void GstPeerConnection::warmUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every session brings new streaming threads, and each new thread would get a malloc
        // arena of its own that keeps what the encoder freed (tens of MB at 1080p; trimming
        // after the session does not give it back). Two arenas keep a long-lived agent's
        // memory flat from one session to the next at no measurable cost in CPU.
        mallopt(M_ARENA_MAX, 2);
        // A process that exits while the certificate is still being made must wait for it:
        // OpenSSL's own clean-up at exit would pull its state from under the thread (a crash
        // seen when the agent was stopped seconds after start). OpenSSL registers that clean-up
        // on its first initialisation, so it is initialised here first: the thread is then
        // joined (exit handlers run in reverse order) before OpenSSL cleans up. (Without an
        // option to load, the call returns before initialising anything.)
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        static std::thread maker([] {
            initGStreamer();
            // The DTLS elements make one certificate per process, when the first is created.
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
            // Load the plugins of the video branch and of what webrtcbin builds inside itself,
            // so that the first session does not wait for them.
            for (const char* factory :
                 {"appsrc", "x264enc", "capsfilter", "rtph264pay", "webrtcbin", "rtpbin", "nicesrc", "nicesink",
                  "dtlssrtpenc", "dtlssrtpdec", "srtpenc", "srtpdec", "sctpenc", "sctpdec", "rtpfunnel",
                  "rtprtxsend", "rtprtxreceive", "rtpstorage", "rtpulpfecenc", "rtpredenc"}) {
                if (GstElement* element = gst_element_factory_make(factory, nullptr)) gst_object_unref(element);
            }
        });
        static struct Joiner {
            ~Joiner() {
                if (maker.joinable()) maker.join();
            }
        } joiner;
    });
}

GstPeerConnection::GstPeerConnection(MainQueue& queue, const PeerConnectionConfig& config, Options options) {
    initGStreamer();
    impl_ = std::make_shared<Impl>(queue, config, options);
    impl_->build();
}

GstPeerConnection::~GstPeerConnection() {
    close();
}

void GstPeerConnection::setEvents(Events events) {
    MutexLock lock(impl_->mutex);
    impl_->events = std::move(events);
}

std::shared_ptr<VideoSink> GstPeerConnection::videoSink() {
    return impl_->makeVideoSink();
}

std::optional<std::vector<RtpCodec>> GstPeerConnection::videoSenderCodecs() {
    if (!impl_->transceiver) return std::nullopt;
    // The video branch is built around x264: H.264 is the one codec it can send.
    return std::vector<RtpCodec>{{"H264", kH264RtpCaps}};
}

void GstPeerConnection::setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) {
    if (!impl_->transceiver) return;
    GstCaps* preferences = gst_caps_new_empty();
    for (const RtpCodec& codec : codecs) {
        if (GstCaps* caps = gst_caps_from_string(codec.details.c_str())) gst_caps_append(preferences, caps);
    }
    g_object_set(impl_->transceiver, "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
}

void GstPeerConnection::setVideoRate(int bitrate, int maxFramerate) {
    if (isClosed()) return;
    impl_->setVideoRate(bitrate, maxFramerate);
}

std::shared_ptr<DataChannel> GstPeerConnection::createDataChannel(const std::string& label,
                                                                  const DataChannelInit& init) {
    GstStructure* settings = gst_structure_new("config", "ordered", G_TYPE_BOOLEAN, init.ordered, nullptr);
    if (init.maxRetransmits) gst_structure_set(settings, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    GObject* channel = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), settings, &channel);
    gst_structure_free(settings);
    if (!channel) return nullptr;
    auto wrapped = GstDataChannel::wrap(channel, label);
    g_object_unref(channel);
    return wrapped;
}

void GstPeerConnection::createOffer(OfferCompletion completion) {
    {
        MutexLock lock(impl_->mutex);
        if (impl_->closed) return completion(std::nullopt, std::string(kClosed));
        impl_->pendingOffer = std::move(completion);
    }
    impl_->maybeCreateOffer();
}

void GstPeerConnection::setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) {
    if (isClosed()) return completion(std::string(kClosed));
    GstSDPMessage* message = parseSdp(sdp);
    if (!message) return completion(std::string("malformed session description"));
    {
        // Local candidates name their section by index only; the mid comes from here.
        MutexLock lock(impl_->mutex);
        impl_->localMids = midsOf(message);
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = newPromise([completion](GstPromise* promise) { completion(promiseError(promise)); });
    g_signal_emit_by_name(impl_->webrtc, "set-local-description", description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
}

void GstPeerConnection::setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) {
    if (isClosed()) return completion(std::string(kClosed));
    GstSDPMessage* message = parseSdp(sdp);
    if (!message) return completion(std::string("malformed session description"));
    const std::size_t mediaCount = gst_sdp_message_medias_len(message);
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    std::weak_ptr<Impl> weak = impl_;
    GstPromise* promise = newPromise([weak, completion, mediaCount](GstPromise* promise) {
        auto error = promiseError(promise);
        if (!error) {
            if (auto impl = weak.lock()) {
                {
                    MutexLock lock(impl->mutex);
                    impl->remoteMediaCount = mediaCount;
                }
                impl->watchTransport();
            }
        }
        completion(std::move(error));
    });
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
}

void GstPeerConnection::addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) {
    // This stack version takes candidates without a completion; check what it would drop.
    const std::string& line = candidate.candidate;
    if (!line.empty() && !line.starts_with("candidate:") && !line.starts_with("a=candidate:"))
        return completion(std::string("malformed candidate"));
    if (candidate.sdpMLineIndex < 0) return completion(std::string("invalid m-line index"));
    {
        MutexLock lock(impl_->mutex);
        if (impl_->closed) return completion(std::string(kClosed));
        if (impl_->remoteMediaCount && static_cast<std::size_t>(candidate.sdpMLineIndex) >= *impl_->remoteMediaCount)
            return completion("unknown m-line index " + std::to_string(candidate.sdpMLineIndex));
    }
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex), line.c_str());
    completion(std::nullopt);
}

GstElement* GstPeerConnection::pipeline() const {
    return impl_->pipeline;
}

bool GstPeerConnection::isClosed() const {
    MutexLock lock(impl_->mutex);
    return impl_->closed;
}

void GstPeerConnection::close() {
    {
        MutexLock lock(impl_->mutex);
        if (impl_->closed) return;
        impl_->closed = true;
        impl_->pendingOffer = nullptr;
    }
    impl_->statsTimer.cancel();
    // Stops every streaming and connection thread before returning.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    impl_->deliverIceState(IceConnectionState::closed);
}

}  // namespace Kovra
