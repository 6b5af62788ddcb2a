/*
 * Runs a receive-only WebRTC peer on GStreamer's webrtcbin for the viewer. It takes the computer's
 * SDP offer, answers it, trades ICE candidates, then parses (and when asked, decodes) the incoming
 * H.264 and relays data-channel traffic. Impl holds the pipeline and the state shared between
 * GStreamer's threads and the main queue, and every event goes through deliver, which posts to the
 * MainQueue and is skipped once the Impl is gone. The constructor builds and starts the pipeline;
 * takeOffer and addCandidate then drive negotiation, while video pads and data channels are wired
 * up as webrtcbin reports them. Per-frame latency compares the sender's NTP time, taken from
 * reference-timestamp metas, with the local wall clock.
 */
#include "tools/viewer/ViewerPeer.h"

#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"
#include "tools/viewer/FrameImage.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <set>
#include <stdexcept>
#include <utility>

namespace Kovra {

namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr std::int64_t ntpToUnixSeconds = 2208988800LL;

// GLib hands the label back as a new string, which is copied and freed here; a channel without a
// label maps to the empty string, so it can still key the channel map.
std::string labelOf(GObject* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string text = label ? label : "";
    g_free(label);
    return text;
}

// Whether the element was made by the factory of this name.
bool madeBy(GstElement* element, std::string_view factoryName) {
    // Elements that have no factory count as no match rather than being dereferenced.
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) == factoryName;
}

// Looks the name up in the class's property table, so optional properties are only set where the
// running element actually has them.
bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// The member of `stats` named `id` when it is a structure.
const GstStructure* statsEntry(const GstStructure* stats, const char* id) {
    // A null id, as when a pair entry lacks a candidate id, yields null, and so does an entry that
    // is not a structure; this lets callers chain lookups without checking each step.
    const GValue* value = id ? gst_structure_get_value(stats, id) : nullptr;
    return value && GST_VALUE_HOLDS_STRUCTURE(value) ? gst_value_get_structure(value) : nullptr;
}

// "relay/udp 10.0.0.2:50001" for a candidate's stats.
std::string describeCandidate(const GstStructure* candidate) {
    if (!candidate) return "?";
    const char* type = gst_structure_get_string(candidate, "candidate-type");
    const char* protocol = gst_structure_get_string(candidate, "protocol");
    const char* address = gst_structure_get_string(candidate, "address");
    guint port = 0;
    gst_structure_get_uint(candidate, "port", &port);
    return std::string(type ? type : "?") + "/" + (protocol ? protocol : "?") + " " + (address ? address : "?") + ":" +
           std::to_string(port);
}

// The selected candidate pair in a get-stats reply, described; empty when ICE has none yet.
std::string selectedPair(const GstStructure* stats) {
    // Walks the reply's entries until one names "selected-candidate-pair-id". Returning TRUE skips
    // non-structures and entries without the field, and FALSE stops the walk at the first hit.
    std::string pairId;
    gst_structure_foreach(
        stats,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const char* id = gst_structure_get_string(gst_value_get_structure(value), "selected-candidate-pair-id");
            if (!id) return TRUE;
            *static_cast<std::string*>(data) = id;
            return FALSE;
        },
        &pairId);
    // The pair id names another entry in the same reply, and that entry's local and remote ids
    // name further entries; any that cannot be found print as "?".
    const GstStructure* pair = pairId.empty() ? nullptr : statsEntry(stats, pairId.c_str());
    if (!pair) return {};
    return "local=" + describeCandidate(statsEntry(stats, gst_structure_get_string(pair, "local-candidate-id"))) +
           " remote=" + describeCandidate(statsEntry(stats, gst_structure_get_string(pair, "remote-candidate-id")));
}

}  // namespace

// Shared state of one peer. It is owned through a shared_ptr so that queued deliveries and stats
// requests can hold weak references and do nothing once the ViewerPeer has released it.
struct ViewerPeer::Impl : std::enable_shared_from_this<ViewerPeer::Impl> {
    Impl(MainQueue& queue, Events events, Options options)
        : queue(queue), events(std::move(events)), options(std::move(options)) {}

