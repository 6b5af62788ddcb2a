#include "session/linux/GstPeerConnection.h"

#include "RemoteAgentCore/Log.h"
#include "session/FrameRateLimit.h"
#include "session/ReceiverReportWatch.h"
#include "session/SdpMsid.h"
#include "session/linux/GWeakBox.h"
#include "session/linux/GstDataChannel.h"
#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Kovra {

namespace {

// Payload type and RTP caps of the one video codec this sender produces.
constexpr int kVideoPayloadType = 96;
constexpr const char* kClosed = "the peer connection is closed";
constexpr const char* kH264RtpCaps = "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";

void initGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstElement* makeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw std::runtime_error(std::string("webrtc: GStreamer element missing: ") + factory);
    return element;
}

// A promise whose reply goes to `handler` on the thread that replies.
GstPromise* newPromise(std::function<void(GstPromise*)> handler) {
    using Handler = std::function<void(GstPromise*)>;
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& fn = *static_cast<Handler*>(data);
            if (fn) std::exchange(fn, nullptr)(promise);
        },
        new Handler(std::move(handler)), [](gpointer data) { delete static_cast<Handler*>(data); });
}

// nullopt for a successful reply, else the error's description.
std::optional<std::string> promiseError(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string("operation interrupted");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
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

// The stack wants "stun://host:port"; sessions speak "stun:host:port".
std::string stunServerOf(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        if (url.starts_with("stun://")) return url;
        if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    }
    return {};
}

// What the peer's latest receiver report about our stream said: the report block fields
// (highest sequence number received, last sender report and delay since it, jitter, losses)
// change with every report while media flows.
std::string reportBlockOf(const GstStructure* remoteInbound) {
    std::string text;
    guint ssrc = 0;
    if (gst_structure_get_uint(remoteInbound, "ssrc", &ssrc)) text = std::to_string(ssrc);
    GstStructure* source = nullptr;
    if (gst_structure_get(remoteInbound, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) && source) {
        gst_structure_foreach(
            source,
            [](GQuark field, const GValue* value, gpointer data) -> gboolean {
                const char* name = g_quark_to_string(field);
                if (!g_str_has_prefix(name, "rb-")) return TRUE;
                gchar* serialized = gst_value_serialize(value);
                static_cast<std::string*>(data)->append(" ").append(name).append("=").append(serialized ? serialized : "");
                g_free(serialized);
                return TRUE;
            },
            &text);
        gst_structure_free(source);
        return text;
    }
    for (const char* field : {"packets-lost", "fraction-lost", "round-trip-time"}) {
        if (const GValue* value = gst_structure_get_value(remoteInbound, field)) {
            gchar* serialized = gst_value_serialize(value);
            text.append(" ").append(field).append("=").append(serialized ? serialized : "");
            g_free(serialized);
        }
    }
    return text;
}

ReceiverReportWatch::Sample readStats(const GstStructure* stats) {
    struct Acc {
        ReceiverReportWatch::Sample sample;
        std::string reports;
    } acc;
    gst_structure_foreach(
        stats,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            auto& acc = *static_cast<Acc*>(data);
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* entry = gst_value_get_structure(value);
            if (gst_structure_has_name(entry, "outbound-rtp")) {
                guint64 sent = 0;
                if (gst_structure_get_uint64(entry, "packets-sent", &sent)) acc.sample.packetsSent += sent;
            } else if (gst_structure_has_name(entry, "remote-inbound-rtp")) {
                acc.reports.append(reportBlockOf(entry)).append(";");
            }
            return TRUE;
        },
        &acc);
    if (!acc.reports.empty()) acc.sample.reports = std::move(acc.reports);
    return acc.sample;
}

}  // namespace

