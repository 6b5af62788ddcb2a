// Relays sharing their state through a real redis-server: a computer on one instance and its
// phone on another pair, join, talk and get revoked; a restarted instance remembers the
// revocation; a crashed instance's computers move; Redis going away and coming back.

#include "tools/rendezvous/RendezvousCluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/Log.h"
#include "platform/ManualMainQueue.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TestFolder.h"
#include "tools/rendezvous/RendezvousServer.h"

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Records what the relay sends to a connection: each text is parsed into inbox and the first close
// code is kept in closed. Once closed, later sends are dropped, so tests see only what arrived
// before the close.
class FakeLink final : public RendezvousConnection {
public:
    void send(const std::string& text) override {
        // Parsing with exceptions off turns a malformed text into a discarded value instead of
        // throwing inside the relay's send.
        if (!closed) inbox.push_back(Json::parse(text, nullptr, false));
    }
    void close(int code, const std::string&) override {
        // Only the first close is recorded, so a later close cannot hide the code that ended the
        // link, as checked for closeReplaced and closeTryAgainLater.
        if (!closed) closed = code;
    }
    std::deque<Json> inbox;
    std::optional<int> closed;
};

// One server instance: its relay on a manual clock of its own, its cluster on the shared loop.
struct Instance {
    // The server runs on this instance's own queue and the cluster on the shared io loop. The
    // router is set before start, so the server routes through the cluster from its first
    // connection on.
    Instance(boost::asio::io_context& io, const RedisAddress& redis) : server(queue), cluster(io, server, redis, options()) {
        server.setRouter(&cluster);
        cluster.start();
    }
    // A first retry after 20 ms, with retries capped at 200 ms, lets an instance reconnect soon
    // after redis-server comes back, well inside the waits of runUntil.
    static RendezvousCluster::Options options() {
        RendezvousCluster::Options options;
        options.firstRetry = 20ms;
        options.maxRetry = 200ms;
        return options;
    }
    // These are declared in construction order: the server takes the queue and the cluster takes
    // the server, and destruction runs the other way.
    ManualMainQueue queue;
    RendezvousServer server;
    RendezvousCluster cluster;
};

// One device: its key pair, the link the server writes to, and the server and connection id it was
// opened on. send feeds text to that server as if it came in on that connection.
struct Party {
    KovraKeyPair keys = KovraKeyPair::generate();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // This stays null until signIn sets it, so send must not be called before signing in.
    RendezvousServer* server = nullptr;
    RendezvousServer::ConnectionId id = 0;

    void send(const Json& message) const { server->receiveText(id, message.dump()); }
    std::string identity() const { return keys.id(); }
};

class RendezvousClusterTest : public ::testing::Test {
protected:
    RendezvousClusterTest() {
        // The log sink is silenced for the whole test, and the previous one is put back in the
        // destructor.
        previousSink_ = setLogSink([](const std::string&) {});
    }
    ~RendezvousClusterTest() override { setLogSink(previousSink_); }

    void SetUp() override {
        ASSERT_TRUE(redis.start()) << redis.transcript();
        a = std::make_unique<Instance>(io, address());
        b = std::make_unique<Instance>(io, address());
        // Both instances must report ready before a test starts; the Redis outage test shows ready
        // turning false while Redis is gone.
        ASSERT_TRUE(runUntil([&] { return a->cluster.ready() && b->cluster.ready(); }));
    }

    RedisAddress address() const { return RedisAddress{"127.0.0.1", redis.port}; }

