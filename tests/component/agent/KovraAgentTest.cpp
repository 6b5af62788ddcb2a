/*
 * Component tests for KovraAgent built on AgentFixture: the recording transport plays the
 * rendezvous server, the manual queue runs the callbacks, and the fake sessions, UI and key store
 * show what the agent did. They cover building the endpoint, signing in by challenge, ICE settings
 * from "authed", refusing unpaired devices, starting sessions with signed offers, checking
 * answers, routing ICE and bye, losing the connection, and the menu actions. Most tests start from
 * signIn(), which empties the log and the sent list, so each expectation sees only what its own
 * steps caused.
 */
#include "AgentFixture.h"

#include <gmock/gmock.h>

using namespace Kovra;
using namespace Kovra::Testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct KovraAgentTest : AgentFixture {
    Phone ali{"Ali'nin iPhone'u", day(1)};
    Phone zeynep{"Zeynep", day(2)};

    // The paired devices must be in the store before makeAgent, because the agent reads them when
    // it is created, as the device check in the construction test shows.
    void SetUp() override { store->devices = {ali.device, zeynep.device}; }

    // This is valid only after some join has made a session.
    FakeViewerSession& live() { return *sessions.back(); }

    // Ali joins; returns the new session id.
    std::string join(const Phone& phone) {
        server({{"type", "viewer-joined"}, {"device", phone.device.id}});
        // This is empty when no session started, for example for an unpaired device.
        return agent->currentSession().value_or("");
    }
};

