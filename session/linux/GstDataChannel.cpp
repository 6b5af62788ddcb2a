/*
 * Adapts a webrtcbin data channel to DataChannel. wrap creates the object and connects three
 * GObject signals whose handlers hold only weak pointers, so a signal arriving after the wrapper
 * is gone does nothing; a live one is forwarded to the handlers set through setEvents, read under
 * the mutex and called outside it. Sends go out only while the channel is open, and a send the
 * stack rejects is logged. State changes are reported once per new state.
 */
#include "session/linux/GstDataChannel.h"

#include "RemoteAgentCore/Log.h"
#include "session/linux/GWeakBox.h"
#include "session/linux/GstWebRTCDecl.h"

namespace Kovra {

namespace {

DataChannelState mapState(int state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
    default: return DataChannelState::connecting;  // includes 0: no SCTP association yet
    }
}

void onReadyState(GObject*, GParamSpec*, gpointer data) {
    if (auto self = lockWeakBox<GstDataChannel>(data)) self->stateNotified();
}

void onMessageString(GObject*, const char* text, gpointer data) {
    if (auto self = lockWeakBox<GstDataChannel>(data)) self->textReceived(text);
}

void onMessageData(GObject*, GBytes* bytes, gpointer data) {
    auto self = lockWeakBox<GstDataChannel>(data);
    if (!self) return;
    gsize size = 0;
    // A null GBytes arrives as a null pointer with size zero, which dataReceived turns into an
    // empty message.
    const void* raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    self->dataReceived(raw, size);
}

}  // namespace

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(GObject* channel, std::string label) {
    std::shared_ptr<GstDataChannel> wrapped(new GstDataChannel(channel, std::move(label)));
    // Done after construction because shared_from_this needs a shared_ptr that already owns the
    // object.
    wrapped->connectSignals();
    return wrapped;
}

GstDataChannel::GstDataChannel(GObject* channel, std::string label)
    : channel_(G_OBJECT(g_object_ref(channel))), label_(std::move(label)) {}

GstDataChannel::~GstDataChannel() {
    // Frees the weak boxes; handlers still running hold their own strong reference.
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    g_object_unref(channel_);
}

void GstDataChannel::connectSignals() {
    auto self = shared_from_this();
    handlers_ = {
        connectWeak(channel_, "notify::ready-state", G_CALLBACK(onReadyState), self),
        connectWeak(channel_, "on-message-string", G_CALLBACK(onMessageString), self),
        connectWeak(channel_, "on-message-data", G_CALLBACK(onMessageData), self),
    };
}

void GstDataChannel::setEvents(Events events) {
    MutexLock lock(mutex_);
    events_ = std::move(events);
}

// Returns a copy so handlers run without the mutex held; a handler that calls setEvents does not
// block on it.
DataChannel::Events GstDataChannel::events() const {
    MutexLock lock(mutex_);
    return events_;
}

DataChannelState GstDataChannel::readyState() const {
    int state = 0;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return mapState(state);
}

std::uint64_t GstDataChannel::bufferedAmount() const {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
}

void GstDataChannel::sendText(std::string_view text) {
    // A send while connecting, closing or closed is dropped without a log.
    if (readyState() != DataChannelState::open) return;
    // string_view need not end in a NUL, and the send call takes a C string.
    const std::string copy(text);
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(reinterpret_cast<GstWebRTCDataChannel*>(channel_), copy.c_str(),
                                                  &error))
        refused(copy.size(), error);
}

void GstDataChannel::sendBinary(const Bytes& data) {
    if (readyState() != DataChannelState::open) return;
    // g_bytes_new copies the data; the reference dropped below is this call's own.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(reinterpret_cast<GstWebRTCDataChannel*>(channel_), bytes, &error))
        refused(data.size(), error);
    g_bytes_unref(bytes);
}

void GstDataChannel::refused(std::size_t size, GError* error) {
    // A message the stack will not carry (larger than the peer accepts, or the channel went
    // away meanwhile) must not vanish without a trace.
    log("data channel " + label_ + ": message of " + std::to_string(size) + " bytes not sent: " +
        (error && error->message ? error->message : "refused"));
    if (error) g_error_free(error);
}

void GstDataChannel::close() {
    const DataChannelState state = readyState();
    // Already closing or closed: nothing to do, so close may be called more than once.
    if (state == DataChannelState::closing || state == DataChannelState::closed) return;
    g_signal_emit_by_name(channel_, "close");
}

void GstDataChannel::stateNotified() {
    const DataChannelState state = readyState();
    // Notifications repeat; report changes only.
    if (lastState_.exchange(static_cast<int>(state)) == static_cast<int>(state)) return;
    if (auto handler = events().onStateChange) handler(state);
}

void GstDataChannel::textReceived(const char* text) {
    if (auto handler = events().onText) handler(text ? std::string(text) : std::string());
}

void GstDataChannel::dataReceived(const void* data, std::size_t size) {
    auto handler = events().onBinary;
    if (!handler) return;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    handler(begin ? Bytes(begin, begin + size) : Bytes());
}

}  // namespace Kovra
