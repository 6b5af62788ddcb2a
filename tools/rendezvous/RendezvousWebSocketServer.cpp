/*
 * Serves the relay over HTTP and WebSocket on one io_context: RendezvousTransport accepts TCP
 * connections, enforces connection limits in total and per address, and creates a Session for each
 * socket, over TLS when a certificate was loaded. A Session reads HTTP requests and normalizes
 * each path. Requests under the two endpoint prefixes are upgraded to WebSocket and registered
 * with the RendezvousServer, and all others go to the WebAppSite. The relay answers through Link
 * objects that reach the Session only while it lives, and each Session queues outgoing text
 * against a byte budget. Sessions hold the transport by shared_ptr, and the server's destructor
 * sets its relay and site pointers to null so that late handlers see them gone.
 */
#include "tools/rendezvous/RendezvousWebSocketServer.h"

#include <ctime>
#include <deque>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "RemoteAgentCore/Log.h"

namespace Kovra {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Matched as prefixes when deciding to upgrade, then compared exactly once the WebSocket is open.
constexpr std::string_view agentPath = "/v2/agent";
constexpr std::string_view viewerPath = "/v2/viewer";
constexpr std::string_view serverName = "kovra-rendezvous";
// Requests to this server are a line and a few headers; the web viewer posts nothing.
constexpr std::size_t maxRequestHeaderBytes = 8 * 1024;
// The request parser stops with an error once a body exceeds this.
constexpr std::size_t maxRequestBodyBytes = 16 * 1024;
// A read buffer that grew for a large message is given back beyond this, so idle connections
// stay small.
constexpr std::size_t keptReadBufferBytes = 16 * 1024;
// Pause before trying accept again after a failure that is not a shutdown.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// "Thu, 17 Dec 2026 00:37:43 GMT"
std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    // The format yields 29 characters, well inside the 64-byte buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, length);
}

// Returns -1 for a non-hex digit, which every caller checks before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unreserved character set of URIs; only these may be decoded without changing a path's
// meaning.
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Escapes of unreserved characters decoded, the others in upper case, so that "/%2e%2e/" and
// "/../" are the same path.
std::string normalizeEscapes(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A '%' with fewer than two characters after it, or with non-hex digits, is copied as it
        // stands.
        if (path[i] == '%' && i + 2 < path.size()) {
            const int high = hexValue(path[i + 1]);
            const int low = hexValue(path[i + 2]);
            if (high >= 0 && low >= 0) {
                const char c = static_cast<char>(high * 16 + low);
                // For example "%2e" becomes "." and "%2f" becomes "%2F", so an escaped slash never
                // turns into a separator.
                if (isUnreserved(c)) {
                    out += c;
                } else {
                    out += '%';
                    out += digits[high];
                    out += digits[low];
                }
                // Skips the two hex digits just consumed.
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// Cuts at the last '/', so "/a/b" becomes "/a" and "/a" becomes empty.
void dropLastSegment(std::string& out) {
    const auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
}

// "." and ".." segments resolved the way a URL's path is (no path ever climbs above "/").
std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        // Consumes the input from the front, one rule per pass, until it is empty.
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            // Removing two characters from "/./x" leaves "/x", so the leading slash carries over
            // to the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // "/../x" becomes "/x" and the segment already emitted is dropped; trace "/a/b/../c":
            // "/a" and "/b" are appended, then "/../" drops "/b", then "/c" is appended, giving
            // "/a/c".
            in.remove_prefix(3);
            dropLastSegment(out);
        } else if (in == "/..") {
            in = "/";
            dropLastSegment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A plain segment runs from its leading slash up to the next one and is emitted
            // unchanged.
            auto next = in.find('/', in.front() == '/' ? 1 : 0);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    // Everything climbed away, as with "/..", becomes the root.
    return out.empty() ? "/" : out;
}

// Unlike normalizeEscapes, this fails the whole string on a truncated or invalid escape. Only '%'
// escapes are decoded; '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        // An escaped NUL ("%00") is refused as well.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The decoded value of `name` in "a=1&b=2" (the last one if repeated); nothing when absent or
// when the query is malformed.
std::optional<std::string> queryItem(std::string_view query, std::string_view name) {
    std::optional<std::string> value;
    // Empty items, as in "a=1&&b=2", are skipped; an item without '=' makes the whole query count
    // as malformed.
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view item = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (item.empty()) continue;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const auto key = percentDecode(item.substr(0, equals));
        auto decoded = percentDecode(item.substr(equals + 1));
        if (!key || !decoded) return std::nullopt;
        // Keys are compared after decoding, so "m%61c=x" matches "mac"; with "mac=a&mac=b" the
        // result is "b".
        if (*key == name) value = std::move(*decoded);
    }
    return value;
}

// What the relay's connection objects reach: the session, while it lives.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Implemented by Session, which Link forwards to.
    virtual void send(const std::string& text) = 0;
    virtual void close(int code, const std::string& reason) = 0;
};