TEST_F(KovraAgentTest, EndpointKeepsOnlySchemeHostAndPortOfTheBase) {
    const std::string id = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY";
    struct Case {
        const char* base;
        std::optional<std::string> endpoint;
    };
    for (const auto& c : {
             // Only the scheme, host and port survive: a path and query are dropped, an IPv6
             // literal keeps its brackets and port, and text that does not parse, or is empty,
             // gives nullopt.
             Case{"wss://signal.example.net", "wss://signal.example.net/v2/agent?mac=" + id},
             Case{"ws://127.0.0.1:47800/some/path?x=1", "ws://127.0.0.1:47800/v2/agent?mac=" + id},
             Case{"wss://[::1]:8443/", "wss://[::1]:8443/v2/agent?mac=" + id},
             Case{"not a url", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(KovraAgent::endpoint(c.base, id), c.endpoint);
        // Creation fails exactly when no endpoint can be built.
        EXPECT_EQ(KovraAgent::create(c.base, slot, environment()) != nullptr, c.endpoint.has_value());
    }
}

TEST_F(KovraAgentTest, ConstructionLogsTheMacIdAndConnectsOnlyWhenAsked) {
    makeAgent("ws://127.0.0.1:47800");
    EXPECT_EQ(agent->host(), "127.0.0.1");
    EXPECT_EQ(agent->keys().publicKey(), store->key->publicKey());
    EXPECT_EQ(agent->devices(), store->devices);
    // Construction writes a single line with the Mac ID and the count of devices, which is 2 from
    // SetUp.
    EXPECT_THAT(logs.lines, ElementsAre("kovra: Mac ID " + store->key->id() + ", 2 paired device(s)"));
    EXPECT_THAT(transport->connections, IsEmpty());
    agent->signaling().connect();
    EXPECT_EQ(transport->last()->request.url, "ws://127.0.0.1:47800/v2/agent?mac=" + store->key->id());
    // The request carries no Authorization header; signing in goes through the challenge exchange
    // tested below.
    for (const auto& header : transport->last()->request.headers) EXPECT_NE(header.first, "Authorization");
}

TEST_F(KovraAgentTest, NoKeyNoAgent) {
    // Without a stored key, no agent is created.
    store->key.reset();
    EXPECT_EQ(KovraAgent::create(base, slot, environment()), nullptr);
}

TEST_F(KovraAgentTest, AnswersEveryChallengeWithASignatureTheServerCanCheck) {
    makeAgent();
    agent->installStatusItem();
    EXPECT_EQ(statusLine(), "Kovra — Sunucuya bağlanıyor…");
    EXPECT_TRUE(menu().dimmed);
    agent->signaling().connect();
    // The open callback runs only once the queue runs its pending work.
    transport->last()->open();
    queue.runPending();

    // Each challenge draws exactly one auth message carrying the public key and a signature over
    // authMessage("agent", Mac ID, nonce).
    for (const auto* nonce : {"nonce-1", "nonce-2"}) {  // a later challenge is answered the same way
        server({{"type", "challenge"}, {"nonce", nonce}});
        const auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["type"], "auth");
        EXPECT_EQ(sent[0]["key"], agent->keys().publicKey());
        EXPECT_TRUE(verify(sent[0]["key"].get<std::string>(), authMessage("agent", agent->keys().id(), nonce),
                           sent[0]["sig"].get<std::string>()));
    }
    // Answering challenges does not sign in; only "authed" does, with one menu rebuild.
    EXPECT_FALSE(agent->authed());
    const auto before = rebuilds();
    server({{"type", "authed"}});
    EXPECT_TRUE(agent->authed());
    EXPECT_EQ(rebuilds(), before + 1);
    EXPECT_EQ(statusLine(), "Kovra — Hazır");
    EXPECT_FALSE(menu().dimmed);
    EXPECT_EQ(logs.lines.back(), "kovra: signed in");
}

TEST_F(KovraAgentTest, SessionsGetTheIceServersOfTheLastSignIn) {
    const Json turn = {{"urls", {"turn:t.example.net:3478?transport=udp"}},
                       {"username", "1800086400:abc"},
                       {"credential", "rdOll4L2DvT9EE5nhKeq00jnZuQ="}};
    struct Case {
        const char* name;
        Json authed;
        std::optional<std::vector<IceServer>> servers;
        std::vector<std::string> logLines;  // after signing in
    };
    const std::string malformed = "kovra: the server's ICE servers are malformed; using the built-in ones";
    const Case both{"STUN and TURN",
                    {{"type", "authed"}, {"iceServers", {{{"urls", "stun:s.example.net:3478"}}, turn}}},
                    std::vector<IceServer>{
                        {{"stun:s.example.net:3478"}, std::nullopt, std::nullopt},
                        {{"turn:t.example.net:3478?transport=udp"}, "1800086400:abc", "rdOll4L2DvT9EE5nhKeq00jnZuQ="}},
                    {}};
    // The "both" case sits between the others, so each of them starts from a state where servers
    // were set. This shows that an absent or malformed list falls back to nullopt, the built-in
    // servers, instead of keeping the earlier list. An empty array gives an empty list, not
    // nullopt.
    const std::vector<Case> cases = {
        {"empty", {{"type", "authed"}, {"iceServers", Json::array()}}, std::vector<IceServer>{}, {}},
        both,
        {"absent", {{"type", "authed"}}, std::nullopt, {}},
        both,
        {"not an array", {{"type", "authed"}, {"iceServers", "stun:s.example.net"}}, std::nullopt, {malformed}},
        both,
        {"bad entry", {{"type", "authed"}, {"iceServers", {turn, 5}}}, std::nullopt, {malformed}},
    };
    signIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case follows the one before on the same connection: a later "authed" replaces
        // what an earlier one said, including going back to the built-in settings.
        logs.lines.clear();
        server(c.authed);
        EXPECT_TRUE(agent->authed());
        std::vector<std::string> expectedLines = c.logLines;
        expectedLines.insert(expectedLines.begin(), "kovra: signed in");
        EXPECT_EQ(logs.lines, expectedLines);
        const auto before = sessions.size();
        // Each join makes a new session, and its callbacks carry the ICE servers from the latest
        // "authed".
        join(ali);
        ASSERT_EQ(sessions.size(), before + 1);
        EXPECT_EQ(live().callbacks.iceServers, c.servers);
    }
}

TEST_F(KovraAgentTest, IgnoresTextsThatAreNoServerMessage) {
    signIn();
    const auto before = rebuilds();
    // The texts are empty text, broken JSON, an array, a type with the wrong case, an answer with
    // no session, and a pair-request. Each one is dropped silently: nothing is sent, logged or
    // rebuilt.
    for (const auto* text : {"", "{", "[]", R"({"type":"Challenge","nonce":"x"})", R"({"type":"answer","sdp":"x","sig":"y"})",
                             R"({"type":"pair-request","request":"r","key":"k","name":"n","proof":"p"})"}) {
        serverText(text);
    }
    EXPECT_THAT(takeSent(), IsEmpty());
    EXPECT_THAT(logs.lines, IsEmpty());
    EXPECT_EQ(rebuilds(), before);
}

