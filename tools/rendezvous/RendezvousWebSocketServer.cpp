#include "tools/rendezvous/RendezvousWebSocketServer.h"

#include <string_view>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "RemoteAgentCore/Log.h"

namespace Kovra {

namespace {

constexpr std::string_view agentPath = "/v2/agent";
constexpr std::string_view viewerPath = "/v2/viewer";

// The relay's view of one libsoup WebSocket.
class SoupLink final : public RendezvousConnection {
public:
    explicit SoupLink(SoupWebsocketConnection* socket);
    ~SoupLink() override;
    SoupLink(const SoupLink&) = delete;
    SoupLink& operator=(const SoupLink&) = delete;

    void send(const std::string& text) override;
    void close(int code, const std::string& reason) override;

private:
    SoupWebsocketConnection* socket_;
};

SoupLink::SoupLink(SoupWebsocketConnection* socket)
    : socket_(static_cast<SoupWebsocketConnection*>(g_object_ref(socket))) {}

SoupLink::~SoupLink() {
    g_object_unref(socket_);
}

void SoupLink::send(const std::string& text) {
    if (soup_websocket_connection_get_state(socket_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    // Our texts are JSON or "pong": valid UTF-8 without NUL bytes.
    soup_websocket_connection_send_text(socket_, text.c_str());
}

void SoupLink::close(int code, const std::string& reason) {
    if (soup_websocket_connection_get_state(socket_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_close(socket_, static_cast<gushort>(code), reason.c_str());
}

std::optional<std::string> queryItem(SoupServerMessage* message, const char* name) {
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (!query) return std::nullopt;
    GHashTable* items = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!items) return std::nullopt;
    std::optional<std::string> value;
    if (const auto* found = static_cast<const char*>(g_hash_table_lookup(items, name))) value = found;
    g_hash_table_unref(items);
    return value;
}

}  // namespace

struct RendezvousWebSocketServer::Binding {
    RendezvousWebSocketServer* owner = nullptr;
    RendezvousServer::ConnectionId id = 0;
    SoupWebsocketConnection* socket = nullptr;  // a reference of its own, given up after the close

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data);
    static void onClosed(SoupWebsocketConnection*, gpointer data);
};

void RendezvousWebSocketServer::Binding::onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes,
                                                   gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    gsize size = 0;
    const auto* bytesData = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
        binding->owner->relay_.receiveText(binding->id, std::string_view(bytesData ? bytesData : "", size));
    } else {
        binding->owner->relay_.receiveBinary(binding->id, size);
    }
}

void RendezvousWebSocketServer::Binding::onClosed(SoupWebsocketConnection*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    binding->owner->release(binding->id);
}

RendezvousWebSocketServer::RendezvousWebSocketServer(RendezvousServer& relay, const WebAppSite* site)
    : relay_(relay), site_(site) {}

RendezvousWebSocketServer::~RendezvousWebSocketServer() {
    for (auto& [id, binding] : bindings_) {
        g_signal_handlers_disconnect_by_data(binding->socket, binding.get());
        g_object_unref(binding->socket);
    }
    bindings_.clear();
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::optional<std::string> RendezvousWebSocketServer::listen(const Options& options, std::string& error) {
    if (server_) {
        error = "already listening";
        return std::nullopt;
    }
    GInetAddress* address = g_inet_address_new_from_string(options.host.c_str());
    if (!address) {
        error = "not a numeric IP address: " + options.host;
        return std::nullopt;
    }
    const bool tls = options.tlsCertificateFile.has_value();
    if (tls != options.tlsKeyFile.has_value()) {
        g_object_unref(address);
        error = "a TLS certificate needs its key, and the other way round";
        return std::nullopt;
    }

    server_ = soup_server_new("server-header", "kovra-rendezvous", nullptr);
    // No permessage-deflate: a small compressed frame could inflate without bound.
    soup_server_remove_websocket_extension(server_, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    maxIncomingPayload_ = options.maxIncomingPayload;
    tls_ = tls;

    GError* gerror = nullptr;
    if (tls) {
        GTlsCertificate* certificate = g_tls_certificate_new_from_files(
            options.tlsCertificateFile->c_str(), options.tlsKeyFile->c_str(), &gerror);
        if (!certificate) {
            error = std::string("cannot load the TLS certificate: ") + gerror->message;
            g_error_free(gerror);
            g_object_unref(address);
            return std::nullopt;
        }
        soup_server_set_tls_certificate(server_, certificate);
        g_object_unref(certificate);
    }

    // Longer paths win: the WebSocket endpoints keep theirs, the site gets every other request.
    soup_server_add_handler(server_, nullptr, &onRequest, this, nullptr);
    soup_server_add_websocket_handler(server_, std::string(agentPath).c_str(), nullptr, nullptr, &onWebSocket,
                                      this, nullptr);
    soup_server_add_websocket_handler(server_, std::string(viewerPath).c_str(), nullptr, nullptr, &onWebSocket,
                                      this, nullptr);

    GSocketAddress* socketAddress = g_inet_socket_address_new(address, options.port);
    g_object_unref(address);
    const gboolean listening = soup_server_listen(
        server_, socketAddress, tls ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &gerror);
    g_object_unref(socketAddress);
    if (!listening) {
        error = std::string("cannot listen: ") + gerror->message;
        g_error_free(gerror);
        return std::nullopt;
    }

    guint16 port = options.port;
    GSList* listeners = soup_server_get_listeners(server_);
    if (listeners) {
        GSocketAddress* local = g_socket_get_local_address(static_cast<GSocket*>(listeners->data), nullptr);
        if (local) {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
            g_object_unref(local);
        }
    }
    g_slist_free(listeners);

    const bool ipv6 = options.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + options.host + "]" : options.host;
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port);
}

void RendezvousWebSocketServer::onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                          void* self) {
    static_cast<const RendezvousWebSocketServer*>(self)->serve(message);
}

void RendezvousWebSocketServer::serve(SoupServerMessage* message) const {
    if (!site_) {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    WebAppSite::Request request;
    request.method = soup_server_message_get_method(message);
    GUri* uri = soup_server_message_get_uri(message);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    request.path = path ? path : "";
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    if (const char* host = soup_message_headers_get_one(headers, "Host")) request.host = host;
    if (const char* tags = soup_message_headers_get_list(headers, "If-None-Match")) request.ifNoneMatch = tags;
    request.secure = tls_;

    const WebAppSite::Response response = site_->respond(request);
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    std::string contentType;
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            contentType = value;
        } else {
            soup_message_headers_replace(out, name.c_str(), value.c_str());
        }
    }
    if (response.status == SOUP_STATUS_NOT_MODIFIED) return;
    // For a HEAD libsoup announces the body's length and sends none of it.
    soup_server_message_set_response(message, contentType.empty() ? nullptr : contentType.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
}

void RendezvousWebSocketServer::onWebSocket(SoupServer*, SoupServerMessage* message, const char* path,
                                            SoupWebsocketConnection* connection, void* self) {
    static_cast<RendezvousWebSocketServer*>(self)->accept(message, path ? path : "", connection);
}

void RendezvousWebSocketServer::accept(SoupServerMessage* message, const std::string& path,
                                       SoupWebsocketConnection* connection) {
    // libsoup matches handlers by path prefix; only the exact endpoints are served.
    if (path != agentPath && path != viewerPath) {
        soup_websocket_connection_close(connection, 1008, "unknown_path");
        return;
    }
    soup_websocket_connection_set_max_incoming_payload_size(connection, maxIncomingPayload_);
    soup_websocket_connection_set_keepalive_interval(connection, 0);

    auto link = std::make_shared<SoupLink>(connection);
    const RendezvousServer::ConnectionId id =
        path == agentPath ? relay_.openAgent(link, queryItem(message, "mac")) : relay_.openViewer(link);

    auto binding = std::make_unique<Binding>();
    binding->owner = this;
    binding->id = id;
    binding->socket = static_cast<SoupWebsocketConnection*>(g_object_ref(connection));
    g_signal_connect(connection, "message", G_CALLBACK(&Binding::onMessage), binding.get());
    g_signal_connect(connection, "closed", G_CALLBACK(&Binding::onClosed), binding.get());
    bindings_[id] = std::move(binding);
}

void RendezvousWebSocketServer::release(RendezvousServer::ConnectionId id) {
    const auto it = bindings_.find(id);
    if (it == bindings_.end()) return;
    std::unique_ptr<Binding> binding = std::move(it->second);
    bindings_.erase(it);
    g_signal_handlers_disconnect_by_data(binding->socket, binding.get());
    relay_.connectionClosed(id);
    // We are inside the socket's own "closed" signal: let go of it once that has returned.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer socket) -> gboolean {
            g_object_unref(socket);
            return G_SOURCE_REMOVE;
        },
        binding->socket, nullptr);
}

}  // namespace Kovra
