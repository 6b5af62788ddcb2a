// The real kovra-rendezvous on 127.0.0.1 held to its bounds by clients that misbehave: one that
// never reads, one that sends a message in endless fragments, silent ones, too many at once.
// The clients are Beast WebSockets on an io_context of their own; every wait is for an event,
// with a limit only so that a broken server cannot hang the suite.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "tests/support/RendezvousProcess.h"

using namespace Kovra;
using namespace std::chrono_literals;
using nlohmann::json;
using Kovra::Testing::RendezvousProcess;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto eventLimit = 20s;
// How far the server's resident memory may grow while it holds a misbehaving client off.
constexpr long allowedGrowthKiB = 8 * 1024;

std::uint16_t portOf(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0;
}

// Runs the context until the operation started by `start` completes; its error, or timed_out
// when the limit passed first (the operation is then cancelled by closing `socket`).
error_code await(asio::io_context& context, tcp::socket& socket,
                 const std::function<void(std::function<void(error_code)>)>& start) {
    auto result = std::make_shared<std::optional<error_code>>();
    start([result](error_code error) { *result = error; });
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + eventLimit;
    while (!*result && context.run_one_until(deadline) > 0) {
    }
    if (*result) return **result;
    error_code ignored;
    socket.close(ignored);
    context.restart();
    while (!*result && context.run_one() > 0) {
    }
    return asio::error::timed_out;
}

class Client {
public:
    explicit Client(asio::io_context& context) : context_(context), ws_(context) {}

    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

    // TCP from `source` (any 127.x.y.z) and the WebSocket handshake; false when either failed.
    bool open(std::uint16_t port, const std::string& target, const std::string& source = "127.0.0.1") {
        error_code error;
        socket().open(tcp::v4(), error);
        if (!error) socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
        if (error) {
            ADD_FAILURE() << "cannot bind to " << source << ": " << error.message();
            return false;
        }
        const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        error = await(context_, socket(), [&](auto done) { socket().async_connect(server, done); });
        if (error) return false;
        error = await(context_, socket(), [&](auto done) {
            ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [done](error_code e) { done(e); });
        });
        return !error;
    }

    error_code sendText(const std::string& text) {
        ws_.text(true);
        return await(context_, socket(), [&](auto done) {
            ws_.async_write(asio::buffer(text), [done](error_code e, std::size_t) { done(e); });
        });
    }
    void send(const json& message) { EXPECT_FALSE(sendText(message.dump())); }

    // The next text message; nothing once the connection ended (then `closed()` tells why).
    std::optional<std::string> nextText() {
        buffer_.consume(buffer_.size());
        const error_code error = await(context_, socket(), [&](auto done) {
            ws_.async_read(buffer_, [done](error_code e, std::size_t) { done(e); });
        });
        if (error) {
            ended_ = error;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer_.data());
    }
    json next() {
        const auto text = nextText();
        EXPECT_TRUE(text) << "the connection ended: " << ended_.message();
        return json::parse(text.value_or(""), nullptr, false);
    }

    // Reads until the connection ends; how many messages came before.
    std::size_t drain() {
        std::size_t count = 0;
        while (nextText()) ++count;
        return count;
    }
    websocket::close_reason closeReason() const { return ws_.reason(); }

private:
    asio::io_context& context_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    error_code ended_;
};

class RendezvousBoundsTest : public ::testing::Test {
protected:
    void signIn(Client& client, const KovraKeyPair& keys, const std::string& role) {
        const json challenge = client.next();
        ASSERT_EQ(challenge.value("type", ""), "challenge");
        client.send({{"type", "auth"},
                     {"key", keys.publicKey()},
                     {"sig", keys.sign(authMessage(role, keys.id(), challenge.value("nonce", "")))}});
        ASSERT_EQ(client.next().value("type", ""), "authed");
    }

    asio::io_context context;
    KovraKeyPair macKeys = KovraKeyPair::generate();
    KovraKeyPair phoneKeys = KovraKeyPair::generate();
};

