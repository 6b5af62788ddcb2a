#pragma once

#include "tests/support/agent/AgentFakes.h"

#include "RemoteAgentCore/Kovra.h"
#include "agent/KovraAgent.h"
#include "platform/ManualMainQueue.h"
#include "signaling/FakeWebSocketTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Kovra::Testing {

using Json = nlohmann::json;

// A phone: its key pair and the record the agent keeps of it.
struct Phone {
    KovraKeyPair keys = KovraKeyPair::generate();
    PairedDevice device;

    Phone(std::string name, std::chrono::system_clock::time_point added)
        : device(PairedDevice::make(keys.publicKey(), std::move(name), added)) {}
};

// An agent on the manual queue with fake key store, sessions and interface; the recording
// transport plays the rendezvous server.
struct AgentFixture : ::testing::Test {
    static constexpr const char* base = "wss://signal.example.net";

    ManualMainQueue queue;
    std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>();
    std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>();
    std::shared_ptr<FakeAgentUi> ui = std::make_shared<FakeAgentUi>();
    std::shared_ptr<SessionSlot> slot = SessionSlot::create();
    std::vector<std::shared_ptr<FakeViewerSession>> sessions;
    std::string computer = "Ayşe'nin Bilgisayarı";
    LogCapture logs;
    std::shared_ptr<KovraAgent> agent;
    std::size_t seen = 0;  // messages already taken by takeSent()

    static std::chrono::system_clock::time_point day(int n) {
        return std::chrono::system_clock::time_point{} + std::chrono::hours{24 * (20000 + n)};
    }

    KovraAgent::Environment environment() {
        KovraAgent::Environment environment;
        environment.queue = &queue;
        environment.transport = transport;
        environment.store = store;
        environment.ui = ui;
        environment.makeSession = [this](ViewerSessionCallbacks callbacks) {
            sessions.push_back(std::make_shared<FakeViewerSession>(std::move(callbacks)));
            return sessions.back();
        };
        environment.computerName = [this] { return computer; };
        return environment;
    }

    void makeAgent(const std::string& signalBase = base) {
        agent = KovraAgent::create(signalBase, slot, environment());
        ASSERT_NE(agent, nullptr);
    }

    // Status item installed, connected, signed in; the log and the sent messages start empty.
    void signIn(const Json& authed = Json{{"type", "authed"}}) {
        if (!agent) makeAgent();
        agent->onShowSetup = [] {};
        agent->installStatusItem();
        agent->signaling().connect();
        transport->last()->open();
        queue.runPending();
        server({{"type", "challenge"}, {"nonce", "n-1"}});
        server(authed);
        takeSent();
        logs.lines.clear();
    }

    void serverText(const std::string& text) {
        transport->last()->receiveText(text);
        queue.runPending();
    }
    void server(const Json& message) { serverText(message.dump()); }

    // Drops the connection and lets the agent reconnect and sign in again after `delay` waiting.
    void reconnectAndSignIn() {
        transport->last()->fail("connection reset");
        queue.runPending();
        queue.advance(std::chrono::seconds{1});
        transport->last()->open();
        queue.runPending();
        server({{"type", "challenge"}, {"nonce", "n-2"}});
        server({{"type", "authed"}});
    }

    // Every message the agent sent, over every connection, keep-alive probes left out.
    std::vector<Json> sentMessages() const {
        std::vector<Json> result;
        for (const auto& connection : transport->connections) {
            for (const auto& text : connection->sent) {
                if (text != "ping") result.push_back(Json::parse(text));
            }
        }
        return result;
    }
    // The messages sent since the last call.
    std::vector<Json> takeSent() {
        auto all = sentMessages();
        std::vector<Json> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    // Moves virtual time on while the server keeps answering the keep-alive probes.
    void advance(std::chrono::milliseconds by) {
        while (by.count() > 0) {
            const auto step = std::min<std::chrono::milliseconds>(by, std::chrono::seconds{20});
            queue.advance(step);
            by -= step;
            transport->last()->receiveText("pong");
            queue.runPending();
        }
    }

    // The phone's signed answer for a session.
    Json answer(const Phone& phone, const std::string& session, const std::string& sdp) const {
        return {{"type", "answer"},
                {"sdp", sdp},
                {"session", session},
                {"sig", phone.keys.sign(answerMessage(agent->keys().id(), phone.device.id, session, sdp))}};
    }

    const StatusMenu& menu() const { return ui->menus.back(); }
    std::string statusLine() const { return menu().items.front().title; }
    std::size_t rebuilds() const { return ui->menus.size(); }
};

}  // namespace Kovra::Testing