// The relay receives these as its handle on a connection. The weak pointer lets a Session die
// while the relay still holds its Link; after that, send and close do nothing.
class Link final : public RendezvousConnection {
public:
    explicit Link(std::weak_ptr<SessionBase> session) : session_(std::move(session)) {}
    void send(const std::string& text) override {
        if (const auto session = session_.lock()) session->send(text);
    }
    void close(int code, const std::string& reason) override {
        if (const auto session = session_.lock()) session->close(code, reason);
    }

private:
    std::weak_ptr<SessionBase> session_;
};

}  // namespace

// What the listener and every connection share. Connections hold it, so it outlives the server
// object while the io_context still has their handlers.
struct RendezvousTransport : std::enable_shared_from_this<RendezvousTransport> {
    // listen fills options and tls later; until then the acceptor is closed.
    RendezvousTransport(asio::io_context& context, RendezvousServer& relay, const WebAppSite* site)
        : context(context), relay(&relay), site(site), acceptor(context), retry(context) {}

    void accept();
    void admit(tcp::socket socket);
    void released(const asio::ip::address& address);

    asio::io_context& context;
    // The server's destructor sets this to null, and each Session checks it before every call into
    // the relay.
    RendezvousServer* relay;  // nullptr once the server object is gone
    // Set to null at the same moment as relay; serve then answers 404.
    const WebAppSite* site;
    RendezvousWebSocketServer::Options options;
    // Present only when listen loaded a certificate and key; it decides which Session type admit
    // creates.
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    // Delays the next accept after an accept failure.
    asio::steady_timer retry;
    // Incremented in admit and decremented in released, which only the Session destructor calls.
    std::size_t open = 0;
    // Connections per source address; an entry is erased when its count returns to zero.
    std::map<asio::ip::address, std::size_t> perAddress;
    // Refusals counted across the server's life; used to thin out log lines.
    std::uint64_t refused = 0;
    // Set on the first accept failure in a run and cleared on the next success, so the run is
    // logged once.
    bool acceptFailing = false;
};

namespace {

// One TCP connection: TLS when configured, HTTP requests, then perhaps a WebSocket.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    // True for the TLS stream type, false for plain TCP.
    static constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(std::shared_ptr<RendezvousTransport> transport, tcp::socket socket, asio::ip::address address)
        : transport_(std::move(transport)), address_(std::move(address)), ws_(makeStream(std::move(socket), *transport_)),
          closeTimer_(transport_->context) {}

    // Runs only when no handler still holds the session. The relay is told first, then the
    // connection counts are freed.
    ~Session() override {
        release();
        transport_->released(address_);
    }

