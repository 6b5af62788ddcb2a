/*
 * Implements the WebSocket transport over libsoup. open creates a SoupConnection and starts the
 * asynchronous handshake; texts sent before it completes wait in a queue. After a successful
 * handshake, the socket's message, error and closed signals drive the events. State moves from
 * connecting to open to finished; fail and cancel both end in finished, after which nothing is
 * reported. closeAndRelease disconnects this object's handlers and lets the socket outlive it
 * until the closing handshake ends, while a timer bounds the opening handshake by the request's
 * timeout.
 */
#include "signaling/linux/SoupWebSocketTransport.h"

#include <libsoup/soup.h>

#include <deque>
#include <utility>
#include <vector>

namespace Kovra {

namespace {

// One libsoup client connection owned through shared_ptr. Handshake and timer callbacks reach it
// through weak pointers. Socket signals use a raw pointer, and their handlers are disconnected
// before the socket is let go.
class SoupConnection final : public WebSocketConnection, public std::enable_shared_from_this<SoupConnection> {
public:
    SoupConnection(MainQueue& queue, WebSocketEvents events);
    ~SoupConnection() override;
    void start(SoupSession* session, const WebSocketRequest& request);
    void sendText(std::string text, SendCompletion completion) override;
    void cancel(std::uint16_t closeCode) override;

private:
    // finished is final: fail and cancel return early on it, and a handshake result arriving
    // afterwards is discarded.
    enum class State { connecting, open, finished };
    // The going-away code sent when the connection ends by failure, by destruction or after an
    // abandoned handshake.
    static constexpr std::uint16_t reconnectCloseCode = 1001;

    static void handshakeDone(GObject* source, GAsyncResult* result, gpointer data);
    void opened(SoupWebsocketConnection* socket);
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data);
    static void onError(SoupWebsocketConnection*, GError* error, gpointer data);
    static void onClosed(SoupWebsocketConnection* socket, gpointer data);
    void fail(const std::string& description);
    // Stops reporting, starts the closing handshake if it has not happened, and hands the
    // socket to its own "closed" signal so the close frame still goes out after we are gone.
    void closeAndRelease(std::uint16_t code);
    static void releaseWhenClosed(SoupWebsocketConnection* socket);

    MainQueue& queue_;
    const WebSocketEvents events_;
    State state_ = State::connecting;
    GCancellable* cancellable_ = nullptr;
    SoupWebsocketConnection* socket_ = nullptr;
    // Signal ids on socket_, disconnected in closeAndRelease so no signal reaches this object once
    // the socket is released.
    std::vector<gulong> handlers_;
    std::deque<std::pair<std::string, SendCompletion>> waiting_;  // sent before the open
    // The handshake deadline; cancelled on open, fail and cancel.
    TaskHandle timeout_;
};

SoupConnection::SoupConnection(MainQueue& queue, WebSocketEvents events)
    : queue_(queue), events_(std::move(events)) {}

// Cancelling the handshake leaves handshakeDone to find an expired weak pointer and close any
// socket it still receives.
SoupConnection::~SoupConnection() {
    timeout_.cancel();
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    closeAndRelease(reconnectCloseCode);
}

void SoupConnection::start(SoupSession* session, const WebSocketRequest& request) {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, request.url.c_str());
    if (!message) {
        // Reported from the loop, like every other failure, not from inside open().
        std::weak_ptr<SoupConnection> weak = weak_from_this();
        queue_.post([weak] {
            if (auto self = weak.lock()) self->fail("invalid URL");
        });
        return;
    }
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    // replace rather than append, so a header name listed twice keeps its last value.
    for (const auto& [name, value] : request.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());