    MainQueue& queue;
    Events events;
    const Options options;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    // Caps that select the NTP reference-timestamp meta on buffers; released by the destructor, or
    // by the constructor when build throws.
    GstCaps* ntpCaps = nullptr;

    // Guards the channel maps, the NTP queue, the frame count, the decoder name and the flags
    // below, which webrtcbin's threads, the streaming thread and the main queue all touch.
    mutable std::mutex mutex;
    // One channel per label, each holding an extra reference that the destructor drops; a later
    // channel with the same label is ignored.
    std::map<std::string, GObject*> channels;
    std::set<std::string> openedChannels;
    // (presentation time, sender NTP time) of the latest RTP packets, for the decoded pictures.
    std::deque<std::pair<GstClockTime, std::uint64_t>> ntpByPts;
    int decodedFrames = 0;
    // Atomic because the parse pad probe bumps it on the streaming thread without taking the
    // mutex.
    std::atomic<int> keyframes{0};
    std::string decoderInUse;
    // Lets only the first failure reach onFailure.
    bool failed = false;
    // Set when a gathered local candidate is of type relay, and reported once gathering completes.
    bool relayGathered = false;
    // Ensures onGatheringComplete fires at most once.
    bool gatheringReported = false;
    // Ensures the selected pair is only looked up on the first connected state, not again on
    // completed.
    bool connected = false;

    // Runs `fn` with the events on the main queue unless the peer has gone meanwhile.
    template <typename Fn>
    void deliver(Fn fn) {
        // Events is passed by reference, so fn acts on the Impl's own handlers on the main queue's
        // thread; the locked pointer keeps the Impl alive while fn runs.
        std::weak_ptr<Impl> weak = weak_from_this();
        queue.post([weak, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(self->events);
        });
    }

    // The first failure wins: a later one, such as an ICE failure after a pipeline error, is
    // dropped. The lock is released before the post.
    void fail(std::string error) {
        {
            std::lock_guard lock(mutex);
            if (failed) return;
            failed = true;
        }
        deliver([error](Events& e) {
            if (e.onFailure) e.onFailure(error);
        });
    }

    void build();
    void padAdded(GstPad* pad);
    void dataChannel(GObject* channel);
    void channelOpened(GObject* channel);
    void rtpBuffer(GstBuffer* buffer);
    void decoded(GstSample* sample);
    void answerCreated(GstPromise* promise);
    void iceConnectionState(int state);
    void gatheringState(int state);
    void askSelectedPair(int attemptsLeft);
};

