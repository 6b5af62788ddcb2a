#include "RemoteAgentCore/Log.h"
#include "session/IceServerUrls.h"
#include "session/SdpMsid.h"
#include "session/linux/GWeakBox.h"
#include "session/linux/GstPeerConnectionImpl.h"
#include "session/linux/GstPromiseHandler.h"
#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

// The pipeline (appsrc → x264 → RTP payloader → webrtcbin), its signals and bus, and offers.

namespace Kovra {

namespace {

// Payload type of the one video codec this sender produces.
constexpr int kVideoPayloadType = 96;
// The encoder's rate buffer, in milliseconds of the target rate: short, for low delay.
constexpr int kVbvMilliseconds = 200;
// Key frames are the link's biggest bursts; viewers that lose one ask for another (and get it
// within a frame), so the periodic one is rare.
constexpr int kKeyFrameIntervalSeconds = 5;
// Transport-wide sequence numbers on the video packets: a peer that knows them answers with
// per-packet arrival times, from which the stack works out the rate that got through.
constexpr const char* kTransportWideCcExtension =
    "extmap-1=http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

GstElement* makeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw std::runtime_error(std::string("webrtc: GStreamer element missing: ") + factory);
    return element;
}


using Impl = GstPeerConnection::Impl;

void onNegotiationNeeded(GstElement*, gpointer data) {
    auto self = lockWeakBox<Impl>(data);
    if (!self) return;
    {
        MutexLock lock(self->mutex);
        self->negotiationNeeded = true;
    }
    self->maybeCreateOffer();
}

void onSinkCaps(GObject* pad, GParamSpec*, gpointer data) {
    auto self = lockWeakBox<Impl>(data);
    if (!self) return;
    GstCaps* caps = gst_pad_get_current_caps(GST_PAD(pad));
    if (!caps) return;
    gst_caps_unref(caps);
    {
        MutexLock lock(self->mutex);
        self->sinkHasCaps = true;
    }
    self->maybeCreateOffer();
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (auto self = lockWeakBox<Impl>(data)) self->localCandidate(mline, candidate);
}

void onIceConnectionState(GObject*, GParamSpec*, gpointer data) {
    if (auto self = lockWeakBox<Impl>(data)) self->nativeIceState();
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    // Nobody pops this bus: every message is dropped here, after errors have been logged and
    // latency changes applied.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
        if (auto self = lockWeakBox<Impl>(data)) self->latencyChanged();
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (auto self = lockWeakBox<Impl>(data)) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::string text = error && error->message ? error->message : "unknown error";
            g_clear_error(&error);
            gchar* source = gst_object_get_path_string(GST_MESSAGE_SRC(message));
            text = std::string(source ? source : "?") + ": " + text;
            g_free(source);
            self->pipelineError(std::move(text));
        }
    }
    // A sync handler that drops a message owns it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace

Impl::Impl(MainQueue& queue, const PeerConnectionConfig& config, Options options)
    : queue(queue),
      config(config),
      options(options),
      watch(options.peerSilenceLimit),
      framesPerSecond(config.maxFramerate > 0 ? config.maxFramerate : 60),
      frameLimit(framesPerSecond) {}

Impl::~Impl() {
    if (webrtc) {
        for (gulong id : webrtcHandlers) g_signal_handler_disconnect(webrtc, id);
    }
    if (sinkPad) {
        if (capsHandler) g_signal_handler_disconnect(sinkPad, capsHandler);
        gst_object_unref(sinkPad);
    }
    if (transceiver) g_object_unref(transceiver);
    if (dtlsTransport) {
        if (dtlsHandler) g_signal_handler_disconnect(dtlsTransport, dtlsHandler);
        g_object_unref(dtlsTransport);
    }
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    // Sessions come and go in one long-lived process: hand freed pipeline memory back.
    malloc_trim(0);
}

