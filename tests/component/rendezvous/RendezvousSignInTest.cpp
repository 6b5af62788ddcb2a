/*
 * Drives the rendezvous server through its sign-in rules using fake links and a manual clock. Each
 * connection first gets a challenge nonce, then must send an "auth" message whose signature covers
 * the role, its key id and that nonce; until then it may only ping or sign in. The tests also
 * cover the 10-second sign-in deadline and the per-connection token bucket, which counts text and
 * binary frames alike. They also check that a newer agent with the same key replaces the older
 * connection, and that logs leave out keys, nonces and signatures. All state lives in a
 * RendezvousFixture, which gtest creates anew for each test.
 */
#include "RendezvousTestSupport.h"

using namespace Kovra;
using namespace Kovra::RendezvousTest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using SignInTest = RendezvousFixture;

TEST_F(SignInTest, AgentAnswersTheChallengeAndIsSignedIn) {
    Party mac;
    connectAgent(mac);
    // Unpadded Base64url of 43 characters carries 32 bytes (43 × 6 = 258 bits), so the nonce must
    // both have that length and decode.
    EXPECT_EQ(mac.nonce.size(), 43u);
    EXPECT_TRUE(dataFromBase64URL(mac.nonce).has_value());

    Party other;
    connectAgent(other);
    // Each connection gets its own nonce, so a signature made for one connection does not fit
    // another.
    EXPECT_NE(other.nonce, mac.nonce);

    send(mac, {{"type", "auth"}, {"key", mac.key()}, {"sig", mac.keys.sign(authMessage("agent", mac.identity(), mac.nonce))}});
    EXPECT_EQ(mac.link->nextText(), R"({"type":"authed"})");

    // Signed in: the sign-in time-out no longer applies.
    queue.advance(60s);
    // Sixty virtual seconds pass the 10-second sign-in deadline: the signed-in agent stays open
    // and hears nothing, while the connection that never signed in is closed with WebSocket policy
    // code 1008.
    EXPECT_FALSE(mac.link->closed);
    expectSilent(mac);
    EXPECT_EQ(other.link->closed, std::make_pair(1008, std::string("sign_in_timeout")));
}

TEST_F(SignInTest, RefusedAgentSignInsCloseTheConnection) {
    Party someoneElse;
    // Each case builds its auth message from the freshly connected party, so it can use that
    // party's nonce and keys.
    struct Case {
        const char* what;
        std::function<json(Party&)> auth;
    };
    const std::vector<Case> cases = {
        {"signature over another nonce",
         [](Party& p) {
             return json{{"type", "auth"}, {"key", p.key()}, {"sig", p.keys.sign(authMessage("agent", p.identity(), "other"))}};
         }},
        {"signature made for the viewer role",
         [](Party& p) {
             return json{{"type", "auth"}, {"key", p.key()}, {"sig", p.keys.sign(authMessage("viewer", p.identity(), p.nonce))}};
         }},
        {"valid signature by a key whose id is not the mac of the URL",
         [&](Party& p) {
             // someoneElse signs correctly over the right nonce, but its key id differs from the
             // id connectAgent put in the URL, so the server must match the key to the URL as well
             // as check the signature.
             return json{{"type", "auth"},
                         {"key", someoneElse.key()},
                         {"sig", someoneElse.keys.sign(authMessage("agent", someoneElse.identity(), p.nonce))}};
         }},
        {"key that is not a public key",
         [](Party& p) {
             return json{{"type", "auth"}, {"key", "AAAA"}, {"sig", p.keys.sign(authMessage("agent", p.identity(), p.nonce))}};
         }},
        {"signature that is not Base64url",
         [](Party& p) { return json{{"type", "auth"}, {"key", p.key()}, {"sig", "not base64!"}}; }},
    };
    // A fresh party for each case, because a refused connection is closed and cannot be reused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Party mac;
        connectAgent(mac);
        send(mac, c.auth(mac));
        expectError(mac, "auth_failed");
        EXPECT_EQ(mac.link->closed, std::make_pair(1008, std::string("auth_failed")));
        // The server has forgotten the connection: later frames get no answer.
        sendText(mac, "ping");
        expectSilent(mac);
    }
    // Every refused connection must also be dropped from the server's table, not only closed.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(SignInTest, AgentURLWithoutAValidMacIDIsClosedAtOnce) {
    Party mac;
    const Party& self = mac;
    // The query must be exactly the agent's key id: no query, an empty one, a short string and
    // even the full public key are all refused. The error is the first message read, so it comes
    // without a challenge.
    for (const std::optional<std::string>& query :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("abc"),
          std::optional<std::string>(self.key())}) {
        auto link = std::make_shared<FakeLink>();
        server.openAgent(link, query);
        const auto error = link->next();
        EXPECT_EQ(error.value("error", ""), "bad_mac");
        EXPECT_EQ(link->closed, std::make_pair(1008, std::string("bad_mac")));
    }
    // openAgent's ids are not kept; this count shows that none of the four connections stayed
    // registered.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(SignInTest, ViewerSignsInWithItsOwnDeviceID) {
    Party phone;
    signInViewer(phone);

    // Signs for the agent role on a viewer connection, so the role in the signed message must
    // match the endpoint.
    Party wrongRole;
    connectViewer(wrongRole);
    send(wrongRole, {{"type", "auth"},
                     {"key", wrongRole.key()},
                     {"sig", wrongRole.keys.sign(authMessage("agent", wrongRole.identity(), wrongRole.nonce))}});
    expectError(wrongRole, "auth_failed");
    EXPECT_TRUE(wrongRole.link->closed);

    // A second auth on a signed-in viewer is an error but, unlike a failed sign-in, leaves the
    // connection open.
    send(phone, {{"type", "auth"},
                 {"key", phone.key()},
                 {"sig", phone.keys.sign(authMessage("viewer", phone.identity(), phone.nonce))}});
    expectError(phone, "already_signed_in");
    EXPECT_FALSE(phone.link->closed);
}