void ViewerPeer::Impl::build() {
    gst_init(nullptr, nullptr);
    ntpCaps = gst_caps_new_empty_simple("timestamp/x-ntp");
    pipeline = gst_pipeline_new("viewer");
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // Exceptions thrown from build are caught by the constructor, which tears down what was made
    // before it rethrows.
    if (!webrtc) throw std::runtime_error("the GStreamer element webrtcbin is missing");
    // max-bundle puts video and data on a single transport, so one ICE pair carries everything.
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (!options.stunServer.empty()) g_object_set(webrtc, "stun-server", options.stunServer.c_str(), nullptr);
    // A single rejected TURN URI aborts construction rather than letting the peer run without that
    // relay.
    for (const std::string& turn : options.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) throw std::runtime_error("webrtcbin refused a TURN server");
    }
    // Sets the jitter buffer's latency in milliseconds, but only where webrtcbin exposes the
    // property.
    if (hasProperty(webrtc, "latency")) g_object_set(webrtc, "latency", guint(options.jitterBufferMs), nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);

    // The jitter buffers inside webrtcbin's rtpbin tag packets with the sender's NTP time.
    GstIterator* children = gst_bin_iterate_recurse(GST_BIN(webrtc));
    // The value is reset after each item so the next step writes into an empty GValue, and unset
    // after the loop; a resync or error result simply ends the walk.
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        // Only rtpbin elements already inside webrtcbin at this point are reached by this walk.
        if (madeBy(element, "rtpbin") &&
            hasProperty(element, "add-reference-timestamp-meta"))
            g_object_set(element, "add-reference-timestamp-meta", TRUE, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);

    // A sync handler runs on whatever thread posts the message, which is why fail takes the mutex.
    // Every message is dropped here, so nothing piles up on the bus, and errors are the only type
    // acted on.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                static_cast<Impl*>(data)->fail(std::string("pipeline error: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
            }
            // Returning GST_BUS_DROP leaves the message with the handler, so it has to be unreffed
            // here.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    // The handler stays installed after this reference is dropped, because the pipeline keeps its
    // own bus.
    gst_object_unref(bus);

    // Receiver reports about once a second, as browsers send them (GStreamer's default is every
    // 5 s): the sender's rate control acts on them.
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                         // The interval is given in nanoseconds: GST_SECOND is 1 000 000 000, i.e.
                         // one report a second.
                         if (madeBy(element, "rtpsession") && hasProperty(element, "rtcp-min-interval"))
                             g_object_set(element, "rtcp-min-interval", guint64(GST_SECOND), nullptr);
                     }),
                     nullptr);
    // A phone asks for lost packets again (NACK) rather than for a new keyframe: without it
    // webrtcbin drops "nack" from the answer.
    g_signal_connect(webrtc, "on-new-transceiver", G_CALLBACK(+[](GstElement*, GObject* transceiver, gpointer) {
                         // Applies to every transceiver webrtcbin creates, including the one added
                         // below.
                         g_object_set(transceiver, "do-nack", TRUE, nullptr);
                     }),
                     nullptr);
    // Fires on a webrtcbin thread for each stream webrtcbin exposes; padAdded builds that stream's
    // receive chain.
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                         static_cast<Impl*>(self)->padAdded(pad);
                     }),
                     this);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* channel, gpointer self) {
                         static_cast<Impl*>(self)->dataChannel(channel);
                     }),
                     this);
    g_signal_connect(webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
                         // A null candidate is skipped rather than forwarded.
                         if (!candidate) return;
                         std::string text = candidate;
                         auto* impl = static_cast<Impl*>(self);
                         // Relay candidates are recognised by the " typ relay" token in their SDP
                         // line.
                         if (text.find(" typ relay") != std::string::npos) {
                             std::lock_guard lock(impl->mutex);
                             impl->relayGathered = true;
                         }
                         // The text is copied into the closure because the gchar* only lives for
                         // the duration of the signal.
                         impl->deliver([mline, text](Events& e) {
                             if (e.onCandidate) e.onCandidate(mline, text);
                         });
                     }),
                     this);
    // The state is read back as a plain int; this runs on a webrtcbin thread, so
    // iceConnectionState guards its flag with the mutex.
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer self) {
                         int state = 0;
                         g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                         static_cast<Impl*>(self)->iceConnectionState(state);
                     }),
                     this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer self) {
                         int state = 0;
                         g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                         static_cast<Impl*>(self)->gatheringState(state);
                     }),
                     this);

    // The phone only receives, and only H.264.
    GstCaps* h264 =
        gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000");
    // The returned reference is dropped at once; webrtcbin keeps the transceiver itself.
    GObject* transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, h264, &transceiver);
    gst_caps_unref(h264);
    if (transceiver) g_object_unref(transceiver);

    // The loopback restriction is applied between READY and PLAYING, well before takeOffer sets a
    // description that would start gathering.
    gst_element_set_state(pipeline, GST_STATE_READY);
    if (options.loopbackOnly) restrictIceToLoopback(webrtc);
    // A pipeline that cannot reach PLAYING throws, and the constructor cleans up.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("the receive pipeline does not start");
}

void ViewerPeer::Impl::iceConnectionState(int state) {
    // FAILED ends the session. Every state other than CONNECTED or COMPLETED is ignored.
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        fail("ice_failed");
        return;
    }
    if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && state != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
        return;
    {
        std::lock_guard lock(mutex);
        if (connected) return;
        connected = true;
    }
    // Asked from the main thread, away from webrtcbin's own.
    std::weak_ptr<Impl> weak = weak_from_this();
    queue.post([weak] {
        // With 10 retries 200 ms apart, the pair is asked up to 11 times, over about two seconds.
        if (auto self = weak.lock()) self->askSelectedPair(10);
    });
}