    cancellable_ = g_cancellable_new();
    std::weak_ptr<SoupConnection> weak = weak_from_this();
    // The callback data is a heap weak_ptr that handshakeDone takes back and frees, so a
    // connection destroyed mid-handshake is detected rather than touched.
    soup_session_websocket_connect_async(session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_,
                                         handshakeDone, new std::weak_ptr<SoupConnection>(weak));
    g_object_unref(message);
    // A timeout goes through fail, which also cancels the handshake through cancellable_.
    timeout_ = queue_.postAfter(request.timeout, [weak] {
        if (auto self = weak.lock()) self->fail("the request timed out");
    });
}

void SoupConnection::sendText(std::string text, SendCompletion completion) {
    // While connecting, the text waits with its completion; opened replays the queue in order.
    if (state_ == State::connecting) {
        waiting_.emplace_back(std::move(text), std::move(completion));
        return;
    }
    std::optional<std::string> error;
    // libsoup's own state is checked too, since the socket may already be closing before the
    // closed signal arrives.
    if (state_ != State::open || soup_websocket_connection_get_state(socket_) != SOUP_WEBSOCKET_STATE_OPEN) {
        error = "the connection is not open";
    } else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        error = "the text is not valid UTF-8";
    } else {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        soup_websocket_connection_send_message(socket_, SOUP_WEBSOCKET_DATA_TEXT, bytes);
        g_bytes_unref(bytes);
    }
    // The completion runs synchronously on every path except the waiting one.
    if (completion) completion(std::move(error));
}

void SoupConnection::cancel(std::uint16_t closeCode) {
    // Repeated cancels, or a cancel after a failure, do nothing.
    if (state_ == State::finished) return;
    state_ = State::finished;
    timeout_.cancel();
    // Waiting completions are dropped without being called, as the connection interface states.
    waiting_.clear();
    if (cancellable_) g_cancellable_cancel(cancellable_);
    closeAndRelease(closeCode);
}

void SoupConnection::handshakeDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the weak_ptr allocated in start, so it is freed on every return.
    std::unique_ptr<std::weak_ptr<SoupConnection>> weak(static_cast<std::weak_ptr<SoupConnection>*>(data));
    GError* error = nullptr;
    SoupWebsocketConnection* socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    auto self = weak->lock();
    // The connection is gone, or was cancelled, failed or timed out while the handshake ran.
    if (!self || self->state_ != State::connecting) {
        // Abandoned while the handshake ran: let the server know we are gone.
        if (socket) {
            soup_websocket_connection_close(socket, reconnectCloseCode, nullptr);
            releaseWhenClosed(socket);
        }
        if (error) g_error_free(error);
        return;
    }
    // Without a socket, the handshake failed; libsoup's message is used when it gives one.
    if (!socket) {
        std::string description = error ? error->message : "the handshake failed";
        if (error) g_error_free(error);
        self->fail(description);
        return;
    }
    self->opened(socket);
}

void SoupConnection::opened(SoupWebsocketConnection* socket) {
    // keep holds the object alive while replayed completions and onOpen run, as they may drop the
    // last outside reference.
    auto keep = shared_from_this();
    socket_ = socket;
    // libsoup refuses messages over 128 KiB by default; a relayed offer or answer may be
    // up to the rendezvous server's 256 KiB frame limit.
    soup_websocket_connection_set_max_incoming_payload_size(socket_, SoupWebSocketTransport::maxIncomingMessageBytes);
    // The state is set to open before the replay, so sendText sends the waiting texts instead of
    // queuing them again.
    state_ = State::open;
    timeout_.cancel();
    handlers_.push_back(g_signal_connect(socket_, "message", G_CALLBACK(onMessage), this));
    handlers_.push_back(g_signal_connect(socket_, "error", G_CALLBACK(onError), this));
    handlers_.push_back(g_signal_connect(socket_, "closed", G_CALLBACK(onClosed), this));
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [text, completion] : waiting) sendText(std::move(text), std::move(completion));
    // A completion run during the replay may have cancelled or failed the connection; onOpen is
    // skipped then.
    if (state_ == State::open && events_.onOpen) events_.onOpen();
}

