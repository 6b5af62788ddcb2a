#pragma once

#include "platform/MainQueue.h"
#include "signaling/WebSocketTransport.h"

typedef struct _SoupSession SoupSession;

namespace Kovra {

// WebSocket client connections over libsoup 3 on the GLib main context that is the calling
// thread's default when the transport is made (the main loop). wss:// verifies the server's
// certificate against the system's trust store; nothing here relaxes that. Request headers are
// never logged.
class SoupWebSocketTransport final : public WebSocketTransport {
public:
    // Largest incoming message accepted (libsoup's server limit for a frame).
    static constexpr unsigned long maxIncomingMessageBytes = 1024 * 1024;

    // The queue times the opening handshake.
    explicit SoupWebSocketTransport(MainQueue& queue);
    ~SoupWebSocketTransport() override;
    SoupWebSocketTransport(const SoupWebSocketTransport&) = delete;
    SoupWebSocketTransport& operator=(const SoupWebSocketTransport&) = delete;

    std::shared_ptr<WebSocketConnection> open(WebSocketRequest request, WebSocketEvents events) override;

private:
    MainQueue& queue_;
    SoupSession* session_;
};

}  // namespace Kovra
