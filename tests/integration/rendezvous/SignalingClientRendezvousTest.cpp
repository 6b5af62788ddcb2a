// The agent's signaling client against the real kovra-rendezvous: sign-in over loopback, and
// signing in again by itself after the server went away and came back on the same port.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/Url.h"
#include "platform/linux/GlibMainQueue.h"
#include "signaling/SignalingClient.h"
#include "signaling/linux/SoupWebSocketTransport.h"
#include "tests/support/RendezvousProcess.h"

using namespace Kovra;
using namespace std::chrono_literals;
using Kovra::Testing::RendezvousProcess;

namespace {

// Waits are for events; the limit only keeps a broken server from hanging the suite. The
// reconnect itself takes the client's real first back-off (1 s).
constexpr auto eventLimit = 20s;

// Answers every challenge the way the agent does and counts confirmed sign-ins.
struct SigningAgent {
    KovraKeyPair keys = KovraKeyPair::generate();
    std::shared_ptr<SignalingClient> client;
    int challenges = 0;
    int signIns = 0;
    int disconnects = 0;

    void attach(const std::shared_ptr<SignalingClient>& c) {
        client = c;
        client->onDisconnected = [this] { ++disconnects; };
        client->onText = [this](const std::string& text) {
            const auto message = KovraAgentMessage::parse(text);
            if (!message) return;
            if (const auto* challenge = std::get_if<KovraAgentMessage::Challenge>(&message->value)) {
                ++challenges;
                client->send(KovraAgentMessage::encode(
                    {{"type", "auth"},
                     {"key", keys.publicKey()},
                     {"sig", keys.sign(authMessage("agent", keys.id(), challenge->nonce))}}));
            } else if (std::holds_alternative<KovraAgentMessage::Authed>(message->value)) {
                ++signIns;
            }
        };
    }
};

std::string agentURL(const std::string& base, const std::string& macID) {
    return base + "/v2/agent?mac=" + macID;
}

}  // namespace

TEST(SignalingClientRendezvous, SignsInAndSignsInAgainAfterServerRestart) {
    GlibMainQueue queue;
    auto server = std::make_unique<RendezvousProcess>();
    ASSERT_FALSE(server->url.empty());
    const auto base = Url::parse(server->url);
    ASSERT_TRUE(base && base->port);

    SigningAgent agent;
    agent.attach(SignalingClient::create(agentURL(server->url, agent.keys.id()), std::nullopt, queue,
                                         std::make_shared<SoupWebSocketTransport>(queue)));
    agent.client->connect();
    ASSERT_TRUE(queue.runUntil([&] { return agent.signIns == 1; }, eventLimit));
    EXPECT_EQ(agent.challenges, 1);

    // The server goes away: the client notices once, then keeps retrying.
    server.reset();
    ASSERT_TRUE(queue.runUntil([&] { return agent.disconnects >= 1; }, eventLimit));

    // Same port again: the client reconnects on its own and answers the new challenge.
    server = std::make_unique<RendezvousProcess>("127.0.0.1:" + std::to_string(*base->port));
    ASSERT_FALSE(server->url.empty());
    ASSERT_TRUE(queue.runUntil([&] { return agent.signIns == 2; }, eventLimit));
    EXPECT_EQ(agent.challenges, 2);
}

TEST(SignalingClientRendezvous, WrongMacIdIsRefusedAndNeverSignedIn) {
    GlibMainQueue queue;
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());

    // The URL names another Mac ID than the key proves: the server refuses the auth.
    SigningAgent agent;
    const KovraKeyPair other = KovraKeyPair::generate();
    agent.attach(SignalingClient::create(agentURL(server.url, other.id()), std::nullopt, queue,
                                         std::make_shared<SoupWebSocketTransport>(queue)));
    agent.client->connect();
    ASSERT_TRUE(queue.runUntil([&] { return agent.disconnects >= 1; }, eventLimit));
    EXPECT_GE(agent.challenges, 1);
    EXPECT_EQ(agent.signIns, 0);
}
