/*
 * Drives SignalingClient through a fake WebSocket transport and a manually advanced main queue, so
 * time passes only in queue.advance and queued callbacks run only when the queue is run. The
 * fixture captures every text, parsed message, disconnect and log line. The tests cover keep-alive
 * pings and the stale drop, reconnect back-off, late events from replaced connections, sending,
 * the secret in headers and logs, and the client's lifetime. Each fake connection records what was
 * sent, its cancel code and its request, and lets a test open it, fail it or feed it frames.
 */
#include "signaling/SignalingClient.h"

#include "RemoteAgentCore/Log.h"
#include "platform/ManualMainQueue.h"
#include "signaling/FakeWebSocketTransport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Logs may show only this URL's path; the secret test checks that its mac= query item never
// appears in a captured log line.
constexpr const char* kURL = "wss://signal.example.net/v2/agent?mac=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY";

struct SignalingClientTest : ::testing::Test {
    ManualMainQueue queue;
    std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>();
    std::shared_ptr<SignalingClient> client;
    std::vector<std::string> texts;
    std::vector<SignalMessage> messages;
    int disconnects = 0;
    std::vector<std::string> logLines;
    // Holds the global log sink that was active before the test, so TearDown can put it back and
    // the capture does not outlive the fixture.
    LogSink previousSink;

    void SetUp() override {
        // setLogSink returns the sink it replaces, which is what makes the restore in TearDown
        // possible.
        previousSink = setLogSink([this](const std::string& line) { logLines.push_back(line); });
        make(std::nullopt);
    }
    void TearDown() override { setLogSink(previousSink); }

    // Rebuilding the client reuses the same transport, so connection indices keep counting unless
    // a test clears the transport's list first.
    void make(std::optional<std::string> secret) {
        client = SignalingClient::create(kURL, std::move(secret), queue, transport);
        client->onText = [this](const std::string& text) { texts.push_back(text); };
        client->onMessage = [this](const SignalMessage& message) { messages.push_back(message); };
        client->onDisconnected = [this] { ++disconnects; };
    }

    // Log messages without their time stamps.
    std::vector<std::string> logged() const {
        std::vector<std::string> result;
        // Keeps what follows the first space and drops the last character: for "ts abc?" the space
        // is at 2, so substr(3, 7 - 2 - 2) gives "abc"; a line with no space loses only its last
        // character, because npos + 1 wraps to 0.
        for (const auto& line : logLines) result.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
        return result;
    }

    // at() throws on an index that does not exist, which fails the test instead of reading past
    // the vector.
    FakeWebSocketConnection& connection(std::size_t index) { return *transport->connections.at(index); }
    FakeWebSocketConnection& current() { return *transport->last(); }

    // Connects and lets the server accept the connection.
    FakeWebSocketConnection& connectAndOpen() {
        client->connect();
        // The server-side open takes effect in the client only once the queued work runs; timings
        // in the tests count from this point.
        current().open();
        queue.runPending();
        return current();
    }
};

// Pings at 25 s and 50 s get no answer. At 74 s the connection still stands, and the tick at 75 s
// cancels it with close code 1001, logs the stale line and reports one disconnect. The replacement
// connection follows 1 s later, the first back-off step.
TEST_F(SignalingClientTest, ASilentServerIsPingedAt25And50AndDroppedAtThe75SecondTick) {
    auto& first = connectAndOpen();
    queue.advance(25s);
    EXPECT_THAT(first.sent, ElementsAre("ping"));
    queue.advance(25s);
    EXPECT_THAT(first.sent, ElementsAre("ping", "ping"));
    queue.advance(24s);
    EXPECT_FALSE(first.cancelCode);
    queue.advance(1s);  // the tick at 75 s: 75 s of silence
    EXPECT_EQ(first.cancelCode, std::optional<std::uint16_t>(1001));
    // The tick that drops the connection sends no third ping.
    EXPECT_THAT(first.sent, ElementsAre("ping", "ping"));
    EXPECT_EQ(disconnects, 1);
    EXPECT_THAT(logged(), ElementsAre("signaling connected: /v2/agent", "signaling stale (no reply for 70s); reconnecting"));
    EXPECT_EQ(transport->connections.size(), 1u);
    queue.advance(1s);
    EXPECT_EQ(transport->connections.size(), 2u);
}