    // When a TLS handshake fails or times out, the handler drops its reference and the session is
    // destroyed.
    void start() {
        if constexpr (secure) {
            lowest().expires_after(transport_->options.handshakeTimeout);
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = this->shared_from_this()](const error_code& error) {
                                                 if (!error) self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    void send(const std::string& text) override {
        if (!open_ || closing_) return;
        // The check is skipped when the queue is empty, so one message of any size is accepted.
        // With a 1 MiB budget and 900 KiB queued, a 200 KiB message calls slowConsumer instead of
        // being queued.
        if (!outbox_.empty() && backlog_ + text.size() > transport_->options.maxSendBacklog) {
            slowConsumer();
            return;
        }
        outbox_.push_back(text);
        backlog_ += text.size();
        if (!writing_) writeNext();
    }

    // Queued messages are still written before the close frame; onWritten starts the close once
    // the outbox is empty. Later sends and closes are ignored.
    void close(int code, const std::string& reason) override {
        if (!open_ || closing_) return;
        closing_ = true;
        pendingClose_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        // What the relay sent before (an error explaining the close) goes out first.
        if (!writing_) startClose();
    }

private:
    static websocket::stream<Stream> makeStream(tcp::socket socket, RendezvousTransport& transport) {
        if constexpr (secure) {
            return websocket::stream<Stream>(std::move(socket), *transport.tls);
        } else {
            return websocket::stream<Stream>(std::move(socket));
        }
    }

    // During the HTTP phase timeouts are set on this TCP layer; after the upgrade the WebSocket's
    // own timeout option takes over.
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

    void readRequest() {
        // A request_parser handles only one message, so each request gets a new one. Bytes read
        // beyond this request stay in buffer_ for the next read.
        parser_.emplace();
        parser_->header_limit(maxRequestHeaderBytes);
        parser_->body_limit(maxRequestBodyBytes);
        lowest().expires_after(transport_->options.handshakeTimeout);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = this->shared_from_this()](const error_code& error, std::size_t) {
                             self->onRequest(error);
                         });
    }

    void onRequest(const error_code& error) {
        // The peer closed the connection cleanly between requests.
        if (error == http::error::end_of_stream) {
            shutdown();
            return;
        }
        if (error) {
            // A request we cannot read gets a plain refusal; time-outs and resets get nothing.
            if (error.category() == http::make_error_code(http::error::bad_target).category()) {
                respond(http::status::bad_request, false);
            }
            return;
        }
        request_ = parser_->release();
        parser_.reset();
        const std::string_view target = request_.target();
        const auto question = target.find('?');
        const std::string_view rawPath = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        // Targets in absolute form or "*" are refused.
        if (rawPath.empty() || rawPath.front() != '/') {
            respond(http::status::bad_request, false);
            return;
        }
        // Escapes are normalized before dot segments are resolved: "/v2/%61gent" becomes
        // "/v2/agent" and "/x/%2e%2e/v2/viewer" becomes "/v2/viewer".
        std::string path = removeDotSegments(normalizeEscapes(rawPath));
        // WebSockets on anything that starts like an endpoint are taken, and the wrong ones closed.
        if (path.starts_with(agentPath) || path.starts_with(viewerPath)) {
            // The endpoints speak WebSocket only.
            if (!websocket::is_upgrade(request_)) {
                respond(http::status::bad_request, request_.keep_alive());
                return;
            }
            // A missing or malformed query gives no mac, the same as no mac item.
            auto mac = path.starts_with(agentPath) ? queryItem(query, "mac") : std::nullopt;
            upgrade(std::move(path), std::move(mac));
            return;
        }
        serve(path);
    }

    void serve(const std::string& path) {
        const RendezvousTransport& transport = *transport_;
        if (!transport.site) {
            respond(http::status::not_found, request_.keep_alive());
            return;
        }
        WebAppSite::Request request;
        request.method = std::string(request_.method_string());
        request.path = path;
        if (const auto host = request_.find(http::field::host); host != request_.end()) {
            request.host = std::string(host->value());
        }
        std::string tags;
        // Several If-None-Match headers are joined into one comma-separated list.
        for (auto [it, end] = request_.equal_range(http::field::if_none_match); it != end; ++it) {
            if (!tags.empty()) tags += ", ";
            tags += it->value();
        }
        // Left unset when the header is absent, so an empty list is not taken for a missing
        // header.
        if (request_.count(http::field::if_none_match) > 0) request.ifNoneMatch = std::move(tags);
        request.secure = secure;

        const WebAppSite::Response answer = transport.site->respond(request);
        auto response = std::make_shared<http::response<http::span_body<const char>>>();
        response->version(request_.version());
        response->result(static_cast<unsigned>(answer.status));
        response->set(http::field::server, serverName);
        response->set(http::field::date, httpDate());
        for (const auto& [name, value] : answer.headers) response->set(name, value);
        response->keep_alive(request_.keep_alive());
        // A 304 carries no body, so only the framing fields are prepared.
        if (answer.status == 304) {
            response->prepare_payload();
        } else if (answer.headOnly) {
            // Announces the body's length and sends none of it.
            response->content_length(answer.body.size());
        } else {
            response->body() = beast::span<const char>(answer.body.data(), answer.body.size());
            response->prepare_payload();
        }
        write(std::move(response));
    }

