#include "RendezvousTestSupport.h"

using namespace Kovra;
using namespace Kovra::RendezvousTest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string randomIdentifier() { return base64URL(randomBytes(32)); }

class AdmissionTest : public RendezvousFixture {
protected:
    AdmissionTest() : RendezvousFixture(RendezvousIceServers{}, limits()) {}

    static RendezvousServer::Limits limits() {
        RendezvousServer::Limits limits;
        limits.messagesPerSecond = 1000;  // the message limit is not what these tests are about
        limits.burst = 1000;
        return limits;
    }

    void SetUp() override {
        signInAgent(mac);
        signInViewer(phone);
    }

    void offer(Party& to, const std::string& session, bool addressed = true) {
        json message = {{"type", "offer"}, {"sdp", "v=0"}, {"session", session}, {"sig", "x"}};
        if (addressed) message["device"] = to.identity();
        send(mac, message);
        const auto offer = to.link->next();
        ASSERT_EQ(offer.value("type", ""), "offer") << offer.dump();
        ASSERT_EQ(offer.value("session", ""), session);
    }

    // The phone that owns the Mac has a running session.
    void startSession() {
        join(phone, mac);
        offer(phone, "S1");
    }

    // The running session still works both ways.
    void expectSessionIntact() {
        send(mac, {{"type", "ice"}, {"candidate", "c-mac"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0},
                   {"device", phone.identity()}});
        EXPECT_EQ(phone.link->next().value("candidate", ""), "c-mac");
        send(phone, {{"type", "ice"}, {"candidate", "c-phone"}});
        EXPECT_EQ(mac.link->next().value("candidate", ""), "c-phone");
        expectSilent(phone);
    }

    // The agent's answer to a viewer-joined of a device it does not know.
    void notPaired(const Party& stranger, bool addressed = true) {
        json bye = {{"type", "bye"}, {"reason", "not_paired"}};
        if (addressed) bye["device"] = stranger.identity();
        send(mac, bye);
    }

    Party mac, phone;
};

TEST_F(AdmissionTest, AStrangerJoiningRepeatedlyNeverDisturbsTheRunningSession) {
    startSession();
    Party stranger;  // a self-made key, never paired
    signInViewer(stranger);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        join(stranger, mac);
        expectSilent(phone);
        // Its forged answer and its bye reach nobody.
        send(stranger, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S1"}, {"sig", "forged"}});
        expectError(stranger, "not_admitted");
        expectSilent(mac);
        expectSessionIntact();

        // The agent's refusal goes to the stranger only, and bars it for a minute.
        notPaired(stranger);
        EXPECT_EQ(stranger.link->nextText(), R"({"reason":"not_paired","type":"bye"})");
        expectSilent(phone);
        send(stranger, {{"type", "join"}, {"mac", mac.identity()}});
        expectError(stranger, "not_allowed");
        queue.advance(59s);
        send(stranger, {{"type", "join"}, {"mac", mac.identity()}});
        expectError(stranger, "not_allowed");
        expectSilent(mac);
        queue.advance(1s);
        expectSessionIntact();
    }
    // A stranger that leaves before the agent answered is not reported as the session's phone.
    join(stranger, mac);
    server.connectionClosed(stranger.id);
    expectSilent(mac);
    expectSessionIntact();
}

