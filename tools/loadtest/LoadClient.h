#pragma once

#include "RemoteAgentCore/KovraKeyPair.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kovra::LoadTest {

// A server to load: "ws://127.0.0.1:PORT" resolved to its endpoint.
struct ServerAddress {
    std::string url;
    boost::asio::ip::tcp::endpoint endpoint;
    std::string host;  // the Host header, "127.0.0.1:PORT"
};

// ws://HOST:PORT with a numeric loopback address (127.0.0.0/8, [::1]) or "localhost"; nothing for
// anything else, so that the load never leaves this machine.
std::optional<ServerAddress> parseServerUrl(const std::string& url);

// One simulated computer or phone: a WebSocket to the server that answers the challenge with its
// key, then hands every message up. Single-threaded: everything runs on the io_context's thread.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
public:
    struct Events {
        std::function<void()> authed;
        // Every JSON object after the challenge ("error" included, also before "authed").
        std::function<void(const nlohmann::json&)> message;
        std::function<void()> pong;
        // The connection ended without close() from this side: "connect_failed", "close 1008 rate_limited", …
        std::function<void(const std::string& why)> failed;
    };

    // role is "agent" or "viewer": the role of the auth text; the agent signs its Mac ID, which
    // is its key's identifier like a phone's device id.
    LoadClient(boost::asio::io_context& io, KovraKeyPair key, std::string role);

    void open(const ServerAddress& server, const std::string& path,
              const std::optional<boost::asio::ip::address>& source, Events events);
    void send(std::string text);
    // A normal close (1000) after what is queued; no events follow.
    void close();

    bool authed() const { return authed_; }
    // Failed or closed: nothing more comes from it.
    bool ended() const { return ended_; }
    const KovraKeyPair& key() const { return key_; }

private:
    void read();
    void received(const std::string& text);
    void writeNext();
    void fail(const std::string& why);

    boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    KovraKeyPair key_;
    std::string role_;
    Events events_;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool authed_ = false;
};

}  // namespace Kovra::LoadTest