TEST_F(KovraAgentTest, AnUnpairedDeviceIsToldSoAndLoggedByItsFirstEightCharacters) {
    signIn();
    struct Case {
        std::string device;
        std::string logged;
    };
    // The log keeps eight characters, not bytes, so each Turkish letter counts once. A shorter id
    // is logged whole, and a paired id with one character added is not matched.
    for (const auto& c : {Case{"ABCDEFGHIJKLMNOP", "ABCDEFGH"}, Case{"abc", "abc"},
                          Case{"çğıöşüÇĞİÖ", "çğıöşüÇĞ"}, Case{ali.device.id + "x", ali.device.id.substr(0, 8)}}) {
        server({{"type", "viewer-joined"}, {"device", c.device}});
        // The refusal is a bye with reason not_paired, sent to the device that tried.
        EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "not_paired"}, {"device", c.device}}));
        EXPECT_EQ(logs.lines.back(), "kovra: unknown device " + c.logged + " tried to join");
    }
    EXPECT_THAT(sessions, IsEmpty());
    EXPECT_THAT(ui->notifications, IsEmpty());
}

TEST_F(KovraAgentTest, AStrangerJoiningDuringASessionIsRefusedAndTheSessionGoesOn) {
    signIn();
    const auto session = join(ali);
    const auto before = rebuilds();
    // A freshly generated key id is never in the store.
    const std::string stranger = KovraKeyPair::generate().id();
    for (int i = 0; i < 3; ++i) {
        server({{"type", "viewer-joined"}, {"device", stranger}});
        EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "not_paired"}, {"device", stranger}}));
    }
    // The refusals leave the live session alone: there is still one session, it is not closed, and
    // the menu is not rebuilt.
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(live().closes, 0);
    EXPECT_EQ(rebuilds(), before);
    // That session still accepts its own answer afterward.
    server(answer(ali, session, "v=0\r\n"));
    EXPECT_THAT(live().handled, ElementsAre(SignalMessage{SignalMessage::Answer{"v=0\r\n"}}));
}

TEST_F(KovraAgentTest, APairedDeviceGetsASessionWithAFreshIdAndASignedOffer) {
    signIn();
    const auto before = rebuilds();
    const auto session = join(ali);
    // A session id is 22 characters long.
    EXPECT_EQ(session.size(), 22u);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(live().starts, 1);
    EXPECT_EQ(slot->session(), sessions[0]);
    EXPECT_EQ(agent->currentDevice(), ali.device);
    EXPECT_THAT(logs.lines, ElementsAre("kovra: Ali'nin iPhone'u joined; starting session"));
    EXPECT_THAT(ui->notifications, ElementsAre("Ali'nin iPhone'u bu Mac'e bağlandı"));
    EXPECT_EQ(rebuilds(), before + 1);
    EXPECT_EQ(statusLine(), "Kovra — Ali'nin iPhone'u bağlı");
    // The second menu item is the disconnect entry.
    EXPECT_EQ(menu().items[1].title, "Bağlantıyı kes");

    // The offer is signed over the SDP as given; the solidus is escaped only on the wire.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB/CD\r\n";
    const auto offer = live().callbacks.encodeOffer(sdp);
    // The JSON on the wire escapes '/' as '\/', but after parsing, the sdp field equals the raw
    // SDP, and the signature covers that raw SDP.
    EXPECT_NE(offer.find("AB\\/CD"), std::string::npos);
    const auto message = Json::parse(offer);
    EXPECT_EQ(message["type"], "offer");
    EXPECT_EQ(message["sdp"], sdp);
    EXPECT_EQ(message["session"], session);
    // The offer signature binds the Mac ID, the phone's id, the session and the SDP.
    EXPECT_TRUE(verify(agent->keys().publicKey(), offerMessage(agent->keys().id(), ali.device.id, session, sdp),
                       message["sig"].get<std::string>()));

    // What the session sends is addressed to its phone.
    live().callbacks.send(offer);
    // The agent adds the device field to each message the session sends, both offers and byes.
    auto addressed = message;
    addressed["device"] = ali.device.id;
    EXPECT_THAT(takeSent(), ElementsAre(addressed));
    live().callbacks.send(R"({"type":"bye","reason":"ice_failed"})");
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "ice_failed"}, {"device", ali.device.id}}));

    // The session's send goes nowhere once the agent is gone.
    auto callbacks = live().callbacks;
    agent.reset();
    callbacks.send(R"({"type":"bye","reason":"late"})");
    EXPECT_THAT(takeSent(), IsEmpty());
}