TEST_F(AdmissionTest, TheAgentAddressesEachPhoneByDevice) {
    Party other;
    signInViewer(other);
    startSession();
    join(other, mac);

    struct Case {
        const char* name;
        json message;
        Party* reaches;  // null: refused with no_viewer
    };
    const std::vector<Case> cases = {
        {"ice for the admitted phone",
         {{"type", "ice"}, {"candidate", "c1"}, {"sdpMLineIndex", 0}, {"device", phone.identity()}}, &phone},
        {"ice for a phone without an offer",
         {{"type", "ice"}, {"candidate", "c2"}, {"sdpMLineIndex", 0}, {"device", other.identity()}}, nullptr},
        {"ice for a phone that never joined",
         {{"type", "ice"}, {"candidate", "c3"}, {"sdpMLineIndex", 0}, {"device", randomIdentifier()}}, nullptr},
        {"bye for a phone that never joined", {{"type", "bye"}, {"device", randomIdentifier()}}, nullptr},
        {"offer for a phone that never joined",
         {{"type", "offer"}, {"sdp", "v"}, {"session", "S"}, {"sig", "x"}, {"device", randomIdentifier()}}, nullptr},
        // Older agents name nobody: candidates go to the phone they offered to.
        {"ice from an older agent", {{"type", "ice"}, {"candidate", "c4"}, {"sdpMLineIndex", 0}}, &phone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(mac, c.message);
        if (c.reaches) {
            EXPECT_EQ(c.reaches->link->next().value("type", ""), c.message.value("type", ""));
        } else {
            expectError(mac, "no_viewer");
        }
        expectSilent(phone);
        expectSilent(other);
    }

    // A bye for the waiting phone detaches it alone.
    send(mac, {{"type", "bye"}, {"reason", "capture_failed"}, {"device", other.identity()}});
    EXPECT_EQ(other.link->nextText(), R"({"reason":"capture_failed","type":"bye"})");
    send(other, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S"}, {"sig", "x"}});
    expectError(other, "not_joined");
    expectSessionIntact();
}

TEST_F(AdmissionTest, OlderAgentsStillReachTheRightPhone) {
    Party stranger, second;
    signInViewer(stranger);
    signInViewer(second);
    join(phone, mac);
    offer(phone, "S1", false);  // the newest joined phone

    // A stranger joins; the older agent refuses it without naming it.
    join(stranger, mac);
    notPaired(stranger, false);
    EXPECT_EQ(stranger.link->nextText(), R"({"reason":"not_paired","type":"bye"})");
    expectSessionIntact();

    // A second paired phone joins; the older agent offers to it, which replaces the first.
    join(second, mac);
    offer(second, "S2", false);
    EXPECT_EQ(phone.link->nextText(), R"({"reason":"replaced","type":"bye"})");
    send(mac, {{"type", "bye"}, {"reason", "mac_closed"}});
    EXPECT_EQ(second.link->nextText(), R"({"reason":"mac_closed","type":"bye"})");
    expectSilent(phone);
    expectSilent(stranger);
    // Joining again makes a waiting phone the newest one.
    Party third;
    signInViewer(third);
    join(phone, mac);
    join(third, mac);
    join(phone, mac);
    offer(phone, "S3", false);
    expectSilent(third);
}

TEST_F(AdmissionTest, PhonesWaitingForAnOfferAreBoundedPerMac) {
    startSession();
    std::vector<Party> waiting(server.limits().maxWaitingViewers);
    for (Party& party : waiting) {
        signInViewer(party);
        join(party, mac);
    }
    Party late;
    signInViewer(late);
    send(late, {{"type", "join"}, {"mac", mac.identity()}});
    expectError(late, "mac_busy");
    expectSilent(mac);

    // One leaves before its offer (the agent is not told); there is room again.
    send(waiting.front(), {{"type", "bye"}});
    expectSilent(mac);
    join(late, mac);
    expectSessionIntact();
}

TEST_F(AdmissionTest, JoinsAreRateLimitedPerPhoneAndPerMac) {
    const auto& limits = server.limits();
    // One connection joining over and over: a burst, then one join every few seconds.
    for (int i = 0; i < static_cast<int>(limits.viewerJoinBurst); ++i) join(phone, mac);
    send(phone, {{"type", "join"}, {"mac", mac.identity()}});
    expectError(phone, "too_many_joins");
    expectSilent(mac);
    queue.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(1 / limits.viewerJoinsPerSecond)));
    join(phone, mac);
    offer(phone, "S1");

    // Many throw-away keys: the Mac hears of a burst of them, then few; its own phone, once
    // offered to, still gets through on a fresh connection.
    int heard = 0;
    for (int i = 0; i < static_cast<int>(limits.macJoinBurst) + 5; ++i) {
        Party stranger;
        signInViewer(stranger);
        send(stranger, {{"type", "join"}, {"mac", mac.identity()}});
        if (stranger.link->next().value("type", "") == "joined") {
            ++heard;
            EXPECT_EQ(mac.link->next().value("type", ""), "viewer-joined");
            notPaired(stranger);
        }
    }
    EXPECT_EQ(heard, static_cast<int>(limits.macJoinBurst));
    Party phoneAgain;
    phoneAgain.keys = phone.keys;
    signInViewer(phoneAgain);
    join(phoneAgain, mac);
    expectSilent(phone);
}

