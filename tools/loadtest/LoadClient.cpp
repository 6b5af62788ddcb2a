#include "tools/loadtest/LoadClient.h"

#include "RemoteAgentCore/Kovra.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <charconv>

namespace Kovra::LoadTest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<ServerAddress> parseServerUrl(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    if (const auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
    // rfind, so that "[::1]:9000" splits at the port's colon and not at one inside the IPv6
    // address.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = rest.substr(0, colon);
    const std::string portText = rest.substr(colon + 1);
    std::uint16_t port = 0;
    // from_chars fails on text that does not start with a digit and on values above 65535; port 0
    // is refused as well.
    if (portText.empty() || std::from_chars(portText.data(), portText.data() + portText.size(), port).ec != std::errc() ||
        port == 0) {
        return std::nullopt;
    }
    if (host == "localhost") host = "127.0.0.1";
    // Brackets are stripped so that make_address sees a bare "::1"; the length test keeps "[]"
    // from turning into an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error || !address.is_loopback()) return std::nullopt;
    // .host keeps the text as the caller spelled it, such as "localhost:9000", for the Host
    // header, while the endpoint holds the resolved address.
    return ServerAddress{.url = url, .endpoint = tcp::endpoint(address, port), .host = rest};
}

LoadClient::LoadClient(asio::io_context& io, KovraKeyPair key, std::string role)
    : socket_(io), key_(std::move(key)), role_(std::move(role)) {}

void LoadClient::open(const ServerAddress& server, const std::string& path,
                      const std::optional<asio::ip::address>& source, Events events) {
    // Events are stored first so that any failure below can be reported through them.
    events_ = std::move(events);
    auto& stream = beast::get_lowest_layer(socket_);
    if (source) {
        beast::error_code error;
        stream.socket().open(server.endpoint.protocol(), error);
        // The port is picked at connect time, per destination: thousands of bound sockets would
        // otherwise each take one of the machine's ephemeral ports for good.
        const int yes = 1;
        if (!error) setsockopt(stream.socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
        // Port 0 here: only the source address is chosen.
        if (!error) stream.socket().bind(tcp::endpoint(*source, 0), error);
        if (error) {
            // The failure is posted and not reported at once, so that failed runs from the
            // io_context after open returns, as every other failure does.
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->fail("bind_failed"); });
            return;
        }
    }
    stream.expires_after(std::chrono::seconds(30));
    stream.async_connect(server.endpoint, [self = shared_from_this(), host = server.host, path](beast::error_code error) {
        // close() or fail may have ended the client while the connect was pending.
        if (self->ended_) return;
        if (error) return self->fail("connect_failed");
        beast::get_lowest_layer(self->socket_).expires_never();
        // Small messages go out at once: Nagle's wait would be measured as the server's latency.
        beast::error_code ignored;
        beast::get_lowest_layer(self->socket_).socket().set_option(tcp::no_delay(true), ignored);
        self->socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        self->socket_.read_message_max(1024 * 1024);
        self->socket_.async_handshake(host, path, [self](beast::error_code error) {
            if (self->ended_) return;
            if (error) return self->fail("handshake_failed");
            // open_ is set before writeNext, so that anything send() queued before the handshake
            // goes out now.
            self->open_ = true;
            self->read();
            self->writeNext();
        });
    });
}

void LoadClient::send(std::string text) {
    // After close() or the end, text is dropped without any event.
    if (ended_ || closing_) return;
    queue_.push_back(std::move(text));
    // writing_ keeps at most one async_write outstanding; writeNext chains the rest.
    if (open_ && !writing_) writeNext();
}

void LoadClient::close() {
    if (ended_ || closing_) return;
    closing_ = true;
    // Not connected yet: the socket is closed at once and the pending connect handler returns at
    // its ended_ check.
    if (!open_) {
        ended_ = true;
        beast::get_lowest_layer(socket_).close();
        return;
    }
    // If a write is in flight, its completion reaches writeNext, which starts the close once the
    // queue is empty.
    if (!writing_) writeNext();
}

void LoadClient::writeNext() {
    if (ended_) return;
    if (queue_.empty()) {
        writing_ = false;
        if (closing_) {
            writing_ = true;  // no write may start while the close handshake runs
            socket_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
                self->ended_ = true;
            });
        }
        return;
    }
    writing_ = true;
    socket_.text(true);
    // The buffer points into queue_.front(), which stays in place until the pop_front in the
    // completion; push_back on a deque does not move existing elements.
    socket_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (self->ended_) return;
        // An empty reason while closing means fail reports nothing.
        if (error) return self->fail(self->closing_ ? std::string() : "write_failed");
        self->queue_.pop_front();
        self->writeNext();
    });
}

void LoadClient::read() {
    socket_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (self->ended_) return;
        if (error) {
            // Read errors during this side's own close are expected and stay silent.
            if (self->closing_) return self->fail(std::string());
            if (error == websocket::error::closed) {
                const auto& reason = self->socket_.reason();
                // A server close with code 1008 and reason "rate_limited" becomes "close 1008
                // rate_limited".
                return self->fail("close " + std::to_string(reason.code) +
                                  (reason.reason.empty() ? "" : " " + std::string(reason.reason.c_str())));
            }
            return self->fail("connection_lost");
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        // The whole buffer is consumed so that the next message starts from empty.
        self->buffer_.consume(self->buffer_.size());
        self->received(text);
        // A callback from received may have ended the client; in that case no new read is armed.
        if (!self->ended_) self->read();
    });
}

void LoadClient::received(const std::string& text) {
    if (closing_) return;
    // A bare "pong" answers a "ping" and is not JSON.
    if (text == "pong") {
        if (events_.pong) events_.pong();
        return;
    }
    // Parsing does not throw: bad text yields a discarded value, which fails the object test and
    // is handed up as a synthetic error.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        if (events_.message) events_.message(nlohmann::json{{"type", "error"}, {"error", "unreadable_from_server"}});
        return;
    }
    const auto& type = message["type"].get_ref<const std::string&>();
    // The challenge is answered only before sign-in, with a signature over the role, the key's id
    // and the nonce; a later "challenge" goes up as an ordinary message.
    if (!authed_ && type == "challenge" && message.contains("nonce") && message["nonce"].is_string()) {
        const nlohmann::json auth = {{"type", "auth"},
                                     {"key", key_.publicKey()},
                                     {"sig", key_.sign(authMessage(role_, key_.id(), message["nonce"].get<std::string>()))}};
        send(auth.dump());
        return;
    }
    if (!authed_ && type == "authed") {
        authed_ = true;
        if (events_.authed) events_.authed();
        return;
    }
    if (events_.message) events_.message(message);
}

void LoadClient::fail(const std::string& why) {
    // Runs at most once; any handler still pending sees ended_ and returns.
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
    // An empty reason: the end this side asked for.
    if (!why.empty() && !closing_ && events_.failed) events_.failed(why);
}

}  // namespace Kovra::LoadTest