// Each case answers every ping for 24 rounds (24 × 25 s = 600 s), and any kind of frame keeps the
// connection alive. A bare "pong" text and binary frames reach no callback. A JSON pong is an
// ordinary text that parses to no message, while the bye reaches both onText and onMessage.
TEST_F(SignalingClientTest, AnyFrameIsASignOfLifeButPongReachesNoCallback) {
    struct Case {
        const char* name;
        std::function<void(FakeWebSocketConnection&)> reply;
        const char* text;  // what onText sees each time, if anything
        std::size_t messages;
    };
    const std::vector<Case> cases = {
        {"pong", [](auto& c) { c.receiveText("pong"); }, nullptr, 0},
        {"binary", [](auto& c) { c.receiveBinary(Bytes{1, 2, 3}); }, nullptr, 0},
        {"json pong", [](auto& c) { c.receiveText(R"({"type":"pong"})"); }, R"({"type":"pong"})", 0},
        {"message", [](auto& c) { c.receiveText(R"({"type":"bye","reason":"x"})"); }, R"({"type":"bye","reason":"x"})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the list makes this case's connection the current one; disconnects is not
        // reset, so the zero check covers every case run so far.
        transport->connections.clear();
        texts.clear();
        messages.clear();
        make(std::nullopt);
        auto& connection = connectAndOpen();
        // Ten minutes, with an answer to every ping.
        for (int i = 0; i < 24; ++i) {
            queue.advance(25s);
            c.reply(connection);
            queue.runPending();
        }
        EXPECT_FALSE(connection.cancelCode);
        EXPECT_EQ(connection.sent.size(), 24u);
        EXPECT_EQ(disconnects, 0);
        // A null text means onText must stay silent for the whole case.
        EXPECT_EQ(texts, c.text ? std::vector<std::string>(24, c.text) : std::vector<std::string>{});
        EXPECT_EQ(messages.size(), 24u * c.messages);
    }
}

// Every text except the exact string "pong" reaches onText. The match is case-sensitive, so "Pong"
// passes through. Only a text that parses as a SignalMessage also reaches onMessage, so the
// challenge goes to onText alone.
TEST_F(SignalingClientTest, TextsGoToOnTextAndParsedMessagesToOnMessage) {
    auto& connection = connectAndOpen();
    connection.receiveText(R"({"type":"viewer-joined","device":"d"})");
    connection.receiveText(R"({"type":"challenge","nonce":"n"})");  // not a SignalMessage
    connection.receiveText("pong");
    connection.receiveText("Pong");
    queue.runPending();
    EXPECT_THAT(texts, ElementsAre(R"({"type":"viewer-joined","device":"d"})", R"({"type":"challenge","nonce":"n"})", "Pong"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SignalMessage::ViewerJoined>(messages[0].value));
}

// The wait after each failure doubles from 1 s and is capped at 60 s: 1, 2, 4, 8, 16, 32, then 60
// instead of 64. Failures before any open keep doubling, and after a successful open the sequence
// restarts at 1 s, then 2 s.
TEST_F(SignalingClientTest, BackoffDoublesToSixtySecondsAndAnOpenResetsIt) {
    client->connect();
    for (auto delay : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        SCOPED_TRACE(delay.count());
        const auto count = transport->connections.size();
        current().fail("connection refused");
        // One millisecond short of the delay there is still no new connection; at exactly the
        // delay there is one.
        queue.advance(delay - 1ms);
        EXPECT_EQ(transport->connections.size(), count);
        queue.advance(1ms);
        EXPECT_EQ(transport->connections.size(), count + 1);
    }
    current().open();
    queue.runPending();
    current().fail("reset by peer");
    queue.advance(1s);
    // One initial connection plus eight retries make nine; the reconnect 1 s after the failure
    // that follows the open is the tenth.
    EXPECT_EQ(transport->connections.size(), 10u);
    current().fail("refused");
    queue.advance(2s - 1ms);
    EXPECT_EQ(transport->connections.size(), 10u);
    queue.advance(1ms);
    EXPECT_EQ(transport->connections.size(), 11u);
    // Every failure counts as a disconnect, including those before any open: 8 + 2 = 10.
    EXPECT_EQ(disconnects, 10);
    // Each replaced connection was cancelled with 1001; only the live last one is exempt.
    for (const auto& connection : transport->connections) {
        if (connection != transport->last()) {
            EXPECT_EQ(connection->cancelCode, std::optional<std::uint16_t>(1001));
        }
    }
}

// With send completions held, two pings wait unfinished. Two failure reports and then both failed
// ping completions all concern one connection. Only the first report is logged and acted on,
// giving one disconnect and one reconnect.
TEST_F(SignalingClientTest, OneReconnectHoweverManyFailuresAreReportedForAConnection) {
    auto& first = connectAndOpen();
    first.holdCompletions = true;
    queue.advance(50s);  // two pings out, their completions still pending
    EXPECT_EQ(first.heldCompletions.size(), 2u);
    first.fail("connection reset");
    first.fail("connection reset again");
    queue.runPending();
    first.finishHeldSends(std::string("broken pipe"));
    // This brings the first connection to 80 s, past the 75 s tick at which a silent connection
    // would be dropped, and still no second disconnect occurs.
    queue.advance(30s);  // past the 75 s tick of the first connection
    EXPECT_EQ(disconnects, 1);
    EXPECT_THAT(logged(), ElementsAre("signaling connected: /v2/agent", "signaling disconnected: connection reset"));
    // The failure at 50 s plus the 1 s back-off puts the single reconnect at 51 s.
    EXPECT_EQ(transport->connections.size(), 2u);  // reconnected once, at 51 s
}

// A ping whose send fails drops the connection at once, at the 25 s tick, with code 1001 and a log
// line of its own.
TEST_F(SignalingClientTest, AFailedPingReconnects) {
    auto& first = connectAndOpen();
    first.sendError = "broken pipe";
    queue.advance(25s);
    EXPECT_EQ(first.cancelCode, std::optional<std::uint16_t>(1001));
    EXPECT_THAT(logged(), ElementsAre("signaling connected: /v2/agent", "ping failed: broken pipe; reconnecting"));
    EXPECT_EQ(disconnects, 1);
}

// Once two connections have been replaced, their open, text and failure events reach no callback
// and add no disconnect or log line.
TEST_F(SignalingClientTest, EventsOfAReplacedConnectionAreIgnored) {
    auto& old = connectAndOpen();
    old.fail("reset");
    queue.advance(1s);
    auto& fresh = current();
    ASSERT_NE(&old, &fresh);
    fresh.open();
    queue.runPending();
    fresh.fail("reset");  // next delay 1 s (fresh opened); after that 2 s
    queue.advance(1s);
    auto& third = current();
    // Late events of the first two connections.
    for (auto* stale : {&old, &fresh}) {
        stale->open();
        stale->receiveText(R"({"type":"bye"})");
        stale->receiveText("hello");
        stale->fail("late failure");
    }
    queue.runPending();
    EXPECT_THAT(texts, IsEmpty());
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(disconnects, 2);
    // A late open must not have reset the back-off: the third connection waits 2 s.
    third.fail("refused");
    queue.advance(2s - 1ms);
    EXPECT_EQ(transport->connections.size(), 3u);
    queue.advance(1ms);
    EXPECT_EQ(transport->connections.size(), 4u);
    // The log holds only the lines of connections that were current; the stale "late failure"
    // reports never appear.
    EXPECT_THAT(logged(), ElementsAre("signaling connected: /v2/agent", "signaling disconnected: reset",
                                      "signaling connected: /v2/agent", "signaling disconnected: reset",
                                      "signaling disconnected: refused"));
}

// A send before connect is dropped and opens nothing. A failed send is logged but does not
// disconnect. A send made while waiting to reconnect is discarded, not queued.
TEST_F(SignalingClientTest, SendsGoOutOnlyOnAConnectionAndFailuresAreLogged) {
    client->send("before connect");
    EXPECT_TRUE(transport->connections.empty());
    auto& first = connectAndOpen();
    client->send(R"({"type":"bye","reason":"mac_closed"})");
    EXPECT_THAT(first.sent, ElementsAre(R"({"type":"bye","reason":"mac_closed"})"));
    first.sendError = "message too long";
    client->send("x");
    // The failed "x" is not recorded in sent, and it causes no disconnect: the single disconnect
    // counted at the end comes from the reset alone.
    queue.runPending();
    first.sendError.reset();
    first.fail("reset");
    queue.runPending();
    client->send("while waiting");  // dropped, silently
    queue.advance(1s);
    auto& second = current();
    queue.runPending();
    EXPECT_THAT(second.sent, IsEmpty());  // nothing was kept for later
    EXPECT_THAT(first.sent, ElementsAre(R"({"type":"bye","reason":"mac_closed"})"));
    EXPECT_THAT(logged(), ElementsAre("signaling connected: /v2/agent", "signal send failed: message too long",
                                      "signaling disconnected: reset"));
    EXPECT_EQ(disconnects, 1);
}

// Without a secret the request carries no extra headers. With one it carries exactly an
// Authorization bearer header, on the first connection and on reconnects. In both cases the URL is
// passed unchanged and the open timeout is 60 s. The scan afterwards checks that no log line
// contains the secret, the mac= item or the word Bearer.
TEST_F(SignalingClientTest, TheSecretTravelsOnlyInTheAuthorizationHeader) {
    struct Case {
        std::optional<std::string> secret;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::string secret = "s3cr3t-T0ken";
    for (const auto& c : {Case{std::nullopt, {}}, Case{secret, {{"Authorization", "Bearer " + secret}}}}) {
        transport->connections.clear();
        logLines.clear();
        make(c.secret);
        auto& connection = connectAndOpen();
        EXPECT_EQ(connection.request.url, kURL);
        EXPECT_EQ(connection.request.headers, c.headers);
        EXPECT_EQ(connection.request.timeout, 60s);
        // Every line this client can log.
        connection.sendError = "failed";
        client->send("x");
        queue.advance(25s);
        connectAndOpen();
        queue.advance(75s);
        current().fail("gone");
        queue.advance(10s);
        // The floor of five keeps the scan below from passing on a log that captured little or
        // nothing.
        ASSERT_GE(logLines.size(), 5u);
        for (const auto& line : logLines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find("mac="), std::string::npos) << line;
            EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
        }
        // Index 1 is a later connection, so the header is sent again on reconnect.
        EXPECT_EQ(transport->connections.at(1).get()->request.headers, c.headers);  // reconnects too
    }
}

// A second connect while a connection is held adds none. After a failure, an early connect opens
// one at once, and the pending back-off then finds a connection held and opens nothing, so 5 s
// later there are still two.
TEST_F(SignalingClientTest, ConnectWhileAConnectionIsHeldOpensNoSecond) {
    client->connect();
    client->connect();
    EXPECT_EQ(transport->connections.size(), 1u);
    current().fail("refused");
    queue.runPending();
    client->connect();  // the owner may reconnect early; the pending delay then finds a connection held
    EXPECT_EQ(transport->connections.size(), 2u);
    queue.advance(5s);
    EXPECT_EQ(transport->connections.size(), 2u);
}

// Releasing the last reference destroys the client, which cancels its connection with 1001. Later
// frames and failures reach no callback, five minutes bring no reconnect, and nothing is left
// pending on the queue.
TEST_F(SignalingClientTest, AGoneClientClosesItsConnectionAndItsPendingWorkDoesNothing) {
    auto& connection = connectAndOpen();
    // The weak_ptr confirms that the fixture held the only reference, so the reset really destroys
    // the client.
    std::weak_ptr<SignalingClient> watch = client;
    client.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(connection.cancelCode, std::optional<std::uint16_t>(1001));
    connection.receiveText("hello");
    connection.fail("late");
    queue.advance(5min);
    EXPECT_THAT(texts, IsEmpty());
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(transport->connections.size(), 1u);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A callback may reset the fixture's only reference. The client then cancels its connection but
// still finishes handling the frame, so onMessage sees the parsed bye after onText dropped the
// client.
TEST_F(SignalingClientTest, ACallbackMayDropTheClient) {
    auto& connection = connectAndOpen();
    client->onText = [this](const std::string&) { client.reset(); };
    connection.receiveText(R"({"type":"bye"})");
    queue.runPending();
    EXPECT_FALSE(client);
    EXPECT_EQ(connection.cancelCode, std::optional<std::uint16_t>(1001));
    EXPECT_EQ(messages.size(), 1u);  // the frame is still handed on in full
}

}  // namespace
