#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kovra {

// One WebSocket client connection (or the attempt to make one).
class WebSocketConnection {
public:
    // Called with nothing on success, or with a description of the failure.
    using SendCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~WebSocketConnection() = default;

    // Sends one text frame. Texts sent before the connection opens go out when it opens.
    virtual void sendText(std::string text, SendCompletion completion) = 0;

    // Closes with the code and no reason, or abandons the handshake. No event is delivered
    // afterwards, and completions of texts still waiting for the open are dropped.
    virtual void cancel(std::uint16_t closeCode) = 0;
};

struct WebSocketRequest {
    std::string url;  // ws:// or wss://
    // Extra request headers. They may carry credentials: transports never log them.
    std::vector<std::pair<std::string, std::string>> headers;
    // How long the opening handshake may take.
    std::chrono::nanoseconds timeout{std::chrono::seconds{60}};
};

// What a connection reports, on the main thread. Every frame is a successful receive; after a
// failure nothing more is reported.
struct WebSocketEvents {
    std::function<void()> onOpen;
    std::function<void(std::string text)> onText;
    std::function<void(Bytes data)> onBinary;
    std::function<void(std::string error)> onFailure;  // handshake refused, network error, close
};

// Opens connections. The returned connection is never null; a bad URL or a refused handshake
// is reported through onFailure.
class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;
    virtual std::shared_ptr<WebSocketConnection> open(WebSocketRequest request, WebSocketEvents events) = 0;
};

}  // namespace Kovra