TEST_F(KovraAgentTest, ANewViewerReplacesTheLiveSessionAndTheOldAnswerNoLongerCounts) {
    signIn();
    const auto first = join(ali);
    // The second join closes the first session once and starts the second, without any bye to the
    // first phone.
    const auto second = join(zeynep);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(first, second);
    EXPECT_EQ(sessions[0]->closes, 1);
    EXPECT_EQ(sessions[1]->starts, 1);
    EXPECT_THAT(ui->notifications, ElementsAre("Ali'nin iPhone'u bu Mac'e bağlandı", "Zeynep bu Mac'e bağlandı"));
    EXPECT_THAT(takeSent(), IsEmpty());  // the old viewer is not told
    EXPECT_EQ(statusLine(), "Kovra — Zeynep bağlı");

    // The first session's answer, signed correctly by its phone.
    logs.lines.clear();
    // This answer is valid for the first session, but it is checked against the live one. The bye
    // with bad_signature therefore goes to Zeynep's device, and the live session is closed and
    // taken out of the slot.
    server(answer(ali, first, "v=0\r\n"));
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "bad_signature"}, {"device", zeynep.device.id}}));
    EXPECT_THAT(logs.lines, ElementsAre("kovra: answer signature invalid; ending session"));
    EXPECT_EQ(sessions[1]->closes, 1);
    EXPECT_THAT(sessions[1]->handled, IsEmpty());
    EXPECT_EQ(slot->session(), nullptr);
}

TEST_F(KovraAgentTest, AVerifiedAnswerReachesTheLiveSession) {
    signIn();
    const auto session = join(ali);
    const auto before = rebuilds();
    server(answer(ali, session, "v=0\r\na=answer/1\r\n"));
    EXPECT_THAT(live().handled, ElementsAre(SignalMessage{SignalMessage::Answer{"v=0\r\na=answer/1\r\n"}}));
    EXPECT_THAT(takeSent(), IsEmpty());
    EXPECT_EQ(rebuilds(), before);
    EXPECT_EQ(live().closes, 0);
}

TEST_F(KovraAgentTest, AnAnswerThatDoesNotVerifyEndsTheSession) {
    signIn();
    struct Case {
        const char* name;
        std::function<Json(const std::string& session)> answer;
    };
    const std::vector<Case> cases = {
        {"signed by another phone",
         [&](const std::string& session) {
             auto message = answer(ali, session, "v=0\r\n");
             // The signature is Zeynep's, over a message that names Ali's device.
             message["sig"] = zeynep.keys.sign(answerMessage(agent->keys().id(), ali.device.id, session, "v=0\r\n"));
             return message;
         }},
        {"signed over another SDP",
         [&](const std::string& session) {
             auto message = answer(ali, session, "v=0\r\n");
             // The SDP is changed after signing.
             message["sdp"] = "v=0\r\na=evil\r\n";
             return message;
         }},
        {"for another session",
         [&](const std::string& session) {
             // This is signed correctly, but over a different session id.
             auto message = answer(ali, session + "x", "v=0\r\n");
             return message;
         }},
        {"with a signature that is no signature", [&](const std::string& session) {
             auto message = answer(ali, session, "v=0\r\n");
             message["sig"] = "";
             return message;
         }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case joins again, because the case before it ended the session.
        const auto session = join(ali);
        takeSent();
        logs.lines.clear();
        const auto before = rebuilds();
        server(c.answer(session));
        EXPECT_THAT(takeSent(),
                    ElementsAre(Json{{"type", "bye"}, {"reason", "bad_signature"}, {"device", ali.device.id}}));
        EXPECT_THAT(logs.lines, ElementsAre("kovra: answer signature invalid; ending session"));
        EXPECT_EQ(live().closes, 1);
        EXPECT_THAT(live().handled, IsEmpty());
        EXPECT_EQ(slot->session(), nullptr);
        // The menu no longer shows the phone as connected.
        EXPECT_EQ(rebuilds(), before + 1);
        EXPECT_EQ(statusLine(), "Kovra — Hazır");
    }
}

TEST_F(KovraAgentTest, AnAnswerBeforeAnySessionIsRefusedWithoutTouchingTheMenu) {
    signIn();
    const auto before = rebuilds();
    // With no session at all, the bye has no device field, and the menu is left unchanged.
    server({{"type", "answer"}, {"sdp", "v=0"}, {"sig", "x"}, {"session", "s"}});
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "bad_signature"}}));
    EXPECT_THAT(logs.lines, ElementsAre("kovra: answer signature invalid; ending session"));
    EXPECT_EQ(rebuilds(), before);
}

