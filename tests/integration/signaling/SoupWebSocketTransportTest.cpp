/*
 * Integration tests for SoupWebSocketTransport against an in-process FakeWebSocketServer, run on a
 * private GLib main context. They check that open sends the given headers and query, that text and
 * binary frames round-trip, and that each of these surfaces as the expected event: a server close,
 * a cancel, a refused handshake, a bad URL, a silent peer and an untrusted TLS certificate. A last
 * test checks that SignalingClient built on the transport connects, relays and reconnects. Each
 * test opens a connection with callbacks from recordInto, then spins the fixture's queue with
 * runUntil until the recorded state matches. The fixture tears down the transport before the
 * queue, so closing handshakes still run on this context.
 */
#include "signaling/linux/SoupWebSocketTransport.h"

#include "RemoteAgentCore/Log.h"
#include "FakeWebSocketServer.h"
#include "platform/linux/GlibMainQueue.h"
#include "signaling/SignalingClient.h"
#include "tests/support/TestCertificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Each test runs its own context as the thread default, so libsoup's sources land on it.
struct SoupTransportTest : ::testing::Test {
    // Created per fixture, pushed as thread default in the constructor, and unreffed only after
    // the queue that runs it is destroyed.
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue;
    std::unique_ptr<SoupWebSocketTransport> transport;

    // Everything the callbacks reported, in arrival order; tests poll it from runUntil predicates.
    struct Seen {
        bool opened = false;
        std::vector<std::string> texts;
        std::vector<Bytes> binaries;
        std::vector<std::string> failures;
    };