// Text frames are passed on byte for byte; every other frame type goes to onBinary.
void SoupConnection::onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<SoupConnection*>(data);
    auto keep = self->shared_from_this();
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(message, &size));
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
        if (self->events_.onText) self->events_.onText(std::string(reinterpret_cast<const char*>(bytes), size));
    } else {
        if (self->events_.onBinary) self->events_.onBinary(Bytes(bytes, bytes + size));
    }
}

void SoupConnection::onError(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto* self = static_cast<SoupConnection*>(data);
    auto keep = self->shared_from_this();
    self->fail(error && error->message ? error->message : "WebSocket error");
}

void SoupConnection::onClosed(SoupWebsocketConnection* socket, gpointer data) {
    auto* self = static_cast<SoupConnection*>(data);
    auto keep = self->shared_from_this();
    // A code of 0 means no close frame was received, and the description says so.
    const gushort code = soup_websocket_connection_get_close_code(socket);
    std::string description;
    if (code == 0) {
        description = "the connection closed without a close frame";
    } else {
        description = "the server closed the connection (code " + std::to_string(code) + ")";
    }
    // A close started from this side never reaches here, because closeAndRelease disconnects the
    // handlers first.
    self->fail(description);
}

void SoupConnection::fail(const std::string& description) {
    // Only the first failure reports, so an error followed by closed yields one onFailure.
    if (state_ == State::finished) return;
    auto keep = shared_from_this();
    state_ = State::finished;
    timeout_.cancel();
    if (cancellable_) g_cancellable_cancel(cancellable_);
    // Waiting sends are completed with the failure text, unlike cancel, which drops them.
    for (auto& [text, completion] : std::exchange(waiting_, {})) {
        if (completion) completion(description);
    }
    // The socket is released before onFailure runs, so the owner's reaction sees a finished
    // connection with no live handlers.
    closeAndRelease(reconnectCloseCode);
    if (events_.onFailure) events_.onFailure(description);
}

void SoupConnection::closeAndRelease(std::uint16_t code) {
    // There is no socket before the open or after an earlier release.
    if (!socket_) return;
    for (gulong handler : handlers_) g_signal_handler_disconnect(socket_, handler);
    handlers_.clear();
    SoupWebsocketConnection* socket = std::exchange(socket_, nullptr);
    const auto state = soup_websocket_connection_get_state(socket);
    // Already closed: the reference is dropped at once.
    if (state == SOUP_WEBSOCKET_STATE_CLOSED) {
        g_object_unref(socket);
        return;
    }
    // Only an open socket needs a close frame; one already closing is just waited for.
    if (state == SOUP_WEBSOCKET_STATE_OPEN) soup_websocket_connection_close(socket, code, nullptr);
    releaseWhenClosed(socket);
}

// Static so it also serves sockets that arrive in handshakeDone after their connection is gone.
void SoupConnection::releaseWhenClosed(SoupWebsocketConnection* socket) {
    if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_CLOSED) {
        g_object_unref(socket);
        return;
    }
    // libsoup gives up on a silent peer after its own close timeout, so this always ends.
    g_signal_connect(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection* closed, gpointer) {
                         g_object_unref(closed);
                     }),
                     nullptr);
}

}  // namespace

// One session serves every connection this transport opens.
SoupWebSocketTransport::SoupWebSocketTransport(MainQueue& queue) : queue_(queue), session_(soup_session_new()) {}

SoupWebSocketTransport::~SoupWebSocketTransport() {
    // Aborting ends handshakes still running; their callbacks then reach their connections only
    // through weak pointers.
    soup_session_abort(session_);
    g_object_unref(session_);
}

std::shared_ptr<WebSocketConnection> SoupWebSocketTransport::open(WebSocketRequest request, WebSocketEvents events) {
    auto connection = std::make_shared<SoupConnection>(queue_, std::move(events));
    // A bad URL is reported later from the queue, so the caller always gets a connection back.
    connection->start(session_, request);
    return connection;
}

}  // namespace Kovra