void ViewerPeer::Impl::gatheringState(int state) {
    // Compared as the raw value of the gathering-state enum; only the complete state is reported.
    constexpr int complete = 2;
    if (state != complete) return;
    bool relay = false;
    {
        std::lock_guard lock(mutex);
        if (gatheringReported) return;
        gatheringReported = true;
        // Read under the same lock that the candidate handler uses to set it.
        relay = relayGathered;
    }
    deliver([relay](Events& e) {
        if (e.onGatheringComplete) e.onGatheringComplete(relay);
    });
}

// The ICE agent may name its pair a moment after it reports the connection: asked again a few
// times, 200 ms apart.
void ViewerPeer::Impl::askSelectedPair(int attemptsLeft) {
    // Travels with the promise and is deleted by its destroy callback when webrtcbin frees the
    // promise.
    struct Request {
        std::weak_ptr<Impl> impl;
        int attemptsLeft;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            const auto* request = static_cast<Request*>(data);
            // Once the peer is gone, the reply is dropped and no retry is scheduled.
            auto self = request->impl.lock();
            if (!self) return;
            const GstStructure* reply = gst_promise_get_reply(promise);
            // With no reply or no selected pair yet, a retry follows while attempts remain. After
            // the last one nothing is reported, so onSelectedPair never fires.
            std::string pair = reply ? selectedPair(reply) : std::string();
            if (!pair.empty()) {
                self->deliver([pair](Events& e) {
                    if (e.onSelectedPair) e.onSelectedPair(pair);
                });
            } else if (request->attemptsLeft > 0) {
                std::weak_ptr<Impl> weak = self;
                // The first call passes 10, and the retries run with 9, 8 and so on down to 0; the
                // call with 0 makes no further retry.
                const int left = request->attemptsLeft - 1;
                // The reply comes on webrtcbin's thread; timers are set on the main one.
                self->queue.post([weak, left] {
                    if (auto again = weak.lock())
                        again->queue.postAfter(std::chrono::milliseconds(200), [weak, left] {
                            if (auto later = weak.lock()) later->askSelectedPair(left);
                        });
                });
            }
        },
        new Request{weak_from_this(), attemptsLeft}, [](gpointer data) { delete static_cast<Request*>(data); });
    // A null pad asks for the whole session's stats; the reply comes back through the change
    // function above.
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    // Drops this reference; the promise lives on through webrtcbin's reference until it replies.
    gst_promise_unref(promise);
}