    // Runs the shared loop in 10 ms slices until done holds or limit passes, then checks done once
    // more so a success in the last slice counts. restart clears the stopped state a run leaves
    // when it runs out of work; without it, later runs would return at once.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(10ms);
        }
        return done();
    }

    // The next message to `party`, waiting for it to come through Redis.
    Json next(Party& party) {
        // On a 5 s timeout an empty Json is returned instead of a message.
        if (!runUntil([&] { return !party.link->inbox.empty(); }, 5s)) return Json();
        Json message = std::move(party.link->inbox.front());
        party.link->inbox.pop_front();
        return message;
    }

    // Signs in; for an agent the answer may wait for Redis.
    Json signIn(Party& party, Instance& instance, bool agent) {
        // Every sign-in gets a fresh link, so an earlier link of the same party, as in the
        // replacement test, keeps only what was sent to it.
        party.server = &instance.server;
        party.link = std::make_shared<FakeLink>();
        // An agent is opened with its identity and a viewer without one. The first message carries
        // the nonce that the signature must cover.
        party.id = agent ? instance.server.openAgent(party.link, party.identity()) : instance.server.openViewer(party.link);
        const std::string nonce = next(party).value("nonce", "");
        const std::string role = agent ? "agent" : "viewer";
        party.send({{"type", "auth"},
                    {"key", party.keys.publicKey()},
                    {"sig", party.keys.sign(authMessage(role, party.identity(), nonce))}});
        return next(party);
    }

    // Pairing through the two instances, as the phone and the computer would.
    void pair(Party& phone, Party& mac) {
        mac.send({{"type", "pairing-open"}, {"seconds", 120}});
        phone.send({{"type", "pair-request"},
                    {"mac", mac.identity()},
                    {"request", "r1"},
                    {"key", phone.keys.publicKey()},
                    {"name", "Phone"},
                    {"proof", "proof"}});
        // The pair-request reaches the computer through Redis, and its request id is echoed back
        // in pair-result. The phone then expects a pair-result naming the computer, with ok true.
        const Json request = next(mac);
        ASSERT_EQ(request.value("type", ""), "pair-request") << request.dump();
        mac.send({{"type", "pair-result"}, {"request", request.value("request", "")}, {"ok", true}, {"name", "Mac"}, {"sig", "s"}});
        const Json result = next(phone);
        ASSERT_EQ(result.value("type", ""), "pair-result") << result.dump();
        EXPECT_EQ(result.value("mac", ""), mac.identity());
        EXPECT_TRUE(result.value("ok", false));
    }

    // Joining counts as done only when the phone gets joined and the computer gets viewer-joined
    // carrying the phone's identity.
    void join(Party& phone, Party& mac) {
        phone.send({{"type", "join"}, {"mac", mac.identity()}});
        const Json joined = next(phone);
        ASSERT_EQ(joined.value("type", ""), "joined") << joined.dump();
        const Json told = next(mac);
        ASSERT_EQ(told.value("type", ""), "viewer-joined") << told.dump();
        ASSERT_EQ(told.value("device", ""), phone.identity());
    }

    // Order matters: redis-server keeps its files under folder, and a and b use io, so they are
    // declared later and destroyed first.
    Testing::TestFolder folder{"rendezvous-cluster"};
    Testing::RedisServer redis{folder.path()};
    boost::asio::io_context io;
    std::unique_ptr<Instance> a;
    std::unique_ptr<Instance> b;

private:
    LogSink previousSink_;
};