TEST_F(SignInTest, NothingButPingAndAuthBeforeSignIn) {
    Party mac, phone, signedInMac;
    signInAgent(signedInMac);
    connectAgent(mac);
    connectViewer(phone);

    // Ping is answered with the plain text "pong", not JSON, even before sign-in.
    sendText(mac, "ping");
    EXPECT_EQ(mac.link->nextText(), "pong");
    // Agent messages sent before sign-in get an error, not a close.
    for (const json& message : {json{{"type", "offer"}, {"sdp", "v=0"}, {"session", "s"}, {"sig", "x"}},
                                json{{"type", "pairing-open"}, {"seconds", 300}},
                                json{{"type", "revoke"}, {"device", "d"}}}) {
        send(mac, message);
        expectError(mac, "not_signed_in");
    }
    // The same holds for viewer messages. The join names a signed-in agent, which must not hear of
    // it.
    for (const json& message : {json{{"type", "join"}, {"mac", signedInMac.identity()}},
                                json{{"type", "ice"}, {"candidate", "candidate:1"}}}) {
        send(phone, message);
        expectError(phone, "not_signed_in");
    }
    expectSilent(signedInMac);
    EXPECT_FALSE(mac.link->closed);
    EXPECT_FALSE(phone.link->closed);
}

TEST_F(SignInTest, SignInTimesOutOnTheVirtualClock) {
    Party mac, phone;
    connectAgent(mac);
    connectViewer(phone);
    // 9999 ms leaves both connections open; the next millisecond reaches the 10-second deadline,
    // which closes agent and viewer alike.
    queue.advance(9999ms);
    EXPECT_FALSE(mac.link->closed);
    EXPECT_FALSE(phone.link->closed);
    queue.advance(1ms);
    for (Party* party : {&mac, &phone}) {
        expectError(*party, "sign_in_timeout");
        EXPECT_EQ(party->link->closed, std::make_pair(1008, std::string("sign_in_timeout")));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(SignInTest, RateLimitAllowsTheBurstThenRefillsWithTime) {
    Party mac;
    signInAgent(mac);
    // The bucket holds 200 tokens and the successful auth spent one, so exactly 199 pings each get
    // a pong.
    for (int i = 0; i < 199; ++i) sendText(mac, "ping");  // the auth used one token
    EXPECT_EQ(mac.link->inbox.size(), 199u);
    mac.link->inbox.clear();

    queue.advance(1s);  // 50 tokens back
    for (int i = 0; i < 50; ++i) sendText(mac, "ping");
    EXPECT_EQ(mac.link->inbox.size(), 50u);
    mac.link->inbox.clear();
    EXPECT_FALSE(mac.link->closed);

    // The 50 refilled tokens are spent, so this ping, the 251st frame counting the auth, is
    // refused and the connection is closed.
    sendText(mac, "ping");
    expectError(mac, "rate_limited");
    EXPECT_EQ(mac.link->closed, std::make_pair(1008, std::string("rate_limited")));
}

TEST_F(SignInTest, BinaryFramesCountAgainstTheRateLimit) {
    Party phone;
    connectViewer(phone);
    // The viewer is not signed in, yet each binary frame is answered with a binary_frame error and
    // still costs a token, so the 201st frame is over the limit.
    for (int i = 0; i < 200; ++i) server.receiveBinary(phone.id, 10);
    EXPECT_EQ(phone.link->inbox.size(), 200u);
    EXPECT_EQ(phone.link->next().value("error", ""), "binary_frame");
    phone.link->inbox.clear();
    server.receiveBinary(phone.id, 10);
    expectError(phone, "rate_limited");
    EXPECT_TRUE(phone.link->closed);
}

TEST_F(SignInTest, NewerAgentReplacesTheOlderConnection) {
    Party mac, phone;
    signInAgent(mac);
    signInViewer(phone);
    join(phone, mac);

    Party newer;
    // Same key pair, hence the same key id as mac, so this sign-in takes over that agent's place.
    newer.keys = mac.keys;
    signInAgent(newer);
    // Code 4000 with reason "replaced" sets this close apart from the 1008 policy closes.
    EXPECT_EQ(mac.link->closed, std::make_pair(4000, std::string("replaced")));
    // The viewer joined to the old connection is told its agent went offline.
    EXPECT_EQ(phone.link->nextText(), R"({"reason":"mac_offline","type":"bye"})");

    // The old connection is gone for good; the new one takes the joins.
    send(mac, {{"type", "offer"}, {"sdp", "v=0"}, {"session", "s"}, {"sig", "x"}});
    expectSilent(phone);
    join(phone, newer);
    // The old connection must not hear of the new join either.
    expectSilent(mac);
}

TEST_F(SignInTest, LogsNeverCarryKeysSignaturesOrNonces) {
    Party mac, phone, failed;
    signInAgent(mac);
    signInViewer(phone);
    connectAgent(failed);
    // A signature over the wrong nonce makes this sign-in fail, so the failure path is logged too.
    const std::string badSig = failed.keys.sign(authMessage("agent", failed.identity(), "x"));
    send(failed, {{"type", "auth"}, {"key", failed.key()}, {"sig", badSig}});
    // With no log lines the loop below would pass without checking anything.
    ASSERT_FALSE(logLines.empty());
    for (const std::string& line : logLines) {
        // No line may contain a public key, a nonce or the refused signature, whether from
        // successful or failed sign-ins.
        for (const std::string& secret : {mac.key(), mac.nonce, phone.key(), phone.nonce, failed.nonce, badSig}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