TEST_F(AdmissionTest, IdentifiersAndRequestIdsAreChecked) {
    join(phone, mac);
    send(mac, {{"type", "pairing-open"}, {"seconds", 300}});
    const std::string longRequest(RendezvousMessage::maxRequestBytes + 1, 'r');
    struct Case {
        Party* from;
        json message;
    };
    const std::vector<Case> cases = {
        {&phone, {{"type", "join"}, {"mac", "m"}}},
        {&phone, {{"type", "join"}, {"mac", mac.identity() + "A"}}},
        {&phone, {{"type", "join"}, {"mac", std::string(43, '=')}}},
        {&phone, {{"type", "pair-request"}, {"mac", "m"}, {"request", "r"}, {"key", phone.key()}, {"name", "n"},
                  {"proof", "p"}}},
        {&phone, {{"type", "pair-request"}, {"mac", mac.identity()}, {"request", longRequest}, {"key", phone.key()},
                  {"name", "n"}, {"proof", "p"}}},
        {&phone, {{"type", "pair-request"}, {"mac", mac.identity()}, {"request", "a b"}, {"key", phone.key()},
                  {"name", "n"}, {"proof", "p"}}},
        {&phone, {{"type", "pair-request"}, {"mac", mac.identity()}, {"request", ""}, {"key", phone.key()},
                  {"name", "n"}, {"proof", "p"}}},
        {&mac, {{"type", "revoke"}, {"device", std::string(250'000, 'd')}}},
        {&mac, {{"type", "revoke"}, {"device", phone.identity().substr(1)}}},
        {&mac, {{"type", "pair-result"}, {"request", "r/1"}, {"ok", false}}},
        {&mac, {{"type", "offer"}, {"sdp", "v"}, {"session", "S"}, {"sig", "x"}, {"device", "d"}}},
        {&mac, {{"type", "ice"}, {"candidate", "c"}, {"device", 5}}},
        {&mac, {{"type", "bye"}, {"device", phone.key()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump().substr(0, 120));
        send(*c.from, c.message);
        const auto error = c.from->link->next();
        EXPECT_EQ(error.value("error", ""), "bad_message");
        EXPECT_FALSE(error.contains("request"));  // never echoed when it is not a valid id
        expectSilent(phone);
        expectSilent(mac);
    }
    // The longest request id passes.
    const std::string longest(RendezvousMessage::maxRequestBytes, '_');
    send(phone, {{"type", "pair-request"}, {"mac", mac.identity()}, {"request", longest}, {"key", phone.key()},
                 {"name", "n"}, {"proof", "p"}});
    EXPECT_EQ(mac.link->next().value("request", ""), longest);
}

class RevocationBudgetTest : public RendezvousFixture {
protected:
    static constexpr std::size_t budgetEntries = 100;
    RevocationBudgetTest() : RendezvousFixture(RendezvousIceServers{}, limits()) {}
    static RendezvousServer::Limits limits() {
        RendezvousServer::Limits limits;
        limits.maxRevokedDevices = 30;
        limits.offlineRevocationBytes = budgetEntries * RendezvousServer::revocationCost;
        return limits;
    }
};

TEST_F(RevocationBudgetTest, AFloodFromThrowAwayKeysStaysWithinTheBudgetOldestFirst) {
    Party oldPhone, newPhone;
    signInViewer(oldPhone);
    signInViewer(newPhone);
    Party first;
    signInAgent(first);
    send(first, {{"type", "revoke"}, {"device", oldPhone.identity()}});
    server.connectionClosed(first.id);

    std::size_t sent = 1;
    Party last;
    for (int key = 0; key < 20; ++key) {
        Party agent;
        signInAgent(agent);
        for (int i = 0; i < 40; ++i) {  // over the per-Mac cap too
            send(agent, {{"type", "revoke"}, {"device", key == 19 && i == 39 ? newPhone.identity() : randomIdentifier()}});
            ++sent;
        }
        server.connectionClosed(agent.id);
        EXPECT_LE(server.offlineRevocationBytes(), server.limits().offlineRevocationBytes);
        last = agent;
    }
    EXPECT_GT(sent, budgetEntries);
    EXPECT_EQ(server.offlineRevocationBytes(), budgetEntries * RendezvousServer::revocationCost);
    // A Mac whose every revocation went is forgotten: 100 entries at 30 per Mac span 4 Macs.
    EXPECT_EQ(server.macCount(), 4u);

    // The newest revocation holds when its Mac returns, and leaves the budget while it is there.
    Party lastAgain;
    lastAgain.keys = last.keys;
    signInAgent(lastAgain);
    EXPECT_EQ(server.offlineRevocationBytes(), (budgetEntries - 30) * RendezvousServer::revocationCost);
    send(newPhone, {{"type", "join"}, {"mac", lastAgain.identity()}});
    expectError(newPhone, "not_allowed");
    // The oldest was let go.
    Party firstAgain;
    firstAgain.keys = first.keys;
    signInAgent(firstAgain);
    join(oldPhone, firstAgain);
}

}  // namespace