void Impl::build() {
    pipeline = gst_pipeline_new(nullptr);
    appsrc = makeElement("appsrc");
    encoder = makeElement("x264enc");
    GstElement* profile = makeElement("capsfilter");
    GstElement* payloader = makeElement("rtph264pay");
    GstElement* extensions = makeElement("capsfilter");
    webrtc = makeElement("webrtcbin");

    // A live source that never backs up: the newest frames win.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-buffers", guint64(2), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");

    const int bitrateKbps = config.maxBitrate > 0 ? config.maxBitrate / 1000 : 6000;
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    // The rate buffer must be on from the start: only then do rate changes apply while playing.
    g_object_set(encoder, "bitrate", guint(bitrateKbps), "key-int-max",
                 guint(kKeyFrameIntervalSeconds * framesPerSecond), "vbv-buf-capacity", guint(kVbvMilliseconds),
                 "threads", guint(options.encoderThreads), nullptr);

    GstCaps* h264 = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
    g_object_set(profile, "caps", h264, nullptr);
    gst_caps_unref(h264);

    g_object_set(payloader, "config-interval", -1, "pt", guint(kVideoPayloadType), nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    // The payloader's caps are what the offer's header extensions are made from.
    GstCaps* rtp = gst_caps_from_string((std::string("application/x-rtp,") + kTransportWideCcExtension).c_str());
    g_object_set(extensions, "caps", rtp, nullptr);
    gst_caps_unref(rtp);

    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    // Sender reports map RTP time to the capture time rather than the moment a packet left, so a
    // receiver's capture-to-display figure includes encoding (set before any session exists).
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
        g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
        gst_object_unref(rtpbin);
    }
    const IceServerUrls ice = IceServerUrls::from(config.iceServers);
    for (const std::string& skipped : ice.skipped) log("webrtc: ICE server left out: " + skipped);
    if (!ice.stunServer.empty()) g_object_set(webrtc, "stun-server", ice.stunServer.c_str(), nullptr);
    for (const std::string& turn : ice.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) log("webrtc: a TURN server was refused");
    }

    gst_bin_add_many(GST_BIN(pipeline), appsrc, encoder, profile, payloader, extensions, webrtc, nullptr);
    if (!gst_element_link_many(appsrc, encoder, profile, payloader, extensions, nullptr))
        throw std::runtime_error("webrtc: cannot link the video branch");

    sinkPad = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* rtpOut = gst_element_get_static_pad(extensions, "src");
    const GstPadLinkReturn linked = gst_pad_link(rtpOut, sinkPad);
    gst_object_unref(rtpOut);
    if (linked != GST_PAD_LINK_OK) throw std::runtime_error("webrtc: cannot link the video sender");

    if (!config.videoStreamIds.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad), "msid"))
        g_object_set(sinkPad, "msid", config.videoStreamIds.front().c_str(), nullptr);
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    // Retransmission keeps "nack" in the offer and adds an RTX payload: a lost packet is sent
    // again instead of costing a key frame.
    if (transceiver)
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);

    auto self = shared_from_this();
    webrtcHandlers = {
        connectWeak(webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), self),
        connectWeak(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), self),
        connectWeak(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), self),
    };
    capsHandler = connectWeak(sinkPad, "notify::caps", G_CALLBACK(onSinkCaps), self);

    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, newWeakBox(self), freeWeakBox<Impl>);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("webrtc: pipeline refused to start");

    if (options.loopbackOnly) restrictIceToLoopback(webrtc);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("webrtc: pipeline refused to start");

    std::weak_ptr<Impl> weak = self;
    statsTimer = queue.repeating(options.statsInterval, [weak] {
        if (auto impl = weak.lock()) impl->pollStats();
    });
}

void Impl::maybeCreateOffer() {
    OfferCompletion completion;
    {
        MutexLock lock(mutex);
        // Without caps on the sender the offer would lack its ssrc and msid lines.
        if (closed || !negotiationNeeded || !sinkHasCaps || !pendingOffer) return;
        completion = std::exchange(pendingOffer, nullptr);
    }
    const std::string stream = config.videoStreamIds.empty() ? std::string() : config.videoStreamIds.front();
    const std::string track = config.videoTrackId;
    GstPromise* promise = newPromise([completion, stream, track](GstPromise* promise) {
        if (auto error = promiseError(promise)) return completion(std::nullopt, error);
        const GstStructure* reply = gst_promise_get_reply(promise);
        const GValue* value = reply ? gst_structure_get_value(reply, "offer") : nullptr;
        const auto* offer =
            value ? static_cast<const GstWebRTCSessionDescription*>(g_value_get_boxed(value)) : nullptr;
        if (!offer || !offer->sdp) return completion(std::nullopt, std::nullopt);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string sdp = text ? text : "";
        g_free(text);
        // The stack names the track after its transceiver; announce ours instead.
        if (!stream.empty() && !track.empty()) sdp = setVideoMsid(sdp, stream, track);
        completion(std::move(sdp), std::nullopt);
    });
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
}

void Impl::setVideoRate(int bitrate, int maxFramerate) {
    const int ceiling = config.maxBitrate > 0 ? config.maxBitrate : bitrate;
    bitrate = std::clamp(bitrate, 1'000, std::max(1'000, ceiling));
    maxFramerate = std::clamp(maxFramerate, 1, framesPerSecond);
    {
        MutexLock lock(pushMutex);
        frameLimit.setMaxFramesPerSecond(maxFramerate);
    }
    // The encoder spends its budget per frame of the caps' nominal rate: with fewer frames
    // actually sent it would fall short of the target by that ratio, so the figures it gets
    // are scaled up (and its buffer, counted in nominal time, down) by the same ratio.
    const double stretch = double(framesPerSecond) / maxFramerate;
    const auto kbps = guint(std::lround(bitrate / 1000.0 * stretch));
    const auto vbv = guint(std::max(1L, std::lround(kVbvMilliseconds / stretch)));
    g_object_set(encoder, "bitrate", kbps, "vbv-buf-capacity", vbv, nullptr);
}

void Impl::latencyChanged() {
    std::weak_ptr<Impl> weak = weak_from_this();
    queue.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock lock(self->mutex);
            if (self->closed) return;
        }
        gst_bin_recalculate_latency(GST_BIN(self->pipeline));
    });
}

void Impl::pipelineError(std::string text) {
    queue.post([text = std::move(text)] { log("webrtc: pipeline error: " + text); });
}

}  // namespace Kovra