TEST_F(RendezvousBoundsTest, APhoneThatNeverReadsIsClosedAndCostsTheServerLittle) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    const std::uint16_t port = portOf(server.url);
    Client agent(context);
    ASSERT_TRUE(agent.open(port, "/v2/agent?mac=" + macKeys.id()));
    ASSERT_NO_FATAL_FAILURE(signIn(agent, macKeys, "agent"));
    Client phone(context);
    ASSERT_TRUE(phone.open(port, "/v2/viewer"));
    ASSERT_NO_FATAL_FAILURE(signIn(phone, phoneKeys, "viewer"));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    ASSERT_EQ(phone.next().value("type", ""), "joined");
    ASSERT_EQ(agent.next().value("type", ""), "viewer-joined");
    const long before = residentKiB(server.process.pid());

    // 30 MB of offers for a phone that reads none of them; the agent's "pong" tells that the
    // server has handled every one.
    const std::string offer = json{{"type", "offer"}, {"sdp", std::string(200'000, 'a')}, {"session", "S"},
                                   {"sig", "x"}}.dump();
    constexpr int offers = 150;
    for (int i = 0; i < offers; ++i) ASSERT_FALSE(agent.sendText(offer)) << i;
    ASSERT_FALSE(agent.sendText("ping"));
    EXPECT_EQ(agent.nextText(), "pong");
    const long grown = residentKiB(server.process.pid()) - before;
    EXPECT_LT(grown, allowedGrowthKiB) << "KiB";

    // What was on its way still arrives, then the close that says why.
    const std::size_t received = phone.drain();
    EXPECT_LT(received, std::size_t(offers));
    EXPECT_EQ(phone.closeReason().code, 1008);
    EXPECT_EQ(phone.closeReason().reason, "slow_consumer");
    EXPECT_EQ(agent.nextText(), R"({"reason":"viewer_left","type":"bye"})");
}

TEST_F(RendezvousBoundsTest, AMessageInEndlessFragmentsIsRefusedWithoutBeingKept) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    Client client(context);
    ASSERT_TRUE(client.open(portOf(server.url), "/v2/viewer"));
    ASSERT_EQ(client.next().value("type", ""), "challenge");
    const long before = residentKiB(server.process.pid());

    // 64 MiB in fragments of 64 KiB, each far below any frame limit, one message together.
    const std::string fragment(64 * 1024, ' ');
    constexpr std::size_t total = 64 * 1024 * 1024;
    client.ws().auto_fragment(false);
    client.ws().text(true);
    std::size_t sent = 0;
    error_code error;
    while (sent < total && !error) {
        error = await(context, client.socket(), [&](auto done) {
            client.ws().async_write_some(false, asio::buffer(fragment), [done](error_code e, std::size_t) { done(e); });
        });
        if (!error) sent += fragment.size();
    }
    EXPECT_LT(sent, total) << "the server took the whole message";
    const long grown = residentKiB(server.process.pid()) - before;
    EXPECT_LT(grown, allowedGrowthKiB) << "KiB";
    // The close (1009) may be overtaken by the reset of the writes that followed it.
    if (!error) {
        client.drain();
        EXPECT_EQ(client.closeReason().code, 1009);
    }

    // The server is still there for everyone else.
    Client next(context);
    ASSERT_TRUE(next.open(portOf(server.url), "/v2/viewer"));
    EXPECT_EQ(next.next().value("type", ""), "challenge");
}

// Raw frames from the server (never masked): their opcodes, as far as they are complete.
std::vector<int> opcodes(const std::string& bytes) {
    std::vector<int> found;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        std::uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        std::size_t header = 2;
        if (length >= 126) {
            const std::size_t extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size()) break;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
            header += extra;
        }
        if (at + header + length > bytes.size()) break;
        found.push_back(static_cast<unsigned char>(bytes[at]) & 0x0f);
        at += header + length;
    }
    return found;
}

// Everything the server sends on `socket` until it ends the connection.
std::string readToEnd(asio::io_context& context, tcp::socket& socket) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        std::size_t got = 0;
        const error_code error = await(context, socket, [&](auto done) {
            socket.async_read_some(asio::buffer(chunk), [done, &got](error_code e, std::size_t n) {
                got = n;
                done(e);
            });
        });
        bytes.append(chunk, got);
        if (error) {
            EXPECT_NE(error, asio::error::timed_out) << "the server kept the connection";
            return bytes;
        }
    }
}

