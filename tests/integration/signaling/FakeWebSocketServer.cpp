/*
 * Serves WebSocket connections for signaling tests on a loopback ephemeral port, either plain or
 * over TLS. handshake records each accepted connection as a Peer, with its Authorization header
 * and query. The message and closed handlers find that peer by its connection to log frames,
 * answer test commands and record closes. Tests read peers directly.
 */
#include "FakeWebSocketServer.h"

#include <stdexcept>

namespace Kovra {

FakeWebSocketServer::FakeWebSocketServer(const std::string& certificateAndKeyPem) {
    GTlsCertificate* certificate = nullptr;
    // An empty PEM means plain ws; a PEM that fails to parse throws with GLib's message.
    if (!certificateAndKeyPem.empty()) {
        GError* error = nullptr;
        certificate = g_tls_certificate_new_from_pem(certificateAndKeyPem.c_str(), -1, &error);
        if (!certificate) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("test certificate: " + message);
        }
        tls_ = true;
    }
    server_ = certificate ? soup_server_new("tls-certificate", certificate, nullptr) : soup_server_new(nullptr, nullptr);
    // The server holds its own reference through the property, so this one is dropped.
    if (certificate) g_object_unref(certificate);
    // Only /v2/agent is upgraded, with no origin or subprotocol required.
    soup_server_add_websocket_handler(server_, "/v2/agent", nullptr, nullptr, handshake, this, nullptr);
    GError* error = nullptr;
    const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                              (tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
    // Port 0 lets the system pick the port. Listening is IPv4 only, and HTTPS when TLS is on.
    if (!soup_server_listen_local(server_, 0, options, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("listen: " + message);
    }
    GSList* uris = soup_server_get_uris(server_);
    // The chosen port is read from the first listening URI, then the list and its URIs are freed.
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

FakeWebSocketServer::~FakeWebSocketServer() {
    // Handlers are disconnected before the references are dropped, so no callback reaches a
    // destroyed server.
    for (auto& peer : peers) {
        g_signal_handlers_disconnect_by_data(peer.connection, this);
        g_object_unref(peer.connection);
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::string FakeWebSocketServer::url(const std::string& pathAndQuery) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

bool FakeWebSocketServer::allClosed() const {
    for (const auto& peer : peers) {
        // An empty peer list counts as all closed.
        if (!peer.closed) return false;
    }
    return true;
}

void FakeWebSocketServer::sendToNewest(const std::string& text) {
    // Requires at least one peer, since back() on an empty vector is undefined.
    soup_websocket_connection_send_text(peers.back().connection, text.c_str());
}

FakeWebSocketServer::Peer* FakeWebSocketServer::peerOf(SoupWebsocketConnection* connection) {
    for (auto& peer : peers) {
        // The returned pointer points into peers and stays valid only until the next push_back.
        if (peer.connection == connection) return &peer;
    }
    return nullptr;
}

void FakeWebSocketServer::handshake(SoupServer*, SoupServerMessage* message, const char*,
                                    SoupWebsocketConnection* connection, gpointer data) {
    auto* self = static_cast<FakeWebSocketServer*>(data);
    Peer peer;
    // The reference keeps the connection alive beyond this callback; the destructor releases it.
    peer.connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    const char* authorization =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Authorization");
    // Without the header the optional stays empty, which tells an absent header apart from an
    // empty one.
    if (authorization) peer.authorization = authorization;
    if (const char* query = g_uri_get_query(soup_server_message_get_uri(message))) peer.query = query;
    soup_websocket_connection_set_max_incoming_payload_size(connection, 1024 * 1024);
    // The peer is stored before its handlers are connected, so peerOf finds it from the first
    // frame on.
    self->peers.push_back(peer);
    g_signal_connect(connection, "message", G_CALLBACK(onMessage), self);
    g_signal_connect(connection, "closed", G_CALLBACK(onClosed), self);
}

void FakeWebSocketServer::onMessage(SoupWebsocketConnection* connection, gint type, GBytes* data, gpointer selfData) {
    auto* self = static_cast<FakeWebSocketServer*>(selfData);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    const std::string text(bytes, size);
    // Every frame, text or binary, is logged as raw bytes before any reply.
    if (Peer* peer = self->peerOf(connection)) peer->received.push_back(text);
    // Commands apply to text frames only; a binary frame with the same bytes is echoed.
    if (type == SOUP_WEBSOCKET_DATA_TEXT && text == "close") {
        soup_websocket_connection_close(connection, 1000, nullptr);
    } else if (type == SOUP_WEBSOCKET_DATA_TEXT && text == "binary") {
        const char raw[] = {0, 1, 2};
        soup_websocket_connection_send_binary(connection, raw, sizeof raw);
    } else if (type == SOUP_WEBSOCKET_DATA_TEXT && text == "push") {
        soup_websocket_connection_send_text(connection, R"({"type":"viewer-joined"})");
    } else {
        soup_websocket_connection_send_message(connection, static_cast<SoupWebsocketDataType>(type), data);
    }
}

void FakeWebSocketServer::onClosed(SoupWebsocketConnection* connection, gpointer selfData) {
    auto* self = static_cast<FakeWebSocketServer*>(selfData);
    if (Peer* peer = self->peerOf(connection)) {
        peer->closed = true;
        // The close code is read once the connection reports it has closed.
        peer->closeCode = soup_websocket_connection_get_close_code(connection);
    }
}

}  // namespace Kovra