TEST_F(RendezvousClusterTest, AComputerAndAPhoneOnDifferentInstancesPairJoinTalkAndGetRevoked) {
    Party mac, phone;
    ASSERT_EQ(signIn(mac, *a, true).value("type", ""), "authed");
    ASSERT_EQ(signIn(phone, *b, false).value("type", ""), "authed");
    pair(phone, mac);
    join(phone, mac);

    // A 5000-character SDP checks that a larger message crosses Redis unchanged.
    const std::string sdp(5000, 'o');
    mac.send({{"type", "offer"}, {"sdp", sdp}, {"session", "s1"}, {"sig", "x"}, {"device", phone.identity()}});
    const Json offer = next(phone);
    EXPECT_EQ(offer.value("type", ""), "offer");
    EXPECT_EQ(offer.value("sdp", ""), sdp);
    phone.send({{"type", "answer"}, {"sdp", "a"}, {"session", "s1"}, {"sig", "y"}});
    EXPECT_EQ(next(mac).value("type", ""), "answer");
    phone.send({{"type", "ice"}, {"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    EXPECT_EQ(next(mac).value("candidate", ""), "candidate:1");
    mac.send({{"type", "ice"}, {"candidate", "candidate:2"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"device", phone.identity()}});
    EXPECT_EQ(next(phone).value("candidate", ""), "candidate:2");

    // Revoking ends the phone's session with bye reason revoked, and its next join is refused with
    // not_allowed.
    mac.send({{"type", "revoke"}, {"device", phone.identity()}});
    const Json bye = next(phone);
    EXPECT_EQ(bye.value("type", ""), "bye");
    EXPECT_EQ(bye.value("reason", ""), "revoked");
    phone.send({{"type", "join"}, {"mac", mac.identity()}});
    EXPECT_EQ(next(phone).value("error", ""), "not_allowed");

    // A restarted instance reads the revocation back from Redis.
    a.reset();
    // The new instance has a new server, so the computer signs in again before the phone's join is
    // checked against the stored revocation.
    a = std::make_unique<Instance>(io, address());
    ASSERT_TRUE(runUntil([&] { return a->cluster.ready(); }));
    ASSERT_EQ(signIn(mac, *a, true).value("type", ""), "authed");
    phone.send({{"type", "join"}, {"mac", mac.identity()}});
    EXPECT_EQ(next(phone).value("error", ""), "not_allowed");
}

TEST_F(RendezvousClusterTest, ANewerSignInOnAnotherInstanceReplacesTheOlderAndPhonesFollow) {
    Party mac, phone;
    ASSERT_EQ(signIn(phone, *b, false).value("type", ""), "authed");
    ASSERT_EQ(signIn(mac, *a, true).value("type", ""), "authed");
    // The link of the first sign-in is kept to see it closed once the computer signs in again on
    // b.
    const auto older = mac.link;
    join(phone, mac);

    ASSERT_EQ(signIn(mac, *b, true).value("type", ""), "authed");
    ASSERT_TRUE(runUntil([&] { return older->closed.has_value(); }));
    // The older connection is closed with closeReplaced, and the joined phone gets bye mac_offline
    // before it joins again.
    EXPECT_EQ(*older->closed, RendezvousServer::closeReplaced);
    const Json bye = next(phone);
    EXPECT_EQ(bye.value("reason", ""), "mac_offline") << bye.dump();
    join(phone, mac);  // now on the phone's own instance
}

TEST_F(RendezvousClusterTest, AComputerOfACrashedInstanceReconnectsElsewhereAndItsPhoneRejoins) {
    Party mac, phone;
    ASSERT_EQ(signIn(mac, *a, true).value("type", ""), "authed");
    ASSERT_EQ(signIn(phone, *b, false).value("type", ""), "authed");
    join(phone, mac);

    // Gone without a word: its computers' homes stay in Redis until they expire.
    a.reset();
    phone.send({{"type", "join"}, {"mac", mac.identity()}});
    // The computer's home is still in Redis but its instance is gone, so the join is answered
    // mac_offline.
    EXPECT_EQ(next(phone).value("error", ""), "mac_offline");

    ASSERT_EQ(signIn(mac, *b, true).value("type", ""), "authed");
    join(phone, mac);
}

TEST_F(RendezvousClusterTest, WhileRedisIsAwayOnlyWhatNeedsItIsRefusedAndServiceResumesAfter) {
    Party mac, phone, other;
    ASSERT_EQ(signIn(mac, *a, true).value("type", ""), "authed");
    ASSERT_EQ(signIn(phone, *b, false).value("type", ""), "authed");
    ASSERT_EQ(signIn(other, *a, false).value("type", ""), "authed");

    redis.stop();
    // Both instances must notice that Redis is gone before the refusals are checked.
    ASSERT_TRUE(runUntil([&] { return !a->cluster.ready() && !b->cluster.ready(); }));
    // Reaching a computer on another instance needs Redis, so the phone on b is told unavailable.
    phone.send({{"type", "join"}, {"mac", mac.identity()}});
    EXPECT_EQ(next(phone).value("error", ""), "unavailable") << "never a wrong route";
    Party late;
    // An agent sign-in also needs Redis: it is answered unavailable and its link is closed with
    // closeTryAgainLater.
    const Json refused = signIn(late, *b, true);
    EXPECT_EQ(refused.value("error", ""), "unavailable");
    EXPECT_EQ(late.link->closed, RendezvousServer::closeTryAgainLater);
    join(other, mac);  // the computer's own instance still serves it

    ASSERT_TRUE(redis.start()) << redis.transcript();
    ASSERT_TRUE(runUntil([&] { return a->cluster.ready() && b->cluster.ready(); }));
    // The homes are written again on reconnecting.
    join(phone, mac);
}

}  // namespace
}  // namespace Kovra