    void respond(http::status status, bool keepAlive) {
        // A fixed HTTP/1.1 status line with an empty body.
        auto response = std::make_shared<http::response<http::span_body<const char>>>(status, 11);
        response->set(http::field::server, serverName);
        response->set(http::field::date, httpDate());
        response->keep_alive(keepAlive);
        response->prepare_payload();
        write(std::move(response));
    }

    void write(std::shared_ptr<http::response<http::span_body<const char>>> response) {
        // The request is no longer needed once the reply is built; clearing it frees its memory
        // while the connection waits.
        request_ = {};
        const bool keepAlive = response->keep_alive();
        lowest().expires_after(transport_->options.handshakeTimeout);
        auto& message = *response;
        // The handler holds the shared_ptr, which keeps the message alive until the write
        // completes. A write error leaves no handler pending, and the session ends.
        http::async_write(ws_.next_layer(), message,
                          [self = this->shared_from_this(), response = std::move(response),
                           keepAlive](const error_code& error, std::size_t) {
                              if (error) return;
                              if (keepAlive) {
                                  self->readRequest();
                              } else {
                                  self->shutdown();
                              }
                          });
    }

    // TLS sends its close_notify under the handshake timeout. Plain TCP half-closes the send side,
    // and the socket is closed when the session is destroyed.
    void shutdown() {
        if constexpr (secure) {
            lowest().expires_after(transport_->options.handshakeTimeout);
            ws_.next_layer().async_shutdown([self = this->shared_from_this()](const error_code&) {});
        } else {
            error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    void upgrade(std::string path, std::optional<std::string> mac) {
        const auto& options = transport_->options;
        // From here on the WebSocket keeps its own time: the handshake, then pings and silence.
        lowest().expires_never();
        // The third field turns on pings, which the idleTimeout option in the header describes.
        ws_.set_option(websocket::stream_base::timeout{options.handshakeTimeout, options.idleTimeout, true});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, serverName); }));
        ws_.read_message_max(options.maxMessageBytes);
        // Each queued string goes out as one frame.
        ws_.auto_fragment(false);
        // Beast performs the handshake with the request already read instead of reading another
        // one.
        ws_.async_accept(request_, [self = this->shared_from_this(), path = std::move(path),
                                    mac = std::move(mac)](const error_code& error) mutable {
            self->onAccepted(error, path, std::move(mac));
        });
    }

    void onAccepted(const error_code& error, const std::string& path, std::optional<std::string> mac) {
        request_ = {};
        if (error) return;
        // Set before the close calls below, which do nothing while open_ is false.
        open_ = true;
        RendezvousServer* relay = transport_->relay;
        // Paths that only start like an endpoint, such as "/v2/agentX", are upgraded and then
        // closed here with a policy code.
        if (path != agentPath && path != viewerPath) {
            close(RendezvousServer::closePolicy, "unknown_path");
        } else if (!relay) {
            close(RendezvousServer::closeGoingAway, "going_away");
        } else {
            // The Link gets a weak pointer, so the relay cannot keep this session alive.
            auto link = std::make_shared<Link>(this->weak_from_this());
            id_ = path == agentPath ? relay->openAgent(std::move(link), std::move(mac))
                                    : relay->openViewer(std::move(link));
        }
        // Reading starts in every branch; a failed read, including the end of a close, calls
        // release and ends the session.
        readMessage();
    }

    void readMessage() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](const error_code& error, std::size_t) {
            self->onMessage(error);
        });
    }

    void onMessage(const error_code& error) {
        if (error) {
            // Called on every read error, including a normal close, so the relay hears of it
            // exactly once.
            release();
            return;
        }
        RendezvousServer* relay = transport_->relay;
        // id_ is empty for a connection that was refused or already released; such a connection's
        // messages are discarded.
        if (id_ && relay) {
            if (ws_.got_text()) {
                const auto data = buffer_.cdata();
                relay->receiveText(*id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
            } else {
                // Binary messages reach the relay only as a byte count.
                relay->receiveBinary(*id_, buffer_.size());
            }
        }
        buffer_.consume(buffer_.size());
        // After a 1 MiB message, for example, the buffer shrinks back rather than keeping that
        // capacity while idle.
        if (buffer_.capacity() > keptReadBufferBytes) buffer_.shrink_to_fit();
        readMessage();
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        // The front string stays in outbox_ until onWritten, because the write reads its bytes in
        // place.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = this->shared_from_this()](const error_code& error, std::size_t) {
                            self->onWritten(error);
                        });
    }

    void onWritten(const error_code& error) {
        writing_ = false;
        // The finished message is popped whether or not the write failed, keeping backlog_ equal
        // to the bytes still queued.
        backlog_ -= outbox_.front().size();
        outbox_.pop_front();
        if (error) {
            dropQueued();
            return;
        }
        if (!outbox_.empty()) {
            writeNext();
        } else if (pendingClose_) {
            // The queue has drained, so a close requested during the writes can go out now.
            startClose();
        }
    }

    void startClose() {
        const websocket::close_reason reason = *pendingClose_;
        // Cleared first so one close request starts only one async_close.
        pendingClose_.reset();
        ws_.async_close(reason, [self = this->shared_from_this()](const error_code&) {});
    }

    // The peer does not read what it is sent: nothing more is queued for it, the close goes
    // out once the message on the wire is through, and a peer that takes even that no further
    // is cut off.
    void slowConsumer() {
        if (id_) log("rendezvous: connection " + std::to_string(*id_) + " does not read; closing it");
        closing_ = true;
        dropQueued();
        pendingClose_ = websocket::close_reason(static_cast<websocket::close_code>(RendezvousServer::closePolicy),
                                                "slow_consumer");
        if (!writing_) startClose();
        // If the close has not finished within the handshake timeout, closing the socket aborts
        // whatever is still pending.
        closeTimer_.expires_after(transport_->options.handshakeTimeout);
        // A weak pointer, so the timer does not keep the session alive; a session already gone is
        // left alone.
        closeTimer_.async_wait([weak = this->weak_from_this()](const error_code& error) {
            if (error) return;
            if (const auto self = weak.lock()) self->lowest().close();
        });
    }

    // Forgets the queued messages, all but the one being written (its bytes are on loan).
    void dropQueued() {
        // The message being written is kept; onWritten pops it when its write completes.
        const std::size_t keep = writing_ ? 1 : 0;
        while (outbox_.size() > keep) {
            backlog_ -= outbox_.back().size();
            outbox_.pop_back();
        }
    }

    // Tells the relay once that the connection is gone.
    void release() {
        // Also makes later send and close calls do nothing.
        closing_ = true;
        if (!id_) return;
        const auto id = *id_;
        // Cleared before the relay is called, so a repeated call returns early.
        id_.reset();
        if (RendezvousServer* relay = transport_->relay) relay->connectionClosed(id);
    }

    std::shared_ptr<RendezvousTransport> transport_;
    asio::ip::address address_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    // Present only while a request is being read.
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    asio::steady_timer closeTimer_;
    // Set only when the relay registered the connection.
    std::optional<RendezvousServer::ConnectionId> id_;
    bool open_ = false;
    // Once set, nothing more is queued.
    bool closing_ = false;
    bool writing_ = false;
    std::deque<std::string> outbox_;
    // Sum of the sizes of the strings in outbox_.
    std::size_t backlog_ = 0;
    // A close waiting for the outbox to drain.
    std::optional<websocket::close_reason> pendingClose_;
};

}  // namespace

