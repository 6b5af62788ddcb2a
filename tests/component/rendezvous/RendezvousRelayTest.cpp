/*
 * Tests how the server relays negotiation between signed-in agents and viewers on a
 * RendezvousFixture. A viewer joins a Mac by identity; the agent's offer, optionally addressed by
 * "device", admits a viewer, and answer, ice and bye then pass between only that pair. Forwarded
 * messages are rewritten with sorted keys, "/" escaped, unknown members dropped and addressing
 * fields removed. When the agent offers to a newer joiner, the earlier viewer gets bye "replaced";
 * byes, disconnects and revocations end a join and tell the other side with a bye reason.
 */
#include "RendezvousTestSupport.h"

using namespace Kovra;
using namespace Kovra::RendezvousTest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Two Macs and three phones, all signed in; tests join some of them.
class RelayTest : public RendezvousFixture {
protected:
    void SetUp() override {
        signInAgent(macA);
        signInAgent(macB);
        signInViewer(phone1);
        signInViewer(phone2);
        signInViewer(phone3);
    }

    // Every party not listed must have an empty queue, so each test consumes every message it
    // expects before calling this; all calls pass an empty list.
    void expectNobodyElseHeard(std::initializer_list<const Party*> except) {
        for (const Party* party : {&macA, &macB, &phone1, &phone2, &phone3}) {
            if (std::find(except.begin(), except.end(), party) != except.end()) continue;
            expectSilent(*party);
        }
    }

    // The agent admits the phone: its offer, addressed by device id, reaches that phone.
    void offer(Party& mac, Party& phone, const std::string& session) {
        send(mac, {{"type", "offer"}, {"sdp", "v=0"}, {"session", session}, {"sig", "x"}, {"device", phone.identity()}});
        const auto offer = phone.link->next();
        ASSERT_EQ(offer.value("type", ""), "offer");
        ASSERT_EQ(offer.value("session", ""), session);
        EXPECT_FALSE(offer.contains("device"));
    }

    Party macA, macB, phone1, phone2, phone3;
};