void ViewerPeer::Impl::padAdded(GstPad* pad) {
    // Only source pads carry received media; anything else is ignored.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // Without decoding, identity passes the parsed H.264 through untouched. With decoding,
    // openh264dec is used when it is registered, and avdec_h264 otherwise.
    const char* decoderName = !options.decode                         ? "identity"
                              : gst_element_factory_find("openh264dec") ? "openh264dec"
                                                                        : "avdec_h264";
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decoder = gst_element_factory_make(decoderName, nullptr);
    // Without decoding there is nothing to convert: the sink takes the parsed stream.
    GstElement* convert = gst_element_factory_make(options.decode ? "videoconvert" : "identity", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // If any element is missing, the ones already made are released and the peer fails, and the
    // pad stays unlinked.
    if (!depay || !parse || !decoder || !convert || !sink) {
        for (GstElement* e : {depay, parse, decoder, convert, sink})
            if (e) gst_object_unref(e);
        fail("the H.264 receive elements are missing");
        return;
    }
    // A gap the retransmissions could not fill breaks the picture until the next keyframe: ask
    // for one then, as browsers do.
    if (hasProperty(depay, "request-keyframe")) g_object_set(depay, "request-keyframe", TRUE, nullptr);
    {
        std::lock_guard lock(mutex);
        // Written under the lock because decoderName() reads it from other threads.
        decoderInUse = decoderName;
    }
    // Fixing I420 makes videoconvert output three planes, which the PNG code maps; the picture tap
    // receives only plane 0, the luma.
    if (options.decode) {
        GstCaps* i420 = gst_caps_from_string("video/x-raw,format=I420");
        g_object_set(sink, "caps", i420, nullptr);
        gst_caps_unref(i420);
    }
    // sync FALSE hands each sample over as soon as it arrives, without waiting on the clock.
    // max-buffers 4 with drop TRUE keeps only the newest four when the callback falls behind.
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
    // Runs on the streaming thread and always returns OK, so a sample that fails to pull never
    // stops the stream.
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* sink, gpointer self) {
                         GstSample* sample = nullptr;
                         g_signal_emit_by_name(sink, "pull-sample", &sample);
                         if (sample) {
                             static_cast<Impl*>(self)->decoded(sample);
                             gst_sample_unref(sample);
                         }
                         return GST_FLOW_OK;
                     }),
                     this);
    // Since the pipeline is already PLAYING, the new elements are added, linked, and then brought
    // up to its state; without that sync they would sit in NULL.
    gst_bin_add_many(GST_BIN(pipeline), depay, parse, decoder, convert, sink, nullptr);
    gst_element_link_many(depay, parse, decoder, convert, sink, nullptr);
    for (GstElement* element : {depay, parse, decoder, convert, sink}) gst_element_sync_state_with_parent(element);
    GstPad* parsed = gst_element_get_static_pad(parse, "src");
    gst_pad_add_probe(
        parsed, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
            // A buffer without DELTA_UNIT is a keyframe. It is counted after h264parse, so this
            // count also works when nothing is decoded.
            if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT))
                ++static_cast<Impl*>(self)->keyframes;
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(parsed);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    gst_pad_add_probe(
        depaySink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
            // Watches RTP before depayloading, while the jitter buffer's NTP meta is still on each
            // packet.
            static_cast<Impl*>(self)->rtpBuffer(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    // The pad is linked only after both probes are in place, so even the first buffer is counted
    // and timed.
    if (gst_pad_link(pad, depaySink) != GST_PAD_LINK_OK) fail("cannot link the received video");
    gst_object_unref(depaySink);
}

void ViewerPeer::Impl::rtpBuffer(GstBuffer* buffer) {
    // Packets without the NTP meta or without a PTS cannot be matched to a picture later, so they
    // are skipped.
    GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, ntpCaps);
    if (!meta || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    std::lock_guard lock(mutex);
    // All packets of one picture share a PTS, so only the first of them is recorded.
    if (!ntpByPts.empty() && ntpByPts.back().first == GST_BUFFER_PTS(buffer)) return;
    ntpByPts.emplace_back(GST_BUFFER_PTS(buffer), meta->timestamp);
    // The queue is capped at the newest 256 entries, dropping the oldest first.
    if (ntpByPts.size() > 256) ntpByPts.pop_front();
}

void ViewerPeer::Impl::decoded(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps) return;
    // Undecoded, the parsed stream's caps still carry the picture size.
    int width = 0, height = 0;
    // width and height stay 0 when the caps lack them.
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    GstVideoInfo info;
    const bool picture = options.decode && gst_video_info_from_caps(&info, caps);
    // In decode mode, a sample whose caps are not video info is dropped without being counted.
    if (options.decode && !picture) return;
    if (picture && options.pictureTap) {
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            options.pictureTap(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), width, height);
            gst_video_frame_unmap(&frame);
        }
    }

    std::optional<double> latencyMs;
    int number = 0;
    {
        std::lock_guard lock(mutex);
        // number is the 1-based count of the samples that reach this point.
        number = ++decodedFrames;
        std::optional<std::uint64_t> ntp;
        // The meta on the output buffer is used when present; otherwise the queue is searched
        // newest first for an entry with the same PTS.
        if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, ntpCaps))
            ntp = meta->timestamp;
        for (auto it = ntpByPts.rbegin(); !ntp && it != ntpByPts.rend(); ++it)
            if (it->first == GST_BUFFER_PTS(buffer)) ntp = it->second;
        if (ntp) {
            // g_get_real_time gives microseconds since 1970. Times 1000 that is nanoseconds, and
            // adding 2208988800 s moves it to the 1900 epoch that the meta's timestamp uses. A
            // picture stamped 35 ms ago gives 35 000 000 ns, i.e. 35.0 ms. Any offset between the
            // two machines' clocks is part of the result.
            const std::int64_t nowNtpNs = g_get_real_time() * 1000 + ntpToUnixSeconds * 1'000'000'000LL;
            latencyMs = double(nowNtpNs - std::int64_t(*ntp)) / 1e6;
        }
    }
    // onFrame fires for every counted sample; latencyMs is empty when no NTP time could be
    // matched.
    deliver([width, height, latencyMs](Events& e) {
        if (e.onFrame) e.onFrame(width, height, latencyMs);
    });

    // Saved only once, for the sample numbered pngAfterFrames (1 means the first picture), and
    // only when decoding with a path set.
    if (!picture || options.pngPath.empty() || number != options.pngAfterFrames) return;
    GstVideoFrame frame;
    // Preset so that a failed map is still reported through onPngSaved.
    std::optional<std::string> error = "cannot read the decoded picture";
    if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        // The three I420 planes are converted with their own strides, and the frame is unmapped
        // before the slower PNG write.
        const Bytes rgb = FrameImage::rgbFromI420(
            width, height, static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1), static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2));
        gst_video_frame_unmap(&frame);
        error = FrameImage::writePng(options.pngPath, width, height, rgb);
    }
    deliver([path = options.pngPath, error](Events& e) {
        if (e.onPngSaved) e.onPngSaved(path, error);
    });
}