struct GstPeerConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(MainQueue& queue, const PeerConnectionConfig& config, Options options)
        : queue(queue),
          config(config),
          options(options),
          watch(options.peerSilenceLimit),
          framesPerSecond(config.maxFramerate > 0 ? config.maxFramerate : 60),
          frameLimit(framesPerSecond) {}

    ~Impl() {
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

    void build();
    void maybeCreateOffer();
    void pushFrame(const VideoFrame& frame);
    void localCandidate(guint mline, const char* candidate);
    void nativeIceState();
    void deliverIceState(IceConnectionState state);
    void pollStats();
    void statsArrived(const ReceiverReportWatch::Sample& sample);
    void pipelineError(std::string text);
    void latencyChanged();
    void watchTransport();
    void transportStateChanged();

    MainQueue& queue;
    const PeerConnectionConfig config;
    const Options options;

    GstElement* pipeline = nullptr;
    GstElement* appsrc = nullptr;
    GstElement* encoder = nullptr;
    GstElement* webrtc = nullptr;
    GstPad* sinkPad = nullptr;
    GObject* transceiver = nullptr;
    std::vector<gulong> webrtcHandlers;
    gulong capsHandler = 0;
    GObject* dtlsTransport = nullptr;  // set once, on the connection thread, under `mutex`
    gulong dtlsHandler = 0;
    TaskHandle statsTimer;
    ReceiverReportWatch watch;  // main thread

    std::mutex mutex;  // guards the members up to the next blank line
    Events events;
    bool negotiationNeeded = false;
    bool sinkHasCaps = false;
    OfferCompletion pendingOffer;
    std::vector<std::string> localMids;
    std::optional<std::size_t> remoteMediaCount;
    std::optional<IceConnectionState> lastIceState;
    bool closed = false;
    bool peerGone = false;

    const int framesPerSecond;
    // Frames are pushed on the capture thread, and once more from the connection's thread when
    // the secure transport comes up: the members below are guarded by `pushMutex`.
    std::mutex pushMutex;
    std::shared_ptr<const I420Buffer> lastPicture;
    FrameRateLimit frameLimit;
    int capsWidth = 0;
    int capsHeight = 0;
    bool haveOffset = false;
    GstClockTimeDiff ptsOffset = 0;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
};

namespace {

class GstVideoSinkAdapter final : public VideoSink {
public:
    explicit GstVideoSinkAdapter(std::weak_ptr<GstPeerConnection::Impl> impl) : impl_(std::move(impl)) {}
    void deliver(const VideoFrame& frame) override {
        if (auto impl = impl_.lock()) impl->pushFrame(frame);
    }

private:
    std::weak_ptr<GstPeerConnection::Impl> impl_;
};

using Impl = GstPeerConnection::Impl;

void onNegotiationNeeded(GstElement*, gpointer data) {
    auto self = lockWeakBox<Impl>(data);
    if (!self) return;
    {
        std::lock_guard lock(self->mutex);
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
        std::lock_guard lock(self->mutex);
        self->sinkHasCaps = true;
    }
    self->maybeCreateOffer();
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (auto self = lockWeakBox<Impl>(data)) self->localCandidate(mline, candidate);
}

void onTransportState(GObject*, GParamSpec*, gpointer data) {
    if (auto self = lockWeakBox<Impl>(data)) self->transportStateChanged();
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

void Impl::build() {
    pipeline = gst_pipeline_new(nullptr);
    appsrc = makeElement("appsrc");
    encoder = makeElement("x264enc");
    GstElement* profile = makeElement("capsfilter");
    GstElement* payloader = makeElement("rtph264pay");
    webrtc = makeElement("webrtcbin");

    // A live source that never backs up: the newest frames win.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-buffers", guint64(2), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");

    const int bitrateKbps = config.maxBitrate > 0 ? config.maxBitrate / 1000 : 6000;
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    g_object_set(encoder, "bitrate", guint(bitrateKbps), "key-int-max", guint(120), "vbv-buf-capacity", guint(200),
                 "threads", guint(options.encoderThreads), nullptr);

    GstCaps* h264 = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
    g_object_set(profile, "caps", h264, nullptr);
    gst_caps_unref(h264);

    g_object_set(payloader, "config-interval", -1, "pt", guint(kVideoPayloadType), nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");

    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    const std::string stun = stunServerOf(config.iceServers);
    if (!stun.empty()) g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);

    gst_bin_add_many(GST_BIN(pipeline), appsrc, encoder, profile, payloader, webrtc, nullptr);
    if (!gst_element_link_many(appsrc, encoder, profile, payloader, nullptr))
        throw std::runtime_error("webrtc: cannot link the video branch");

    sinkPad = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* payloaderSrc = gst_element_get_static_pad(payloader, "src");
    const GstPadLinkReturn linked = gst_pad_link(payloaderSrc, sinkPad);
    gst_object_unref(payloaderSrc);
    if (linked != GST_PAD_LINK_OK) throw std::runtime_error("webrtc: cannot link the video sender");

    if (!config.videoStreamIds.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad), "msid"))
        g_object_set(sinkPad, "msid", config.videoStreamIds.front().c_str(), nullptr);
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    if (transceiver) g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);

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
        std::lock_guard lock(mutex);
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