TEST_F(RelayTest, NegotiationTravelsOnlyBetweenTheJoinedPair) {
    join(phone1, macA);
    join(phone2, macB);

    // The offer carries "/" in its SDP; the server writes it the way the agent does.
    send(macA, {{"type", "offer"}, {"sdp", "v=0\r\na=fingerprint:sha-256 AB/CD"}, {"session", "S1"}, {"sig", "SIG"}});
    // Compared as raw text, so key order and the "\/" escape are part of the check.
    EXPECT_EQ(phone1.link->nextText(),
              R"({"sdp":"v=0\r\na=fingerprint:sha-256 AB\/CD","session":"S1","sig":"SIG","type":"offer"})");
    // A null sdpMid is relayed as null rather than dropped.
    send(macA, {{"type", "ice"}, {"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}, {"sdpMid", nullptr},
                {"sdpMLineIndex", 1}});
    EXPECT_EQ(phone1.link->next(), (json{{"type", "ice"},
                                         {"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"},
                                         {"sdpMid", nullptr},
                                         {"sdpMLineIndex", 1}}));

    // The unknown "extra" member is not relayed.
    send(phone1, {{"type", "answer"}, {"sdp", "v=0 answer"}, {"session", "S1"}, {"sig", "PSIG"}, {"extra", 1}});
    EXPECT_EQ(macA.link->nextText(), R"({"sdp":"v=0 answer","session":"S1","sig":"PSIG","type":"answer"})");
    // The missing sdpMLineIndex reaches the agent as 0.
    send(phone1, {{"type", "ice"}, {"candidate", "candidate:2"}, {"sdpMid", "0"}});
    EXPECT_EQ(macA.link->nextText(), R"({"candidate":"candidate:2","sdpMLineIndex":0,"sdpMid":"0","type":"ice"})");
    expectNobodyElseHeard({});

    // Either side's bye ends the join.
    send(phone1, {{"type", "bye"}, {"reason", "user_left"}});
    EXPECT_EQ(macA.link->nextText(), R"({"reason":"user_left","type":"bye"})");
    // After the bye the viewer is no longer joined, and the agent has no viewer to send to.
    send(phone1, {{"type", "ice"}, {"candidate", "candidate:3"}});
    expectError(phone1, "not_joined");
    send(macA, {{"type", "ice"}, {"candidate", "candidate:4"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    expectError(macA, "no_viewer");

    // An agent's bye ends the join the same way, with its reason relayed to the viewer.
    send(macB, {{"type", "bye"}, {"reason", "not_paired"}});
    EXPECT_EQ(phone2.link->nextText(), R"({"reason":"not_paired","type":"bye"})");
    send(phone2, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S"}, {"sig", "x"}});
    expectError(phone2, "not_joined");
    expectNobodyElseHeard({});
}

// phone3 joined nothing, so answer, ice and bye all get not_joined; an offer from a viewer is
// unknown_type even when it names a Mac, and joining a viewer's identity gets mac_offline because
// no agent is signed in under it.
TEST_F(RelayTest, AViewerReachesNoMacItDidNotJoin) {
    for (const json& message : {json{{"type", "answer"}, {"sdp", "v=0"}, {"session", "S"}, {"sig", "x"}},
                                json{{"type", "ice"}, {"candidate", "candidate:1"}},
                                json{{"type", "bye"}}}) {
        send(phone3, message);
        expectError(phone3, "not_joined");
    }
    // A viewer cannot send offers at all, nor address a Mac in its messages.
    send(phone3, {{"type", "offer"}, {"sdp", "v=0"}, {"session", "S"}, {"sig", "x"}, {"mac", macA.identity()}});
    expectError(phone3, "unknown_type");
    send(phone3, {{"type", "join"}, {"mac", phone1.identity()}});
    expectError(phone3, "mac_offline");
    expectNobodyElseHeard({});
}

// A newer join used to detach the running phone at once and relay the newcomer's answer, so
// anyone knowing a Mac ID could end its session. Now only the agent's offer admits a phone.
TEST_F(RelayTest, ANewerJoinReplacesTheEarlierViewerOnlyWhenTheAgentOffersToIt) {
    join(phone1, macA);
    offer(macA, phone1, "S1");
    join(phone2, macA);
    expectNobodyElseHeard({});

    // Before its offer the newcomer reaches nobody, and the running pair goes on.
    send(phone2, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S1"}, {"sig", "forged"}});
    expectError(phone2, "not_admitted");
    send(phone2, {{"type", "ice"}, {"candidate", "candidate:9"}});
    expectError(phone2, "not_admitted");
    send(macA, {{"type", "ice"}, {"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0},
                {"device", phone1.identity()}});
    EXPECT_EQ(phone1.link->next().value("candidate", ""), "c");
    send(phone1, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S1"}, {"sig", "x"}});
    EXPECT_EQ(macA.link->next().value("session", ""), "S1");
    expectNobodyElseHeard({});

    // The agent's offer to the newcomer admits it; the earlier phone is told it was replaced.
    offer(macA, phone2, "S2");
    EXPECT_EQ(phone1.link->nextText(), R"({"reason":"replaced","type":"bye"})");
    send(phone1, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S1"}, {"sig", "x"}});
    expectError(phone1, "not_joined");
    send(phone2, {{"type", "answer"}, {"sdp", "v=0"}, {"session", "S2"}, {"sig", "x"}});
    EXPECT_EQ(macA.link->next().value("session", ""), "S2");
    expectNobodyElseHeard({});
}

// Joining another Mac or closing the connection sends bye "viewer_left" to the Mac left behind,
// which then has no viewer for its ice.
TEST_F(RelayTest, MovingToAnotherMacOrLeavingTellsTheMacLeftBehind) {
    join(phone1, macA);
    offer(macA, phone1, "S1");
    join(phone1, macB);
    EXPECT_EQ(macA.link->nextText(), R"({"reason":"viewer_left","type":"bye"})");
    expectNobodyElseHeard({});

    offer(macB, phone1, "S2");
    server.connectionClosed(phone1.id);
    EXPECT_EQ(macB.link->nextText(), R"({"reason":"viewer_left","type":"bye"})");
    send(macB, {{"type", "ice"}, {"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}});
    expectError(macB, "no_viewer");

    // A Mac that goes away tells its viewer, which can no longer reach it.
    join(phone2, macA);
    server.connectionClosed(macA.id);
    server.connectionClosed(macA.id);  // reported twice: harmless
    EXPECT_EQ(phone2.link->nextText(), R"({"reason":"mac_offline","type":"bye"})");
    send(phone2, {{"type", "join"}, {"mac", macA.identity()}});
    expectError(phone2, "mac_offline");
    expectNobodyElseHeard({});
}

// Each bad frame gets an error back to its sender only and leaves the connection open. A frame
// that is not a JSON object with a string type, or is "pong", is bad_json; type names are
// case-sensitive and a type from the other role's table is unknown_type; a known type with missing
// or mistyped members is bad_message. The oversize frame is only spaces yet gets too_big, so the
// size check comes before parsing.
TEST_F(RelayTest, BadInputGetsAnErrorAndReachesNobody) {
    join(phone1, macA);
    offer(macA, phone1, "S1");
    struct Case {
        Party* from;
        std::string text;
        const char* code;
    };
    const std::vector<Case> cases = {
        {&phone1, "{not json", "bad_json"},
        {&phone1, "[1,2]", "bad_json"},
        {&phone1, R"({"sdp":"v=0"})", "bad_json"},
        {&phone1, R"({"type":5})", "bad_json"},
        {&phone1, "pong", "bad_json"},
        {&phone1, R"({"type":"Answer","sdp":"v=0","session":"S","sig":"x"})", "unknown_type"},
        {&phone1, R"({"type":"viewer-joined","device":"d"})", "unknown_type"},
        {&phone1, R"({"type":"revoke","device":"d"})", "unknown_type"},
        {&phone1, R"({"type":"answer","sdp":"v=0","sig":"x"})", "bad_message"},
        {&phone1, R"({"type":"ice","candidate":"c","sdpMLineIndex":"1"})", "bad_message"},
        {&phone1, R"({"type":"ice","candidate":"c","sdpMLineIndex":1.5})", "bad_message"},
        {&phone1, R"({"type":"ice","candidate":"c","sdpMid":5})", "bad_message"},
        {&phone1, R"({"type":"bye","reason":5})", "bad_message"},
        {&macA, R"({"type":"join","mac":"m"})", "unknown_type"},
        {&macA, R"({"type":"pairing-open","seconds":0})", "bad_message"},
        {&macA, R"({"type":"pairing-open","seconds":"300"})", "bad_message"},
        {&macA, R"({"type":"pair-result","request":"r","ok":true})", "bad_message"},
        {&macA, R"({"type":"offer","sdp":"v=0","session":"S","sig":null})", "bad_message"},
        {&macA, std::string(RendezvousMessage::maxFrameBytes + 1, ' '), "too_big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        sendText(*c.from, c.text);
        expectError(*c.from, c.code);
        expectNobodyElseHeard({});
        EXPECT_FALSE(c.from->link->closed);
    }
    // A 100-byte binary frame is refused with binary_frame.
    server.receiveBinary(phone1.id, 100);
    expectError(phone1, "binary_frame");

    // The connection still works after all that.
    send(phone1, {{"type", "bye"}});
    EXPECT_EQ(macA.link->nextText(), R"({"type":"bye"})");
}

// A 240,000-byte SDP is relayed unchanged, so a frame holding it fits the server's frame limit.
TEST_F(RelayTest, AFullSizeSDPIsRelayed) {
    join(phone1, macA);
    const std::string sdp(240'000, 'a');
    send(macA, {{"type", "offer"}, {"sdp", sdp}, {"session", "S"}, {"sig", "x"}});
    EXPECT_EQ(phone1.link->next().value("sdp", ""), sdp);
}

TEST_F(RelayTest, RevokedDeviceIsDetachedAndRefusedUntilItPairsAgain) {
    join(phone1, macA);
    join(phone2, macB);
    offer(macB, phone2, "S2");
    // Revoking the joined phone1 detaches it with bye "revoked"; phone2, joined to macB, hears
    // nothing.
    send(macA, {{"type", "revoke"}, {"device", phone1.identity()}});
    EXPECT_EQ(phone1.link->nextText(), R"({"reason":"revoked","type":"bye"})");
    expectNobodyElseHeard({});

    send(phone1, {{"type", "join"}, {"mac", macA.identity()}});
    expectError(phone1, "not_allowed");
    // The revocation is per Mac and survives the Mac's reconnection.
    join(phone1, macB);
    // The offer admits phone1 on macB, which detaches phone2 with "replaced".
    offer(macB, phone1, "S3");
    EXPECT_EQ(phone2.link->nextText(), R"({"reason":"replaced","type":"bye"})");
    server.connectionClosed(macA.id);
    Party macAAgain;
    macAAgain.keys = macA.keys;
    signInAgent(macAAgain);
    send(phone1, {{"type", "join"}, {"mac", macA.identity()}});
    expectError(phone1, "not_allowed");

    // Revoking a device that is not joined leaves the joined one alone.
    join(phone3, macAAgain);
    // phone2 is not joined to this Mac.
    send(macAAgain, {{"type", "revoke"}, {"device", phone2.identity()}});
    expectSilent(phone3);

    // Pairing again lifts the revocation.
    send(macAAgain, {{"type", "pairing-open"}, {"seconds", 300}});
    send(phone1, {{"type", "pair-request"}, {"mac", macA.identity()}, {"request", "r1"}, {"key", phone1.key()},
                  {"name", "Phone"}, {"proof", "P"}});
    EXPECT_EQ(macAAgain.link->next().value("type", ""), "pair-request");
    send(macAAgain, {{"type", "pair-result"}, {"request", "r1"}, {"ok", true}, {"name", "Mac"}, {"sig", "S"}});
    EXPECT_EQ(phone1.link->next().value("ok", false), true);
    // After the accepted pair-result, phone1 can join the reconnected Mac again.
    join(phone1, macAAgain);
}

}  // namespace