    SoupTransportTest() {
        g_main_context_push_thread_default(context);
        queue = std::make_unique<GlibMainQueue>(context);
        // Built after the push so any sources the transport creates attach to this fixture's
        // context.
        transport = std::make_unique<SoupWebSocketTransport>(*queue);
    }
    // The order matters: transport first, then a spin of the full 50 ms (the predicate never
    // holds), then the queue, and only then is the context popped and released.
    ~SoupTransportTest() override {
        transport.reset();
        // Let closing handshakes finish so nothing is left half-done on the context.
        queue->runUntil([] { return false; }, 50ms);
        queue.reset();
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Each callback captures seen by reference, so the Seen must outlive the connection; every
    // test declares it before calling open.
    WebSocketEvents recordInto(Seen& seen) {
        WebSocketEvents events;
        events.onOpen = [&seen] { seen.opened = true; };
        events.onText = [&seen](std::string text) { seen.texts.push_back(std::move(text)); };
        events.onBinary = [&seen](Bytes data) { seen.binaries.push_back(std::move(data)); };
        events.onFailure = [&seen](std::string error) { seen.failures.push_back(std::move(error)); };
        return events;
    }

    // Returns false when done still fails after 20 s, which the ASSERT_TRUE wrappers turn into a
    // test failure instead of a hang.
    bool runUntil(const std::function<bool()>& done) { return queue->runUntil(done, 20s); }
};

TEST_F(SoupTransportTest, OpensWithItsHeadersAndCarriesTextAndBinaryFrames) {
    FakeWebSocketServer server;
    Seen seen;
    // The request is URL, header pairs and handshake timeout; the server records the query string
    // and Authorization header it received.
    auto connection = transport->open({server.url("/v2/agent?mac=abc"), {{"Authorization", "Bearer tok"}}, 20s},
                                      recordInto(seen));
    std::vector<std::optional<std::string>> completions;
    // Sent before the handshake finishes; the expectations below show it is held and delivered
    // first, and that its completion reports success.
    connection->sendText("early", [&](std::optional<std::string> error) { completions.push_back(error); });
    ASSERT_TRUE(runUntil([&] { return seen.opened; }));
    ASSERT_EQ(server.peers.size(), 1u);
    EXPECT_EQ(server.peers[0].authorization, std::optional<std::string>("Bearer tok"));
    EXPECT_EQ(server.peers[0].query, "mac=abc");

    connection->sendText("héllo ✓", [&](std::optional<std::string> error) { completions.push_back(error); });
    // A null completion is allowed; the server answers this text with a binary frame holding bytes
    // 0, 1, 2.
    connection->sendText("binary", nullptr);
    ASSERT_TRUE(runUntil([&] { return seen.texts.size() == 2 && seen.binaries.size() == 1; }));
    EXPECT_THAT(seen.texts, ElementsAre("early", "héllo ✓"));  // a text sent before the open waited for it
    EXPECT_EQ(seen.binaries[0], (Bytes{0, 1, 2}));
    // Two completions, both nullopt meaning success; the send with a null completion adds none.
    EXPECT_THAT(completions, ElementsAre(std::nullopt, std::nullopt));
    EXPECT_TRUE(seen.failures.empty());

    // A 250 KB answer (the server relays frames up to 256 KiB) arrives whole.
    std::string large(250'000, 'a');
    connection->sendText(large, nullptr);
    // Also stops on a failure so a rejected large frame ends the wait at once instead of after 20
    // s.
    ASSERT_TRUE(runUntil([&] { return seen.texts.size() == 3 || !seen.failures.empty(); }));
    EXPECT_EQ(seen.texts.back(), large);
    EXPECT_TRUE(seen.failures.empty());

    // Without a secret there is no Authorization header at all.
    Seen plain;
    // A second connection from the same transport, so the server records it as peer 1.
    auto second = transport->open({server.url("/v2/agent"), {}, 20s}, recordInto(plain));
    ASSERT_TRUE(runUntil([&] { return plain.opened; }));
    EXPECT_EQ(server.peers.at(1).authorization, std::nullopt);
}

TEST_F(SoupTransportTest, AServerCloseIsAReceiveFailureAndLaterSendsFail) {
    FakeWebSocketServer server;
    Seen seen;
    auto connection = transport->open({server.url("/v2/agent"), {}, 20s}, recordInto(seen));
    ASSERT_TRUE(runUntil([&] { return seen.opened; }));
    // The server answers "close" by closing with code 1000, which the transport reports through
    // onFailure with the code in the text.
    connection->sendText("close", nullptr);
    ASSERT_TRUE(runUntil([&] { return !seen.failures.empty(); }));
    EXPECT_THAT(seen.failures, ElementsAre(HasSubstr("1000")));
    std::optional<std::string> late;
    connection->sendText("after", [&](std::optional<std::string> error) { late = error; });
    // Checked without spinning: on a closed connection the completion runs inside sendText with
    // this error.
    EXPECT_EQ(late, std::optional<std::string>("the connection is not open"));
}

TEST_F(SoupTransportTest, CancelClosesWithItsCodeAndReportsNothingMore) {
    FakeWebSocketServer server;
    Seen seen;
    auto connection = transport->open({server.url("/v2/agent"), {}, 20s}, recordInto(seen));
    ASSERT_TRUE(runUntil([&] { return seen.opened; }));
    connection->sendText("push", nullptr);  // its answer arrives after the cancel
    // The cancel code reaches the server as its close code, and after the cancel no event reaches
    // the callbacks.
    connection->cancel(1001);
    connection.reset();
    ASSERT_TRUE(runUntil([&] { return server.allClosed(); }));
    EXPECT_EQ(server.peers.at(0).closeCode, 1001);
    // A 20 ms spin gives the answer to "push" time to arrive, to prove it is dropped rather than
    // just late.
    queue->runUntil([] { return false; }, 20ms);
    EXPECT_TRUE(seen.texts.empty());
    EXPECT_TRUE(seen.failures.empty());
}

TEST_F(SoupTransportTest, ARefusedHandshakeOrABadURLIsAFailure) {
    FakeWebSocketServer server;
    // One URL the server refuses at the handshake and one that cannot be parsed; each must fail
    // exactly once without opening.
    for (const std::string& url : {server.url("/elsewhere"), std::string("not a url")}) {
        SCOPED_TRACE(url);
        Seen seen;
        auto connection = transport->open({url, {}, 20s}, recordInto(seen));
        ASSERT_TRUE(runUntil([&] { return !seen.failures.empty(); }));
        EXPECT_FALSE(seen.opened);
        EXPECT_EQ(seen.failures.size(), 1u);
    }
}

TEST_F(SoupTransportTest, AHandshakeWithNoAnswerTimesOut) {
    // A listener that accepts connections and never says a word.
    GError* error = nullptr;
    // Bound to port 0 so the system picks a free port; bound receives the actual address it
    // picked.
    GSocketListener* listener = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    ASSERT_TRUE(g_socket_listener_add_address(listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                              &bound, &error));
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    Seen seen;
    // A 200 ms handshake timeout, so the failure comes quickly with the exact timeout text.
    auto connection = transport->open({"ws://127.0.0.1:" + std::to_string(port) + "/v2/agent", {}, 200ms},
                                      recordInto(seen));
    ASSERT_TRUE(runUntil([&] { return !seen.failures.empty(); }));
    EXPECT_THAT(seen.failures, ElementsAre("the request timed out"));
    EXPECT_FALSE(seen.opened);
    g_socket_listener_close(listener);
    g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    g_object_unref(listener);
}

TEST_F(SoupTransportTest, WssRejectsACertificateNobodyVouchesFor) {
    // What a server nobody vouches for presents.
    std::string certificate, key;
    ASSERT_NO_FATAL_FAILURE(Testing::makeSelfSignedCertificate(certificate, key));
    // Given the PEM certificate and key, the fake server serves wss with a certificate no trust
    // store knows.
    FakeWebSocketServer server(certificate + key);
    Seen seen;
    auto connection = transport->open({server.url("/v2/agent"), {{"Authorization", "Bearer tok"}}, 20s},
                                      recordInto(seen));
    ASSERT_TRUE(runUntil([&] { return !seen.failures.empty(); }));
    EXPECT_FALSE(seen.opened);
    // No recorded peer means the TLS handshake failed before any HTTP request, so the
    // Authorization header was never sent.
    EXPECT_TRUE(server.peers.empty());  // the secret never reached it
    std::string failure = seen.failures[0];
    // Lowercased so the check for "certificate" ignores the case the TLS library uses.
    std::transform(failure.begin(), failure.end(), failure.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_THAT(failure, HasSubstr("certificate"));
}

TEST_F(SoupTransportTest, SignalingClientConnectsReceivesAndReconnectsAfterAServerClose) {
    FakeWebSocketServer server;
    std::vector<std::string> lines;
    // Keeps each log line after its first space, dropping the leading field; the previous sink is
    // kept for restoring.
    auto previous = setLogSink([&](const std::string& line) { lines.push_back(line.substr(line.find(' ') + 1)); });
    {
        auto client = SignalingClient::create(server.url("/v2/agent?mac=abc"), std::string("hush"), *queue,
                                              std::shared_ptr<WebSocketTransport>(transport.get(), [](auto*) {}));
        std::vector<SignalMessage> messages;
        std::vector<std::string> texts;
        int disconnects = 0;
        client->onMessage = [&](const SignalMessage& message) { messages.push_back(message); };
        client->onText = [&](const std::string& text) { texts.push_back(text); };
        client->onDisconnected = [&] { ++disconnects; };
        client->connect();
        // The first log line is the "signaling connected" line checked at the end.
        ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
        client->send("push");
        ASSERT_TRUE(runUntil([&] { return messages.size() == 1; }));
        // The raw text also reaches onText, while onMessage received the parsed message.
        EXPECT_THAT(texts, ElementsAre(R"({"type":"viewer-joined"})"));
        client->send("close");
        // The client reconnects on its own after the server close; the 20 s limit covers the
        // back-off.
        ASSERT_TRUE(runUntil([&] { return server.peers.size() == 2; }));  // after the 1 s back-off
        EXPECT_EQ(disconnects, 1);
        // The secret passed to create goes out as a Bearer Authorization header on the reconnect
        // too.
        EXPECT_EQ(server.peers[1].authorization, std::optional<std::string>("Bearer hush"));
    }
    // Restored only after the client's scope ends, so lines logged while it is destroyed are
    // captured too.
    setLogSink(previous);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "signaling connected: /v2/agent\n");
    EXPECT_EQ(lines[1], "signaling disconnected: the server closed the connection (code 1000)\n");
    // The secret must never appear in any log line.
    for (const auto& line : lines) EXPECT_EQ(line.find("hush"), std::string::npos);
}

}  // namespace