void RendezvousTransport::accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& error, tcp::socket socket) {
        if (error) {
            // Aborted means stopListening ran; the loop ends without retrying.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            // Out of file descriptors, most likely: wait for connections to end.
            if (!self->acceptFailing) log("rendezvous: cannot accept connections: " + error.message());
            self->acceptFailing = true;
            self->retry.expires_after(acceptRetryDelay);
            self->retry.async_wait([self](const error_code& waitError) {
                // A cancelled wait, again from stopListening, does not restart accepting.
                if (!waitError) self->accept();
            });
            return;
        }
        self->acceptFailing = false;
        self->admit(std::move(socket));
        // Each completion starts the next accept, so exactly one is pending while listening.
        self->accept();
    });
}

void RendezvousTransport::admit(tcp::socket socket) {
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    // The peer may already be gone; the socket is then dropped, and nothing was counted for it.
    if (error) return;
    const asio::ip::address address = peer.address();
    // operator[] creates a zero entry for a new address; a refusal erases it again so refused
    // addresses leave no trace.
    std::size_t& fromThere = perAddress[address];
    // With the default of 256 per address, the 257th open connection from one address is refused.
    if (open >= options.maxConnections || fromThere >= options.maxConnectionsPerAddress) {
        if (fromThere == 0) perAddress.erase(address);
        // Logged sparingly: a flood of refusals must not become a flood of log lines.
        if (refused++ % 1000 == 0) {
            log("rendezvous: refusing connections (" + std::to_string(refused) + " so far; " +
                std::to_string(open) + " open)");
        }
        socket.close(error);
        return;
    }
    ++open;
    ++fromThere;
    // Sent messages are small and interactive; a failure to set this is ignored.
    socket.set_option(tcp::no_delay(true), error);
    if (tls) {
        auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_from_this(),
                                                                                       std::move(socket), address);
        session->start();
    } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), std::move(socket), address);
        session->start();
    }
}

