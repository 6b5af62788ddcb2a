#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// A tiny WebSocket server on 127.0.0.1 (ephemeral port) on the thread-default main context.
// At "/v2/agent" it echoes every frame, except: "close" closes with 1000, "binary" answers with
// the bytes 0 1 2, "push" sends {"type":"viewer-joined"}. Optionally over TLS.
class FakeWebSocketServer {
public:
    // With a PEM certificate and key, the server speaks TLS (wss://).
    explicit FakeWebSocketServer(const std::string& certificateAndKeyPem = "");
    ~FakeWebSocketServer();
    FakeWebSocketServer(const FakeWebSocketServer&) = delete;
    FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const;

    // Frames the server sends on its own, to the newest connection.
    void sendToNewest(const std::string& text);

    struct Peer {
        SoupWebsocketConnection* connection = nullptr;
        std::optional<std::string> authorization;
        std::string query;
        std::vector<std::string> received;
        bool closed = false;
        int closeCode = 0;  // what the client closed with, once closed
    };
    std::vector<Peer> peers;
    bool allClosed() const;

private:
    static void handshake(SoupServer*, SoupServerMessage* message, const char*, SoupWebsocketConnection* connection,
                          gpointer self);
    static void onMessage(SoupWebsocketConnection* connection, gint type, GBytes* data, gpointer self);
    static void onClosed(SoupWebsocketConnection* connection, gpointer self);
    Peer* peerOf(SoupWebsocketConnection* connection);

    SoupServer* server_;
    bool tls_ = false;
    int port_ = 0;
};

}  // namespace Kovra