TEST_F(KovraAgentTest, AVerifiedAnswerAfterTheSessionEndedItselfChangesNothing) {
    signIn();
    const auto session = join(ali);
    // The session ends itself, and takeSent drops whatever that end sent.
    live().end("answer_timeout");
    takeSent();
    const auto before = rebuilds();
    // An answer for the ended session draws no bye, no handling and no rebuild.
    server(answer(ali, session, "v=0\r\n"));
    EXPECT_THAT(takeSent(), IsEmpty());
    EXPECT_THAT(live().handled, IsEmpty());
    EXPECT_EQ(rebuilds(), before);
}

TEST_F(KovraAgentTest, IceGoesToTheLiveSessionAndIsDroppedWithoutOne) {
    signIn();
    // ICE that arrives with no session is dropped without sending or logging anything.
    server({{"type", "ice"}, {"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}});
    EXPECT_THAT(takeSent(), IsEmpty());
    EXPECT_THAT(logs.lines, IsEmpty());

    join(ali);
    server({{"type", "ice"}, {"candidate", "candidate:2"}, {"sdpMid", "0"}, {"sdpMLineIndex", 1}});
    server({{"type", "ice"}, {"candidate", "candidate:3"}});
    // A missing sdpMid becomes nullopt, and a missing sdpMLineIndex becomes 0.
    EXPECT_THAT(live().handled, ElementsAre(SignalMessage{SignalMessage::Ice{"candidate:2", "0", 1}},
                                            SignalMessage{SignalMessage::Ice{"candidate:3", std::nullopt, 0}}));

    // A session someone else installed is not ours to feed.
    auto foreign = std::make_shared<FakeViewerSession>(ViewerSessionCallbacks{});
    // The session is installed under a different owner token, so the agent does not treat it as
    // its own.
    slot->install(foreign, std::make_shared<int>(0));
    server({{"type", "ice"}, {"candidate", "candidate:4"}});
    EXPECT_THAT(foreign->handled, IsEmpty());
}

TEST_F(KovraAgentTest, ByeEndsTheSessionAndLogsItsReason) {
    signIn();
    struct Case {
        Json bye;
        const char* logged;
    };
    for (const auto& c : {Case{{{"type", "bye"}, {"reason", "viewer_closed"}}, "kovra: viewer left: viewer_closed"},
                          Case{{{"type", "bye"}}, "kovra: viewer left: -"},
                          Case{{{"type", "bye"}, {"reason", 5}}, "kovra: viewer left: -"}}) {
        join(ali);
        logs.lines.clear();
        const auto before = rebuilds();
        server(c.bye);
        EXPECT_THAT(logs.lines, ElementsAre(c.logged));
        EXPECT_EQ(live().closes, 1);
        EXPECT_EQ(slot->session(), nullptr);
        EXPECT_EQ(rebuilds(), before + 1);
        EXPECT_EQ(statusLine(), "Kovra — Hazır");
    }
    // A bye from the viewer is never answered.
    EXPECT_THAT(takeSent(), IsEmpty());
}

TEST_F(KovraAgentTest, ByeLeavesASessionOfAnotherOwnerAlone) {
    signIn();
    auto foreign = std::make_shared<FakeViewerSession>(ViewerSessionCallbacks{});
    // A bye leaves a session installed by another owner open and still in the slot.
    slot->install(foreign, std::make_shared<int>(0));
    server({{"type", "bye"}});
    EXPECT_EQ(foreign->closes, 0);
    EXPECT_EQ(slot->session(), foreign);
}

TEST_F(KovraAgentTest, ADroppedConnectionSignsOutAndEndsTheSession) {
    signIn();
    join(ali);
    const auto before = rebuilds();
    transport->last()->fail("connection reset");
    // The failure callback runs on the queue: the agent signs out, closes the session, empties the
    // slot, and shows the dimmed connecting status.
    queue.runPending();
    EXPECT_FALSE(agent->authed());
    EXPECT_EQ(live().closes, 1);
    EXPECT_EQ(slot->session(), nullptr);
    EXPECT_EQ(rebuilds(), before + 1);
    EXPECT_EQ(statusLine(), "Kovra — Sunucuya bağlanıyor…");
    EXPECT_TRUE(menu().dimmed);
}

TEST_F(KovraAgentTest, ASessionThatEndsItselfLeavesTheMenu) {
    signIn();
    join(ali);
    const auto before = rebuilds();
    live().end("ice_failed");
    // A session that ends itself is logged with its reason, taken out of the slot, and cleared
    // from the menu.
    EXPECT_THAT(logs.lines.back(), "session ended: ice_failed");
    EXPECT_EQ(slot->session(), nullptr);
    EXPECT_EQ(rebuilds(), before + 1);
    EXPECT_EQ(statusLine(), "Kovra — Hazır");
    EXPECT_EQ(agent->currentDevice(), ali.device);  // kept: only a new session replaces it

    // A replaced session's late notice changes nothing.
    join(zeynep);
    const auto afterJoin = rebuilds();
    // The first session was replaced, so its end does not touch the menu or the slot.
    sessions[0]->end("closed");
    EXPECT_EQ(rebuilds(), afterJoin);
    EXPECT_EQ(statusLine(), "Kovra — Zeynep bağlı");
}

TEST_F(KovraAgentTest, DisconnectFromTheMenuTellsTheViewerAndEndsTheSession) {
    signIn();
    join(ali);
    const auto before = rebuilds();
    // choose reports whether an item with that title was in the menu.
    ASSERT_TRUE(ui->choose("Bağlantıyı kes"));
    // The disconnect item sends a bye with reason mac_closed to the phone, then closes the
    // session.
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "mac_closed"}, {"device", ali.device.id}}));
    EXPECT_EQ(live().closes, 1);
    EXPECT_EQ(rebuilds(), before + 1);
    EXPECT_EQ(statusLine(), "Kovra — Hazır");
    EXPECT_FALSE(ui->choose("Bağlantıyı kes"));  // gone from the menu
}