void ViewerPeer::Impl::dataChannel(GObject* channel) {
    // A second channel with a label already held is ignored, and no reference is taken for it.
    const std::string label = labelOf(channel);
    {
        std::lock_guard lock(mutex);
        if (channels.count(label)) return;
        // The reference taken here is dropped by the destructor, which also disconnects these
        // handlers by their this data.
        channels[label] = G_OBJECT(g_object_ref(channel));
    }
    g_signal_connect(channel, "on-open", G_CALLBACK(+[](GObject* channel, gpointer self) {
                         static_cast<Impl*>(self)->channelOpened(channel);
                     }),
                     this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GObject* channel, gchar* text, gpointer self) {
                         std::string label = labelOf(channel);
                         std::string message = text ? text : "";
                         static_cast<Impl*>(self)->deliver([label, message](Events& e) {
                             // Text on "control" goes to onControlText and then to onChannelText;
                             // text on any other label reaches only onChannelText.
                             if (label == "control" && e.onControlText) e.onControlText(message);
                             if (e.onChannelText) e.onChannelText(label, message);
                         });
                     }),
                     this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GObject* channel, GBytes* bytes, gpointer self) {
                         std::string label = labelOf(channel);
                         gsize size = 0;
                         // Null bytes give an empty message, since size stays 0.
                         const auto* data = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
                         Bytes message(data, data + size);
                         static_cast<Impl*>(self)->deliver([label, message = std::move(message)](Events& e) mutable {
                             if (e.onChannelBinary) e.onChannelBinary(label, message);
                             // onChannelBinary runs first because the message is moved into
                             // onAudioMessage afterwards.
                             if (label == "audio" && e.onAudioMessage) e.onAudioMessage(std::move(message));
                         });
                     }),
                     this);
    // A channel announced by the offerer may already be open when it reaches us.
    int state = 0;
    g_object_get(channel, "ready-state", &state, nullptr);
    // on-open may also fire later for the same channel; channelOpened reports it only once.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channelOpened(channel);
}

void ViewerPeer::Impl::channelOpened(GObject* channel) {
    std::string label = labelOf(channel);
    {
        // The open signal and the state read when the channel arrived may both report it.
        std::lock_guard lock(mutex);
        // insert returns false when the label was already reported, so each label opens at most
        // once per peer.
        if (!openedChannels.insert(label).second) return;
    }
    deliver([label](Events& e) {
        if (e.onChannelOpen) e.onChannelOpen(label);
    });
}