TEST_F(RendezvousBoundsTest, SilentConnectionsAreClosedAndLiveOnesArePinged) {
    // Short enough for a quick test, long enough that a busy machine still answers its pings in
    // time (a ping every 2 s).
    RendezvousProcess server("127.0.0.1:0", {"--handshake-timeout", "3", "--idle-timeout", "4"});
    ASSERT_FALSE(server.url.empty());
    const std::uint16_t port = portOf(server.url);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

    // No request at all, and a request that never ends.
    for (const std::string& said : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
        SCOPED_TRACE(said);
        tcp::socket socket(context);
        ASSERT_FALSE(await(context, socket, [&](auto done) { socket.async_connect(endpoint, done); }));
        if (!said.empty()) asio::write(socket, asio::buffer(said));
        EXPECT_EQ(readToEnd(context, socket), "");
    }

    // A WebSocket that answers nothing, not even pings: pinged, then closed.
    Client silent(context);
    ASSERT_TRUE(silent.open(port, "/v2/viewer"));
    // (The challenge may have come with the handshake's answer, into the client's own buffer.)
    const auto frames = opcodes(readToEnd(context, silent.socket()));
    EXPECT_NE(std::find(frames.begin(), frames.end(), 0x9), frames.end()) << "no ping";

    // One that answers the pings (Beast does while a read is pending) outlives several of them.
    Client live(context);
    ASSERT_TRUE(live.open(port, "/v2/viewer"));
    ASSERT_EQ(live.next().value("type", ""), "challenge");
    int pings = 0;
    live.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });
    beast::flat_buffer buffer;
    auto read = std::make_shared<std::optional<error_code>>();
    live.ws().async_read(buffer, [read](error_code e, std::size_t) { *read = e; });
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + eventLimit;
    while (!*read && pings < 3 && context.run_one_until(deadline) > 0) {
    }
    ASSERT_FALSE(*read) << "the connection ended: " << read->value().message();
    ASSERT_GE(pings, 3);
    // Still open: a keep-alive of our own is answered.
    ASSERT_FALSE(live.sendText("ping"));
    context.restart();
    while (!*read && context.run_one_until(deadline) > 0) {
    }
    ASSERT_TRUE(*read);
    EXPECT_FALSE(**read) << read->value().message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pong");
}

TEST_F(RendezvousBoundsTest, ConnectionsBeyondTheCapsAreRefused) {
    RendezvousProcess server("127.0.0.1:0", {"--max-connections", "3", "--max-connections-per-address", "2"});
    ASSERT_FALSE(server.url.empty());
    const std::uint16_t port = portOf(server.url);
    struct Case {
        const char* source;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1", true},
        {"127.0.0.1", false},  // the third from one address
        {"127.0.0.2", true},
        {"127.0.0.3", false},  // the fourth in all
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " after " + std::to_string(clients.size()));
        auto client = std::make_unique<Client>(context);
        const bool opened = client->open(port, "/v2/viewer", c.source);
        EXPECT_EQ(opened, c.accepted);
        if (opened) {
            EXPECT_EQ(client->next().value("type", ""), "challenge");
        }
        clients.push_back(std::move(client));
    }

    // Once one from 127.0.0.1 has gone, its address (and the total) has room again. The server
    // notices the close a moment later: each try is refused until it has.
    ASSERT_FALSE(await(context, clients[0]->socket(), [&](auto done) {
        clients[0]->ws().async_close(websocket::close_code::normal, done);
    }));
    clients[0]->drain();
    bool accepted = false;
    const auto deadline = std::chrono::steady_clock::now() + eventLimit;
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
        Client again(context);
        accepted = again.open(port, "/v2/viewer");
        if (accepted) {
            EXPECT_EQ(again.next().value("type", ""), "challenge");
        }
    }
    EXPECT_TRUE(accepted);
}

}  // namespace