TEST_F(KovraAgentTest, SetupAndQuitItemsReachTheirCallbacks) {
    makeAgent();
    agent->rebuildMenu();
    // Before the status item is installed, rebuildMenu publishes nothing.
    EXPECT_EQ(rebuilds(), 0u);  // no status item yet
    agent->installStatusItem();
    EXPECT_EQ(rebuilds(), 1u);
    // The setup item appears only once onShowSetup is set and the menu is rebuilt.
    EXPECT_FALSE(ui->choose("Kurulum ve izinler…"));  // shown only once the setup callback is set

    int setups = 0;
    agent->onShowSetup = [&] { ++setups; };
    agent->rebuildMenu();
    ASSERT_TRUE(ui->choose("Kurulum ve izinler…"));
    EXPECT_EQ(setups, 1);
    ASSERT_TRUE(ui->choose("Kovra'dan çık"));
    EXPECT_EQ(ui->quits, 1);
    // None of these menu actions sends a message, and no connection was ever opened.
    EXPECT_THAT(sentMessages(), IsEmpty());
}

TEST_F(KovraAgentTest, TheApplicationMayReplaceTheNotifier) {
    signIn();
    std::vector<std::string> posted;
    // A replaced notifier takes the join notice, so the UI gets none.
    agent->notifier = [&](const std::string& text) { posted.push_back(text); };
    join(zeynep);
    EXPECT_THAT(posted, ElementsAre("Zeynep bu Mac'e bağlandı"));
    EXPECT_THAT(ui->notifications, IsEmpty());
}

}  // namespace
