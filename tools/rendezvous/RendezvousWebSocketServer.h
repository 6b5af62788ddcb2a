#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tools/rendezvous/RendezvousServer.h"
#include "tools/rendezvous/WebAppSite.h"

namespace Kovra {

struct RendezvousTransport;

// The HTTP and WebSocket transport of the relay (Beast over Asio), on the io_context of the
// server's one thread. Two WebSocket endpoints, "/v2/agent" and "/v2/viewer"; everything they
// receive goes to the RendezvousServer, which answers through the connection objects made here.
// Every other request goes to the web site, when there is one (else 404).
//
// The transport holds each connection to its bounds: whole messages (however fragmented), the
// bytes queued for a peer that does not read, the time to finish the handshake, silence, and
// the number of connections per source address and in all.
class RendezvousWebSocketServer {
public:
    struct Options {
        std::string host;  // a numeric IPv4 or IPv6 address
        std::uint16_t port = 0;
        std::optional<std::string> tlsCertificateFile;  // PEM; with the key: wss://
        std::optional<std::string> tlsKeyFile;
        // A message over this (all its fragments together) closes the connection with 1009;
        // smaller ones over the relay's own limit still reach the relay, which refuses them.
        std::size_t maxMessageBytes = 1024 * 1024;
        // Bytes of messages waiting to go to one peer; a message that would pass it closes the
        // connection with 1008 "slow_consumer". One message is always accepted.
        std::size_t maxSendBacklog = 1024 * 1024;
        // From the TCP connection to the open WebSocket (TLS, request, upgrade); also the wait
        // for each further request on a kept-alive HTTP connection and for a close to finish.
        std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
        // A WebSocket silent for half of this gets a ping; silent for all of it, it is closed.
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
        std::size_t maxConnections = 50'000;
        std::size_t maxConnectionsPerAddress = 256;
    };

    RendezvousWebSocketServer(boost::asio::io_context& context, RendezvousServer& relay,
                              const WebAppSite* site = nullptr);
    ~RendezvousWebSocketServer();
    RendezvousWebSocketServer(const RendezvousWebSocketServer&) = delete;
    RendezvousWebSocketServer& operator=(const RendezvousWebSocketServer&) = delete;

    // Starts listening. On success the base URL ("ws://127.0.0.1:40123", the port as bound);
    // on failure nothing, with the reason in `error`.
    std::optional<std::string> listen(const Options& options, std::string& error);

    // Stops taking new connections; the open ones stay.
    void stopListening();

    // Open TCP connections, HTTP and WebSocket.
    std::size_t connectionCount() const;

private:
    std::shared_ptr<RendezvousTransport> transport_;
};

}  // namespace Kovra
