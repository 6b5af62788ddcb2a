#pragma once

#include "signaling/WebSocketTransport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// A scriptable transport for tests: records every connection opened, what was sent on it and
// how it was cancelled; the test plays the server's side through the connection's events.
class FakeWebSocketConnection final : public WebSocketConnection {
public:
    FakeWebSocketConnection(WebSocketRequest request, WebSocketEvents events)
        : request(std::move(request)), events(std::move(events)) {}

    void sendText(std::string text, SendCompletion completion) override;
    void cancel(std::uint16_t closeCode) override;

    // The server's side. These deliver even after cancel(), so tests can check that the owner
    // ignores late events of an old connection.
    void open() { events.onOpen(); }
    void receiveText(const std::string& text) { events.onText(text); }
    void receiveBinary(const Bytes& data) { events.onBinary(data); }
    void fail(const std::string& error) { events.onFailure(error); }

    const WebSocketRequest request;
    const WebSocketEvents events;
    std::vector<std::string> sent;
    std::optional<std::uint16_t> cancelCode;
    // While set, sends fail with this description (and are not recorded in `sent`).
    std::optional<std::string> sendError;
    // While set, send completions wait in `heldCompletions` until finishHeldSends().
    bool holdCompletions = false;
    std::vector<SendCompletion> heldCompletions;
    void finishHeldSends(const std::optional<std::string>& error);
};

class FakeWebSocketTransport final : public WebSocketTransport {
public:
    std::shared_ptr<WebSocketConnection> open(WebSocketRequest request, WebSocketEvents events) override;

    // Every connection ever opened, oldest first.
    std::vector<std::shared_ptr<FakeWebSocketConnection>> connections;
    std::shared_ptr<FakeWebSocketConnection> last() const { return connections.empty() ? nullptr : connections.back(); }
};

}  // namespace Kovra