void Impl::pushFrame(const VideoFrame& frame) {
    const auto& picture = frame.buffer;
    if (!picture || picture->width() < 2 || picture->height() < 2) return;
    std::lock_guard lock(pushMutex);
    if (!frameLimit.accept(frame.timestampNs)) return;
    lastPicture = picture;

    // 4:2:0 needs even sizes: an odd last column or row is left out.
    const int width = picture->width() & ~1;
    const int height = picture->height() & ~1;
    if (width != capsWidth || height != capsHeight) {
        // The nominal rate is the ceiling, not a promise: frames come when the screen changes.
        // A variable rate (0/1) would make x264 hold every picture until the next one arrives,
        // to learn its duration: a frame interval of delay while the screen moves, and on a
        // still screen the last change would wait for the repeat timer.
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                            "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                            framesPerSecond, 1,
                                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(appsrc, "caps", caps, nullptr);
        gst_caps_unref(caps);
        capsWidth = width;
        capsHeight = height;
    }

    // Running time now; frames keep their capture spacing but stay anchored to the clock.
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    if (now < base) return;
    const auto running = static_cast<GstClockTimeDiff>(now - base);
    GstClockTimeDiff pts = frame.timestampNs + ptsOffset;
    if (!haveOffset || pts > running + 50 * GST_MSECOND || pts < running - 200 * GST_MSECOND) {
        haveOffset = true;
        ptsOffset = running - frame.timestampNs;
        pts = running;
    }
    if (GST_CLOCK_TIME_IS_VALID(lastPts) && pts <= static_cast<GstClockTimeDiff>(lastPts))
        pts = static_cast<GstClockTimeDiff>(lastPts) + 1;
    lastPts = static_cast<GstClockTime>(pts);

    using Holder = std::shared_ptr<const I420Buffer>;
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(picture->data()), picture->size(), 0, picture->size(),
        new Holder(picture), [](gpointer holder) { delete static_cast<Holder*>(holder); });
    const gsize lumaSize = static_cast<gsize>(picture->strideY()) * static_cast<gsize>(picture->height());
    const gsize chromaSize = static_cast<gsize>(picture->strideUV()) * static_cast<gsize>((picture->height() + 1) / 2);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, lumaSize, lumaSize + chromaSize, 0};
    gint strides[GST_VIDEO_MAX_PLANES] = {picture->strideY(), picture->strideUV(), picture->strideUV(), 0};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, guint(width),
                                   guint(height), 3, offsets, strides);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

void Impl::localCandidate(guint mline, const char* candidate) {
    if (!candidate) return;
    std::string line = candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    IceCandidate ice{std::move(line), std::nullopt, static_cast<std::int32_t>(mline)};
    Events handlers;
    {
        std::lock_guard lock(mutex);
        if (mline < localMids.size() && !localMids[mline].empty()) ice.sdpMid = localMids[mline];
        handlers = events;
    }
    if (handlers.onIceCandidate) handlers.onIceCandidate(ice);
}

void Impl::nativeIceState() {
    int state = 0;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state < 0 || state > static_cast<int>(IceConnectionState::closed)) return;
    deliverIceState(static_cast<IceConnectionState>(state));
}

