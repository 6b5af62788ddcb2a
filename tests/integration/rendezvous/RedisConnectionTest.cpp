// RedisConnection against a real redis-server on 127.0.0.1: commands and their errors,
// subscriptions, and what a lost server does to both (null replies, reconnect, renewed
// subscriptions).

#include "tools/rendezvous/RedisConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/support/RedisServer.h"
#include "tests/support/TestFolder.h"

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Testing::RedisServer;

// Runs the loop until `done` holds or the limit passes; true when it held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 10s) {
    // Runs in 20 ms slices so `done` is checked often; restart is needed because run_for returns
    // at once on a context that has run out of work.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(20ms);
    }
    return done();
}

// Short retry delays (20 ms at first, at most 200 ms) keep the reconnect test quick.
RedisConnection::Options fastRetry(const char* name) {
    RedisConnection::Options options;
    options.name = name;
    options.firstRetry = 20ms;
    options.maxRetry = 200ms;
    return options;
}

// `done` is set even when the reply is null, telling a failed command from one still pending.
struct Received {
    bool done = false;
    std::optional<RedisReply> reply;
};

// The handler refers to `received`, which must outlive the connection's callbacks.
RedisConnection::ReplyHandler into(Received& received) {
    return [&received](const RedisReply* reply) {
        received.done = true;
        if (reply) received.reply = *reply;
    };
}

class RedisConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(redis.start()) << redis.transcript(); }

    RedisAddress address() const { return RedisAddress{"127.0.0.1", redis.port}; }

    Testing::TestFolder folder{"redis-connection"};
    RedisServer redis{folder.path()};
    boost::asio::io_context io;
};

TEST(RedisUrlTest, ParsesHostAndPortAndRefusesTheRest) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    // Without a port the default 6379 is used and IPv6 brackets are stripped; an empty, zero or
    // above-65535 port, credentials, a database path, another scheme or no host are refused.
    const Case cases[] = {
        {"redis://127.0.0.1:6380", std::pair<std::string, std::uint16_t>{"127.0.0.1", 6380}},
        {"redis://cache.internal", std::pair<std::string, std::uint16_t>{"cache.internal", 6379}},
        {"redis://[::1]:7000/", std::pair<std::string, std::uint16_t>{"::1", 7000}},
        {"redis://127.0.0.1:", std::nullopt},
        {"redis://127.0.0.1:0", std::nullopt},
        {"redis://127.0.0.1:70000", std::nullopt},
        {"redis://user:pw@host:1", std::nullopt},
        {"redis://host/0", std::nullopt},
        {"http://127.0.0.1:6379", std::nullopt},
        {"redis://", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseRedisUrl(c.url);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.url;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.expected->first) << c.url;
        EXPECT_EQ(parsed->port, c.expected->second) << c.url;
    }
}

TEST_F(RedisConnectionTest, CommandsGetTheirRepliesInOrderAndErrorsAreReplies) {
    RedisConnection connection(io, address(), fastRetry("test"));
    connection.start();
    ASSERT_TRUE(runUntil(io, [&] { return connection.ready(); }));

    Received set, get, list, bad;
    // A value with an embedded NUL byte, three bytes long.
    connection.command({"SET", "kovra:test", std::string("a\0b", 3)}, into(set));
    connection.command({"GET", "kovra:test"}, into(get));
    // An empty handler: the reply is discarded.
    connection.command({"RPUSH", "kovra:list", "x", "y"}, {});
    connection.command({"LRANGE", "kovra:list", "0", "-1"}, into(list));
    connection.command({"NOSUCHCOMMAND"}, into(bad));
    // Waiting for the last command is enough because replies arrive in the order the commands were
    // sent.
    ASSERT_TRUE(runUntil(io, [&] { return bad.done; }));

    ASSERT_TRUE(set.reply && get.reply && list.reply && bad.reply);
    EXPECT_EQ(set.reply->type, RedisReply::Type::status);
    EXPECT_EQ(get.reply->text, std::string("a\0b", 3));  // binary-safe
    ASSERT_EQ(list.reply->elements.size(), 2u);
    EXPECT_EQ(list.reply->elements[1].text, "y");
    EXPECT_TRUE(bad.reply->isError());
}

TEST_F(RedisConnectionTest, ALostServerFailsCommandsThenBothConnectionsComeBack) {
    RedisConnection commands(io, address(), fastRetry("commands"));
    RedisConnection subscriber(io, address(), fastRetry("subscriber"));
    std::vector<std::string> messages;
    std::vector<bool> states;
    subscriber.setStateHandler([&](bool ready) { states.push_back(ready); });
    // The subscription is registered before start, so the connection makes it once it is ready.
    subscriber.subscribe("kovra:channel", [&](std::string_view payload) { messages.emplace_back(payload); });
    commands.start();
    subscriber.start();
    ASSERT_TRUE(runUntil(io, [&] { return commands.ready() && subscriber.ready(); }));

    Received published;
    commands.command({"PUBLISH", "kovra:channel", "first"}, into(published));
    ASSERT_TRUE(runUntil(io, [&] { return messages.size() == 1; }));
    // PUBLISH replies with the number of subscribers that received the message.
    EXPECT_EQ(published.reply->integer, 1);  // one subscriber

    redis.stop();
    ASSERT_TRUE(runUntil(io, [&] { return !commands.ready() && !subscriber.ready(); }));
    Received whileDown;
    commands.command({"GET", "kovra:test"}, into(whileDown));
    ASSERT_TRUE(runUntil(io, [&] { return whileDown.done; }));
    // The handler is still called, with a null reply.
    EXPECT_FALSE(whileDown.reply) << "a command while Redis is away gets no reply";

    ASSERT_TRUE(redis.start()) << redis.transcript();
    ASSERT_TRUE(runUntil(io, [&] { return commands.ready() && subscriber.ready(); }));
    // No handler: only the subscriber's message shows that it went through.
    commands.command({"PUBLISH", "kovra:channel", "second"});
    ASSERT_TRUE(runUntil(io, [&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1], "second") << "the subscription is renewed after reconnecting";
    // The state handler reports each change: ready, lost, ready again.
    EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

TEST_F(RedisConnectionTest, DestroyingWithCommandsInFlightCallsNothing) {
    bool called = false;
    {
        RedisConnection connection(io, address(), fastRetry("short-lived"));
        connection.start();
        ASSERT_TRUE(runUntil(io, [&] { return connection.ready(); }));
        // BLPOP on a list that never fills keeps the reply pending for 5 s, so it is still in
        // flight when the connection is destroyed.
        connection.command({"BLPOP", "kovra:never", "5"}, [&](const RedisReply*) { called = true; });
        io.restart();
        // Polling lets the command be written before the scope ends.
        io.poll();
    }
    io.restart();
    // Any handler left queued by the destruction would run here.
    io.poll();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace Kovra
