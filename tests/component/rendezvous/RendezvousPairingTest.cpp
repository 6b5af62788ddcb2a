/*
 * Tests the pairing flow on a RendezvousFixture: the agent opens a window with pairing-open, a
 * signed-in viewer sends pair-request addressed to the agent's identity, the server forwards it to
 * that agent and routes the agent's pair-result back only to the requester. Pending requests are
 * held per agent under their request id and end when answered, when the requester disconnects or
 * when the agent disconnects, in which case each requester hears mac_offline. The window is capped
 * at 600 s and closes with the agent's connection. SetUp signs in one agent and two viewers before
 * every test, so each test starts from the same parties.
 */
#include "RendezvousTestSupport.h"

using namespace Kovra;
using namespace Kovra::RendezvousTest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class PairingTest : public RendezvousFixture {
protected:
    void SetUp() override {
        signInAgent(mac);
        signInViewer(phone);
        signInViewer(bystander);
    }

    // The request carries the key of `from` and addresses `to` by identity; the proof is "PROOF-"
    // plus the id so a forwarded copy can be matched to its request.
    json request(const Party& from, const std::string& id, const Party& to) const {
        return {{"type", "pair-request"}, {"mac", to.identity()}, {"request", id},
                {"key", from.key()},      {"name", "Ayşe's phone"},  {"proof", "PROOF-" + id}};
    }

    // Sent from the agent; the server sends no reply to it.
    void openWindow(std::int64_t seconds) { send(mac, {{"type", "pairing-open"}, {"seconds", seconds}}); }

    // Reads the next message and expects an error with the given code that echoes the request id.
    void expectRequestError(Party& party, const std::string& code, const std::string& requestID) {
        const auto error = party.link->next();
        EXPECT_EQ(error.value("type", ""), "error");
        EXPECT_EQ(error.value("error", ""), code) << error.dump();
        EXPECT_EQ(error.value("request", ""), requestID);
    }

    Party mac, phone, bystander;
};

// The forwarded request drops the "mac" address and puts the proof under "mac"; the result gains
// the agent's identity as "mac", keys in sorted order and "/" escaped as "\/", and is compared as
// raw text so the exact serialization is checked.
TEST_F(PairingTest, RequestReachesTheAgentAndTheResultOnlyTheRequester) {
    openWindow(300);
    expectSilent(mac);
    send(phone, request(phone, "r1", mac));
    // The agent reads the proof under "mac", exactly as it expects it.
    const json forwarded = {
        {"type", "pair-request"}, {"request", "r1"}, {"key", phone.key()}, {"name", "Ayşe's phone"}, {"mac", "PROOF-r1"}};
    EXPECT_EQ(mac.link->nextText(), forwarded.dump());
    expectSilent(phone);

    send(mac, {{"type", "pair-result"}, {"request", "r1"}, {"ok", true}, {"name", "Studio/Mac"}, {"sig", "ALLOW"}});
    EXPECT_EQ(phone.link->nextText(),
              R"({"mac":")" + mac.identity() +
                  R"(","name":"Studio\/Mac","ok":true,"request":"r1","sig":"ALLOW","type":"pair-result"})");
    expectSilent(bystander);

    // Answered once: the id is spent.
    send(mac, {{"type", "pair-result"}, {"request", "r1"}, {"ok", false}});
    expectRequestError(mac, "unknown_request", "r1");
    expectSilent(phone);
}

TEST_F(PairingTest, RefusalGoesBackWithoutNameOrSignature) {
    openWindow(300);
    send(phone, request(phone, "r1", mac));
    // Drops the forwarded request so the next check sees only new messages.
    mac.link->inbox.clear();
    send(mac, {{"type", "pair-result"}, {"request", "r1"}, {"ok", false}});
    EXPECT_EQ(phone.link->next(),
              (json{{"type", "pair-result"}, {"mac", mac.identity()}, {"request", "r1"}, {"ok", false}}));
}