void Impl::deliverIceState(IceConnectionState state) {
    Events handlers;
    bool connectedFirst = false;
    {
        std::lock_guard lock(mutex);
        // After close only the one "closed" goes out; after a silent peer was declared gone
        // the stack's own opinion no longer matters.
        if (closed && state != IceConnectionState::closed) return;
        if (peerGone && state != IceConnectionState::failed && state != IceConnectionState::closed) return;
        if (lastIceState == state) return;
        // The stack may go from checking straight to completed; a connection is established
        // on the way there all the same.
        connectedFirst = state == IceConnectionState::completed && lastIceState != IceConnectionState::connected;
        lastIceState = state;
        handlers = events;
    }
    if (!handlers.onIceConnectionState) return;
    if (connectedFirst) handlers.onIceConnectionState(IceConnectionState::connected);
    handlers.onIceConnectionState(state);
}

void Impl::pollStats() {
    {
        std::lock_guard lock(mutex);
        if (closed || peerGone) return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    GstPromise* promise = newPromise([weak](GstPromise* promise) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
        const GstStructure* stats = gst_promise_get_reply(promise);
        if (!stats) return;
        auto sample = readStats(stats);
        auto self = weak.lock();
        if (!self) return;
        self->queue.post([weak, sample = std::move(sample)] {
            if (auto impl = weak.lock()) impl->statsArrived(sample);
        });
    });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void Impl::statsArrived(const ReceiverReportWatch::Sample& sample) {
    {
        std::lock_guard lock(mutex);
        if (closed || peerGone) return;
    }
    if (!watch.observe(queue.now(), sample)) return;
    statsTimer.cancel();
    log("webrtc: no receiver report from the peer while sending; peer gone");
    {
        std::lock_guard lock(mutex);
        peerGone = true;
    }
    deliverIceState(IceConnectionState::failed);
}

void Impl::latencyChanged() {
    std::weak_ptr<Impl> weak = weak_from_this();
    queue.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            if (self->closed) return;
        }
        gst_bin_recalculate_latency(GST_BIN(self->pipeline));
    });
}

void Impl::watchTransport() {
    if (!transceiver) return;
    GObject* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (!sender) return;
    GObject* transport = nullptr;
    g_object_get(sender, "transport", &transport, nullptr);
    g_object_unref(sender);
    if (!transport) return;
    {
        std::lock_guard lock(mutex);
        if (dtlsTransport || closed) {
            g_object_unref(transport);
            return;
        }
        dtlsTransport = transport;
        dtlsHandler = connectWeak(transport, "notify::state", G_CALLBACK(onTransportState), shared_from_this());
    }
    transportStateChanged();
}

void Impl::transportStateChanged() {
    int state = 0;
    g_object_get(dtlsTransport, "state", &state, nullptr);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
    // Pictures encoded before the secure transport was up were lost: start the viewer off with
    // a key frame now instead of waiting for it to ask.
    gst_element_send_event(encoder, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    // On a still screen the next picture is up to half a second away (the capturer's repeat):
    // send the last one again now, so the key frame goes out at once.
    std::shared_ptr<const I420Buffer> picture;
    {
        std::lock_guard lock(pushMutex);
        picture = lastPicture;
    }
    if (picture)
        pushFrame(VideoFrame{picture, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()});
}

void Impl::pipelineError(std::string text) {
    queue.post([text = std::move(text)] { log("webrtc: pipeline error: " + text); });
}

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
    std::lock_guard lock(impl_->mutex);
    impl_->events = std::move(events);
}

std::shared_ptr<VideoSink> GstPeerConnection::videoSink() {
    return std::make_shared<GstVideoSinkAdapter>(impl_);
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
        std::lock_guard lock(impl_->mutex);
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
        std::lock_guard lock(impl_->mutex);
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
                    std::lock_guard lock(impl->mutex);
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
        std::lock_guard lock(impl_->mutex);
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
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

void GstPeerConnection::close() {
    {
        std::lock_guard lock(impl_->mutex);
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