void RendezvousTransport::released(const asio::ip::address& address) {
    // Mirrors admit: the total and the address's count both drop by one.
    --open;
    const auto found = perAddress.find(address);
    if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
}

RendezvousWebSocketServer::RendezvousWebSocketServer(asio::io_context& context, RendezvousServer& relay,
                                                     const WebAppSite* site)
    : transport_(std::make_shared<RendezvousTransport>(context, relay, site)) {}

RendezvousWebSocketServer::~RendezvousWebSocketServer() {
    stopListening();
    // Sessions can outlive this object. From now on they close new WebSockets with going_away and
    // answer HTTP with 404.
    transport_->relay = nullptr;
    transport_->site = nullptr;
}

std::optional<std::string> RendezvousWebSocketServer::listen(const Options& options, std::string& error) {
    RendezvousTransport& transport = *transport_;
    if (transport.acceptor.is_open()) {
        error = "already listening";
        return std::nullopt;
    }
    error_code code;
    // Host names are refused here; only numeric addresses parse.
    const asio::ip::address address = asio::ip::make_address(options.host, code);
    if (code) {
        error = "not a numeric IP address: " + options.host;
        return std::nullopt;
    }
    const bool tls = options.tlsCertificateFile.has_value();
    // A certificate without a key, or a key without a certificate, is refused.
    if (tls != options.tlsKeyFile.has_value()) {
        error = "a TLS certificate needs its key, and the other way round";
        return std::nullopt;
    }
    if (tls) {
        asio::ssl::context context(asio::ssl::context::tls_server);
        // Only TLS 1.2 and later are accepted.
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        context.use_certificate_chain_file(*options.tlsCertificateFile, code);
        if (!code) context.use_private_key_file(*options.tlsKeyFile, asio::ssl::context::pem, code);
        if (code) {
            error = "cannot load the TLS certificate: " + code.message();
            return std::nullopt;
        }
        // Idle connections give their TLS buffers back.
        SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Stored before any accept, because admit chooses the Session type from it.
        transport.tls.emplace(std::move(context));
    }
    transport.options = options;

    const tcp::endpoint endpoint(address, options.port);
    transport.acceptor.open(endpoint.protocol(), code);
    // Lets a restarted server bind its port while old connections from the previous run linger.
    if (!code) transport.acceptor.set_option(asio::socket_base::reuse_address(true), code);
    if (!code) transport.acceptor.bind(endpoint, code);
    if (!code) transport.acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        error_code ignored;
        transport.acceptor.close(ignored);
        error = "cannot listen: " + code.message();
        return std::nullopt;
    }
    // Read back from the socket, so port 0 reports the port the system chose.
    const std::uint16_t port = transport.acceptor.local_endpoint(code).port();
    transport.accept();

    const std::string host = address.is_v6() ? "[" + options.host + "]" : options.host;
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port);
}

void RendezvousWebSocketServer::stopListening() {
    error_code ignored;
    // Closing aborts the pending accept, which then stops the accept loop.
    transport_->acceptor.close(ignored);
    // Cancels a pending retry, which would otherwise start accepting again.
    transport_->retry.cancel();
}

std::size_t RendezvousWebSocketServer::connectionCount() const {
    // Counts sessions from admit until their destruction, HTTP and WebSocket alike.
    return transport_->open;
}

}  // namespace Kovra
