#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/rendezvous/RendezvousServer.h"
#include "tools/rendezvous/WebAppSite.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;
typedef struct _GHashTable GHashTable;

namespace Kovra {

// The libsoup transport of the relay: one HTTP server on the GLib main loop with the two
// WebSocket endpoints "/v2/agent" and "/v2/viewer". Everything it receives goes to the
// RendezvousServer; the relay answers through the connection objects made here. Every other
// request goes to the web site, when there is one (else 404).
class RendezvousWebSocketServer {
public:
    struct Options {
        std::string host;  // a numeric IPv4 or IPv6 address
        std::uint16_t port = 0;
        std::optional<std::string> tlsCertificateFile;  // PEM; with the key: wss://
        std::optional<std::string> tlsKeyFile;
        // libsoup closes a connection (1009) on a frame larger than this; smaller frames over the
        // relay's own limit still reach the relay, which refuses them with an error message.
        std::size_t maxIncomingPayload = 1024 * 1024;
    };

    explicit RendezvousWebSocketServer(RendezvousServer& relay, const WebAppSite* site = nullptr);
    ~RendezvousWebSocketServer();
    RendezvousWebSocketServer(const RendezvousWebSocketServer&) = delete;
    RendezvousWebSocketServer& operator=(const RendezvousWebSocketServer&) = delete;

    // Starts listening. On success the base URL ("ws://127.0.0.1:40123", the port as bound);
    // on failure nothing, with the reason in `error`.
    std::optional<std::string> listen(const Options& options, std::string& error);

private:
    struct Binding;

    static void onRequest(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                          void* self);
    void serve(SoupServerMessage* message) const;
    static void onWebSocket(SoupServer* server, SoupServerMessage* message, const char* path,
                            SoupWebsocketConnection* connection, void* self);
    void accept(SoupServerMessage* message, const std::string& path, SoupWebsocketConnection* connection);
    void release(RendezvousServer::ConnectionId id);

    RendezvousServer& relay_;
    const WebAppSite* site_;
    SoupServer* server_ = nullptr;
    bool tls_ = false;
    std::size_t maxIncomingPayload_ = 0;
    std::map<RendezvousServer::ConnectionId, std::unique_ptr<Binding>> bindings_;
};

}  // namespace Kovra
