/*
 * Runs a receive-only webrtcbin answerer in its own pipeline. The constructor sets up an H.264
 * transceiver and the signal hookups; takeOffer applies an offer and produces the answer;
 * addCandidate feeds in remote ICE candidates. When webrtcbin adds a video pad, padAdded builds a
 * depayload, parse, decode and appsink chain whose samples arrive in onSample. GStreamer callbacks
 * record what arrives into a Seen record and a label-to-channel map, both guarded by one mutex,
 * and tests read the record back through seen().
 */
#include "TestAnswerer.h"

#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <stdexcept>

namespace Kovra {

namespace {

std::int64_t monotonicNs() {
    // GLib's monotonic clock counts microseconds; multiplying by 1000 gives nanoseconds.
    return g_get_monotonic_time() * 1000;
}

std::string labelOf(GObject* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    // A channel without a label maps to the empty string; the copied label is freed either way.
    std::string text = label ? label : "";
    g_free(label);
    return text;
}

GstFlowReturn onSample(GstElement* sink, gpointer data) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (!sample) return GST_FLOW_OK;
    int width = 0, height = 0;
    // Width and height come from the first caps structure and stay 0 if it is absent. They are
    // recorded even when no picture is mapped.
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
    }
    auto* self = static_cast<TestAnswerer*>(data);
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // Plane 0 is mapped and handed out only when an onPicture handler is set and the caps convert
    // to a video layout.
    if (self->wantsPictures() && caps && buffer && gst_video_info_from_caps(&info, caps)) {
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            self->decodedPicture(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                 GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), width, height);
            gst_video_frame_unmap(&frame);
        }
    }
    gst_sample_unref(sample);
    // Runs after the sample is released, once per pulled sample, whether or not a picture was
    // handed out.
    self->decodedFrame(width, height);
    return GST_FLOW_OK;
}

}  // namespace

TestAnswerer::TestAnswerer(Events events, bool decode)
    : events_(std::move(events)), decode_(decode), startNs_(monotonicNs()) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) throw std::runtime_error("webrtcbin missing");
    // With max-bundle, all media share one transport, so a single ICE pair carries both the video
    // and the data channels.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Nobody reads this bus.
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Every message is released and dropped at once, so nothing piles up on the bus.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    // Each handler gets this as user data, and the destructor disconnects them by that same
    // pointer.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                         static_cast<TestAnswerer*>(self)->padAdded(G_OBJECT(pad));
                     }),
                     this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* channel, gpointer self) {
                         static_cast<TestAnswerer*>(self)->dataChannel(channel);
                     }),
                     this);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
                         static_cast<TestAnswerer*>(self)->candidate(mline, candidate);
                     }),
                     this);

    // The viewer only receives, and only H.264.
    GstCaps* h264 = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000");
    GObject* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, h264, &transceiver);
    gst_caps_unref(h264);
    if (transceiver) g_object_unref(transceiver);

    // The loopback restriction is applied once the element is in READY, before the pipeline starts
    // playing.
    gst_element_set_state(pipeline_, GST_STATE_READY);
    restrictIceToLoopback(webrtc_);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

TestAnswerer::~TestAnswerer() {
    // Stopping the pipeline first halts its streaming threads, so no callback runs while the
    // channels and handlers are torn down.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    std::lock_guard lock(mutex_);
    for (auto& [label, channel] : channels_) {
        g_signal_handlers_disconnect_by_data(channel, this);
        g_object_unref(channel);
    }
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
}

void TestAnswerer::takeOffer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), message);
    // The description takes ownership of the parsed message, so freeing the description also frees
    // the message.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);

    // The change function runs when create-answer replies. Without an answer field it returns, and
    // onAnswer is not called.
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* self = static_cast<TestAnswerer*>(data);
            const GstStructure* reply = gst_promise_get_reply(promise);
            const GValue* value = reply ? gst_structure_get_value(reply, "answer") : nullptr;
            if (!value) return;
            auto* answer = static_cast<GstWebRTCSessionDescription*>(g_value_get_boxed(value));
            // The answer becomes the local description before its text is handed to onAnswer.
            g_signal_emit_by_name(self->webrtc_, "set-local-description", answer, nullptr);
            gchar* text = gst_sdp_message_as_text(answer->sdp);
            self->answerCreated(text);
            g_free(text);
        },
        this, nullptr);
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

void TestAnswerer::addCandidate(std::uint32_t mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), candidate.c_str());
}

bool TestAnswerer::sendText(const std::string& label, const std::string& text) {
    // Lookup and send both happen under the lock the destructor also takes, so the channel cannot
    // be released mid-send. An unknown label returns false.
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return false;
    g_signal_emit_by_name(it->second, "send-string", text.c_str());
    return true;
}