// Worked times: a 60 s window still takes a request after 59 s and refuses one at exactly 60 s;
// the 600 s cap behaves the same at 599 s and 600 s.
TEST_F(PairingTest, RequestsNeedAnOpenWindow) {
    // Never opened.
    send(phone, request(phone, "r1", mac));
    expectRequestError(phone, "pairing_closed", "r1");

    // Expired on the virtual clock.
    openWindow(60);
    queue.advance(59s);
    send(phone, request(phone, "r2", mac));
    EXPECT_EQ(mac.link->next().value("request", ""), "r2");
    queue.advance(1s);
    send(phone, request(phone, "r3", mac));
    expectRequestError(phone, "pairing_closed", "r3");

    // Closed by the agent.
    openWindow(300);
    send(mac, {{"type", "pairing-close"}});
    send(phone, request(phone, "r4", mac));
    expectRequestError(phone, "pairing_closed", "r4");

    // A window longer than the server allows is cut to 600 s.
    openWindow(100000);
    queue.advance(599s);
    send(phone, request(phone, "r5", mac));
    EXPECT_EQ(mac.link->next().value("request", ""), "r5");
    queue.advance(1s);
    send(phone, request(phone, "r6", mac));
    expectRequestError(phone, "pairing_closed", "r6");

    // The window ends with the agent's connection; the reconnected agent opens it again.
    openWindow(300);
    // Only r2 and r5 were forwarded and still pending, since r1, r3, r4 and r6 were refused, so
    // exactly those two get mac_offline, in the order they were sent. The reconnected agent uses
    // the same keys and so the same identity, yet starts with the window closed and is told
    // nothing of r7.
    server.connectionClosed(mac.id);
    // The two requests it forwarded but never answered are over too.
    expectRequestError(phone, "mac_offline", "r2");
    expectRequestError(phone, "mac_offline", "r5");
    Party again;
    again.keys = mac.keys;
    signInAgent(again);
    send(phone, request(phone, "r7", mac));
    expectRequestError(phone, "pairing_closed", "r7");
    expectSilent(again);
}

// key_mismatch fires when the key in the request differs from the requester's signed-in key; a
// request id already pending for the Mac is refused from any sender and reaches the agent only
// once.
TEST_F(PairingTest, RequestsThatCannotBeForwarded) {
    openWindow(300);
    // Pairing some other key than the one the phone signed in with.
    send(phone, request(bystander, "r1", mac));
    expectRequestError(phone, "key_mismatch", "r1");
    // A Mac that is not signed in.
    send(phone, request(phone, "r2", phone));
    expectRequestError(phone, "mac_offline", "r2");
    // An id that is already waiting for this Mac, from anyone.
    send(phone, request(phone, "r3", mac));
    send(bystander, request(bystander, "r3", mac));
    expectRequestError(bystander, "duplicate_request", "r3");
    EXPECT_EQ(mac.link->inbox.size(), 1u);
    mac.link->inbox.clear();

    // Clearing the inbox does not end r3, so after this loop 32 requests wait for the Mac, r3 from
    // the phone and 31 from the bystander, and the next one is refused.
    for (int i = 0; i < 31; ++i) send(bystander, request(bystander, "b" + std::to_string(i), mac));
    EXPECT_EQ(mac.link->inbox.size(), 31u);
    send(bystander, request(bystander, "one-too-many", mac));
    expectRequestError(bystander, "too_many_requests", "one-too-many");
}

// A requester's disconnect ends its pending request, so the agent's later answer finds no request
// and gets unknown_request, the same code as for an id never asked.
TEST_F(PairingTest, ResultsForGoneRequestersAreRefused) {
    openWindow(300);
    send(phone, request(phone, "r1", mac));
    mac.link->inbox.clear();
    server.connectionClosed(phone.id);
    send(mac, {{"type", "pair-result"}, {"request", "r1"}, {"ok", false}});
    expectRequestError(mac, "unknown_request", "r1");
    expectSilent(bystander);

    send(mac, {{"type", "pair-result"}, {"request", "never-asked"}, {"ok", true}, {"name", "Mac"}, {"sig", "S"}});
    expectRequestError(mac, "unknown_request", "never-asked");
}

// Each waiting requester gets mac_offline with its own request id.
TEST_F(PairingTest, WaitingRequestersHearWhenTheMacGoesAway) {
    openWindow(300);
    send(phone, request(phone, "r1", mac));
    send(bystander, request(bystander, "r2", mac));
    server.connectionClosed(mac.id);
    expectRequestError(phone, "mac_offline", "r1");
    expectRequestError(bystander, "mac_offline", "r2");
}

}  // namespace
