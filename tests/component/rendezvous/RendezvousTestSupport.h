/*
 * Test doubles and a fixture for the rendezvous server. FakeLink stands in for a socket and
 * records what the server sends and how it closes the connection. Party bundles a freshly
 * generated key pair with one link, its connection id and the nonce read from the challenge.
 * RendezvousFixture owns a manual main queue that the server is built on and that tests advance as
 * a clock. It also routes log output into logLines and offers helpers that connect, read the
 * challenge, sign in and join in that order.
 */
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/Log.h"
#include "platform/ManualMainQueue.h"
#include "tools/rendezvous/RendezvousServer.h"

namespace Kovra::RendezvousTest {

// A connection that records what the server sends and whether it closed it.
class FakeLink final : public RendezvousConnection {
public:
    void send(const std::string& text) override {
        // Text sent after close is dropped, so a closed link's inbox no longer grows.
        if (!closed) inbox.push_back(text);
    }
    void close(int code, const std::string& reason) override {
        // Only the first close is kept, so tests see the code and reason of the close that ended
        // the connection.
        if (!closed) closed = std::make_pair(code, reason);
    }

    // Takes the oldest text; empty when nothing arrived.
    std::string nextText() {
        if (inbox.empty()) return {};
        std::string text = std::move(inbox.front());
        inbox.pop_front();
        return text;
    }
    // The false argument turns off exceptions: malformed text yields a discarded value instead of
    // throwing, and an empty inbox gives a null value.
    nlohmann::json next() {
        const std::string text = nextText();
        if (text.empty()) return nlohmann::json();
        return nlohmann::json::parse(text, nullptr, false);
    }

    std::deque<std::string> inbox;
    std::optional<std::pair<int, std::string>> closed;
};

// One party (a Mac or a phone) with its own key and one connection to the server.
struct Party {
    // Every Party generates its own key pair; tests that need a shared identity assign keys
    // afterwards.
    KovraKeyPair keys = KovraKeyPair::generate();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // Zero until connectAgent or connectViewer stores the id the server returned.
    RendezvousServer::ConnectionId id = 0;
    std::string nonce;

    std::string key() const { return keys.publicKey(); }
    std::string identity() const { return keys.id(); }
};

class RendezvousFixture : public ::testing::Test {
protected:
    RendezvousFixture() : RendezvousFixture(RendezvousIceServers{}) {}
    // Members are built in declaration order, so queue exists before server receives it.
    explicit RendezvousFixture(RendezvousIceServers iceServers, RendezvousServer::Limits limits = {})
        : server{queue, limits, std::move(iceServers)} {
        // The sink is installed in the body, after logLines exists; the previous sink is kept so
        // the destructor can put it back.
        previousSink_ = setLogSink([this](const std::string& line) { logLines.push_back(line); });
    }
    // Restoring in the destructor body runs before the members are destroyed, so lines logged
    // while server is torn down no longer reach logLines, which is destroyed first.
    ~RendezvousFixture() override { setLogSink(previousSink_); }

    void send(const Party& party, const nlohmann::json& message) { server.receiveText(party.id, message.dump()); }
    void sendText(const Party& party, const std::string& text) { server.receiveText(party.id, text); }

    // Opens the connection and reads the challenge.
    void connectAgent(Party& agent, std::optional<std::string> mac = std::nullopt) {
        // Without an explicit mac, the agent's own key id goes into the URL, which is what a valid
        // sign-in needs.
        agent.id = server.openAgent(agent.link, mac ? mac : std::optional<std::string>(agent.identity()));
        readChallenge(agent);
    }
    void connectViewer(Party& viewer) {
        viewer.id = server.openViewer(viewer.link);
        readChallenge(viewer);
    }
    // An ASSERT inside this helper only returns from the helper; the calling test keeps running
    // with whatever nonce was set.
    static void readChallenge(Party& party) {
        const auto challenge = party.link->next();
        ASSERT_EQ(challenge.value("type", ""), "challenge");
        party.nonce = challenge.value("nonce", "");
    }

    void signInAgent(Party& agent) {
        connectAgent(agent);
        send(agent, {{"type", "auth"},
                     {"key", agent.key()},
                     {"sig", agent.keys.sign(authMessage("agent", agent.identity(), agent.nonce))}});
        // The agent's reply is compared as exact text; a viewer's reply also carries its device
        // id, which signInViewer checks.
        ASSERT_EQ(agent.link->nextText(), R"({"type":"authed"})");
    }
    void signInViewer(Party& viewer) {
        connectViewer(viewer);
        send(viewer, {{"type", "auth"},
                      {"key", viewer.key()},
                      {"sig", viewer.keys.sign(authMessage("viewer", viewer.identity(), viewer.nonce))}});
        const auto authed = viewer.link->next();
        ASSERT_EQ(authed.value("type", ""), "authed");
        ASSERT_EQ(authed.value("device", ""), viewer.identity());
    }

    // Joins `viewer` to `agent`'s Mac and checks both sides heard of it.
    void join(Party& viewer, Party& agent) {
        send(viewer, {{"type", "join"}, {"mac", agent.identity()}});
        const auto joined = viewer.link->next();
        ASSERT_EQ(joined.value("type", ""), "joined");
        ASSERT_EQ(joined.value("mac", ""), agent.identity());
        const auto told = agent.link->next();
        ASSERT_EQ(told.value("type", ""), "viewer-joined");
        ASSERT_EQ(told.value("device", ""), viewer.identity());
    }

    static void expectError(Party& party, const std::string& code) {
        const auto error = party.link->next();
        EXPECT_EQ(error.value("type", ""), "error") << error.dump();
        EXPECT_EQ(error.value("error", ""), code) << error.dump();
        EXPECT_FALSE(error.value("message", "").empty());
    }

    static void expectSilent(const Party& party) {
        // gtest only evaluates the streamed message when the check fails, so front() is never
        // called on an empty inbox.
        EXPECT_TRUE(party.link->inbox.empty()) << party.link->inbox.front();
    }

    ManualMainQueue queue;
    RendezvousServer server;
    std::vector<std::string> logLines;

private:
    LogSink previousSink_;
};

}  // namespace Kovra::RendezvousTest
