#pragma once

#include <string>

namespace Kovra {

// One WebSocket as the relay sees it. The transport reports what arrives on it to
// RendezvousServer; the server answers through these two calls only.
class RendezvousConnection {
public:
    virtual ~RendezvousConnection() = default;

    // Sends one text frame. Does nothing once the connection is closing.
    virtual void send(const std::string& text) = 0;

    // Starts an orderly close with a WebSocket close code and a short reason.
    virtual void close(int code, const std::string& reason) = 0;
};

}  // namespace Kovra