bool TestAnswerer::sendBinary(const std::string& label, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    g_signal_emit_by_name(it->second, "send-data", bytes);
    g_bytes_unref(bytes);
    return true;
}

TestAnswerer::Seen TestAnswerer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void TestAnswerer::padAdded(GObject* object) {
    GstPad* pad = GST_PAD(object);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // Without decode, identity stands in so frames are counted undecoded. With decode, openh264dec
    // is used when installed, otherwise avdec_h264.
    const char* decoderName =
        !decode_ ? "identity" : gst_element_factory_find("openh264dec") ? "openh264dec" : "avdec_h264";
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decoder = gst_element_factory_make(decoderName, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!depay || !parse || !decoder || !sink) throw std::runtime_error("answerer: decoder elements missing");
    {
        std::lock_guard lock(mutex_);
        seen_.decoder = decoderName;
    }
    // The appsink emits a signal per sample and does not wait on the clock. It keeps at most 4
    // buffers and drops when full, so a slow consumer cannot stall the stream.
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), this);
    gst_bin_add_many(GST_BIN(pipeline_), depay, parse, decoder, sink, nullptr);
    gst_element_link_many(depay, parse, decoder, sink, nullptr);
    // New elements start in NULL; syncing brings them to the pipeline's running state before
    // webrtcbin's pad is linked to them, so data flows only into a ready chain.
    for (GstElement* element : {depay, parse, decoder, sink}) gst_element_sync_state_with_parent(element);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depaySink);
    gst_object_unref(depaySink);
}

void TestAnswerer::dataChannel(GObject* channel) {
    const std::string label = labelOf(channel);
    {
        std::lock_guard lock(mutex_);
        // The extra reference keeps the channel alive in the map until the destructor releases it.
        channels_[label] = G_OBJECT(g_object_ref(channel));
    }
    g_signal_connect(channel, "on-open", G_CALLBACK(+[](GObject* channel, gpointer self) {
                         static_cast<TestAnswerer*>(self)->channelOpened(channel);
                     }),
                     this);
    g_signal_connect(channel, "on-message-string",
                     G_CALLBACK(+[](GObject* channel, gchar* text, gpointer self) {
                         static_cast<TestAnswerer*>(self)->text(channel, text);
                     }),
                     this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GObject* channel, GBytes* bytes, gpointer self) {
                         gsize size = 0;
                         // A null GBytes is passed on as no data with size 0.
                         const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
                         static_cast<TestAnswerer*>(self)->binary(channel, data, size);
                     }),
                     this);
    // A channel announced by the offerer may already be open when it reaches us.
    int state = 0;
    g_object_get(channel, "ready-state", &state, nullptr);
    // If the channel is already open, opening is recorded now, because no on-open signal will
    // follow.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channelOpened(channel);
}

void TestAnswerer::decodedFrame(int width, int height) {
    std::lock_guard lock(mutex_);
    // The post-increment means only the first frame sets the delay. For example, 1,500,000,000 ns
    // after construction gives 1.5 s.
    if (seen_.decodedFrames++ == 0) seen_.firstFrameSeconds = double(monotonicNs() - startNs_) / 1e9;
    seen_.width = width;
    seen_.height = height;
}

void TestAnswerer::decodedPicture(const std::uint8_t* luma, int stride, int width, int height) {
    // Called without the mutex, on the streaming thread. The luma pointer is valid only during the
    // call, because the frame is unmapped right after it returns.
    if (events_.onPicture) events_.onPicture(luma, stride, width, height);
}

void TestAnswerer::channelOpened(GObject* channel) {
    std::lock_guard lock(mutex_);
    seen_.openChannels[labelOf(channel)] = true;
}

void TestAnswerer::text(GObject* channel, const char* text) {
    std::lock_guard lock(mutex_);
    // Null text is stored as an empty string, so each message still adds exactly one entry.
    seen_.texts[labelOf(channel)].emplace_back(text ? text : "");
}

void TestAnswerer::binary(GObject* channel, const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    std::lock_guard lock(mutex_);
    // The bytes are copied. With null data the size is 0, and an empty vector is stored.
    seen_.binaries[labelOf(channel)].emplace_back(begin, begin + size);
}

void TestAnswerer::answerCreated(const std::string& sdp) {
    if (events_.onAnswer) events_.onAnswer(sdp);
}

void TestAnswerer::candidate(std::uint32_t mline, const char* candidate) {
    // A null candidate string is not forwarded.
    if (events_.onCandidate && candidate) events_.onCandidate(mline, candidate);
}

}  // namespace Kovra