void ViewerPeer::Impl::answerCreated(GstPromise* promise) {
    // The reply carries either "answer" or "error".
    const GstStructure* reply = gst_promise_get_reply(promise);
    const GValue* value = reply ? gst_structure_get_value(reply, "answer") : nullptr;
    if (!value) {
        GError* error = nullptr;
        if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        fail(std::string("cannot answer the offer: ") + (error ? error->message : "no answer was made"));
        if (error) g_error_free(error);
        return;
    }
    auto* answer = static_cast<GstWebRTCSessionDescription*>(g_value_get_boxed(value));
    // Without reduced-size RTCP every feedback packet carries a receiver report: GStreamer's
    // receiver otherwise puts its regular reports off for as long as it keeps sending NACKs, and
    // the sender's rate control goes without loss and round-trip figures.
    for (guint m = 0; m < gst_sdp_message_medias_len(answer->sdp); ++m) {
        // The answer's SDP is edited in place, so the local description set below and the text
        // sent out both lack rtcp-rsize.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, m));
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (attribute && attribute->key && std::string(attribute->key) == "rtcp-rsize")
                gst_sdp_media_remove_attribute(media, a);
        }
    }
    // Runs on webrtcbin's thread: the local description is set before the same SDP is handed to
    // onAnswer.
    g_signal_emit_by_name(webrtc, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    deliver([sdp](Events& e) {
        if (e.onAnswer) e.onAnswer(sdp);
    });
}

// impl_ exists before build runs, so the handlers build connects can already use weak_from_this.
ViewerPeer::ViewerPeer(MainQueue& queue, Events events, Options options)
    : impl_(std::make_shared<Impl>(queue, std::move(events), std::move(options))) {
    try {
        impl_->build();
    } catch (...) {
        // Stopping and unreffing the pipeline also releases webrtcbin and everything added to it.
        if (impl_->pipeline) {
            gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
            gst_object_unref(impl_->pipeline);
        }
        if (impl_->ntpCaps) gst_caps_unref(impl_->ntpCaps);
        throw;
    }
}

// Runs in this order: stop, release the channels, disconnect webrtcbin's handlers, then unref.
// Posts still queued find their weak reference expired once impl_ is released.
ViewerPeer::~ViewerPeer() {
    // Stopping the pipeline joins its threads: no handler runs after this.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [label, channel] : impl_->channels) {
            g_signal_handlers_disconnect_by_data(channel, impl_.get());
            g_object_unref(channel);
        }
        impl_->channels.clear();
    }
    g_signal_handlers_disconnect_by_data(impl_->webrtc, impl_.get());
    gst_object_unref(impl_->pipeline);
    gst_caps_unref(impl_->ntpCaps);
}

void ViewerPeer::takeOffer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    // Empty or unparseable text fails the peer, and nothing is passed to webrtcbin.
    if (sdp.empty() ||
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        impl_->fail("the offer is not SDP");
        return;
    }
    // The description takes ownership of message, so the one free below releases both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    // The answer is made asynchronously; answerCreated runs when webrtcbin fulfils the promise.
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) { static_cast<Impl*>(data)->answerCreated(promise); }, impl_.get(),
        nullptr);
    g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

void ViewerPeer::addCandidate(std::uint32_t mline, const std::string& candidate) {
    // mline is the index of the media section the candidate belongs to; the text goes to webrtcbin
    // unchanged.
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(mline), candidate.c_str());
}

bool ViewerPeer::sendControlText(const std::string& text) {
    // The lock is held across the send, so the destructor cannot release the channel in the
    // middle. The result is false, and nothing is queued, when the control channel is absent or
    // not open.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find("control");
    if (it == impl_->channels.end()) return false;
    int state = 0;
    g_object_get(it->second, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    g_signal_emit_by_name(it->second, "send-string", text.c_str());
    return true;
}

bool ViewerPeer::sendControlBinary(const Bytes& data) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find("control");
    if (it == impl_->channels.end()) return false;
    int state = 0;
    g_object_get(it->second, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    // The bytes are copied into the GBytes, which is released after the send.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    g_signal_emit_by_name(it->second, "send-data", bytes);
    g_bytes_unref(bytes);
    return true;
}

// Starts at zero and counts keyframes seen after parsing.
int ViewerPeer::keyframesReceived() const { return impl_->keyframes.load(); }

// Empty until the first video pad has been wired up.
std::string ViewerPeer::decoderName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->decoderInUse;
}

// Bytes queued on the control channel that are not yet sent; 0 when there is no such channel.
std::uint64_t ViewerPeer::controlBufferedAmount() const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find("control");
    if (it == impl_->channels.end()) return 0;
    guint64 amount = 0;
    g_object_get(it->second, "buffered-amount", &amount, nullptr);
    return amount;
}

}  // namespace Kovra
