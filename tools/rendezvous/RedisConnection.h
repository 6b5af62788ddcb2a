#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

struct redisAsyncContext;

namespace Kovra {

struct RedisReply {
    enum class Type { nil, string, integer, array, status, error };
    Type type = Type::nil;
    std::string text;  // string, status and error replies
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool isError() const { return type == Type::error; }
};

struct RedisAddress {
    std::string host;  // a numeric address or a name
    std::uint16_t port = 6379;
};

// "redis://HOST:PORT" or "redis://HOST" (port 6379); "[::1]" for an IPv6 address. Nothing for
// anything else (user, password, database or query are not supported).
std::optional<RedisAddress> parseRedisUrl(std::string_view url);

// One connection to Redis on an Asio loop (hiredis's asynchronous API), which reconnects on its
// own with a growing pause and logs each loss. A connection is either for commands or, once
// something is subscribed, for subscriptions only (Redis's rule); subscriptions are renewed
// after every reconnect. Everything runs on the loop's one thread.
class RedisConnection {
public:
    // The reply, or null when the command was not sent (not connected) or its answer was lost
    // with the connection.
    using ReplyHandler = std::function<void(const RedisReply* reply)>;
    using MessageHandler = std::function<void(std::string_view payload)>;
    // True once connected (and subscribed, for a subscriber), false on each loss.
    using StateHandler = std::function<void(bool ready)>;

    struct Options {
        std::string name = "redis";  // in log lines
        std::chrono::milliseconds firstRetry{100};
        std::chrono::milliseconds maxRetry{5000};
        std::chrono::milliseconds connectTimeout{3000};
    };

    RedisConnection(boost::asio::io_context& io, RedisAddress address, Options options);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }

    // Connects, and keeps reconnecting until destroyed.
    void start();
    bool ready() const { return ready_; }

    // Sends a command (each argument one bulk string). Not connected: the handler gets null on
    // a later turn of the loop, never within this call.
    void command(std::vector<std::string> arguments, ReplyHandler handler = {});

    // Messages published on `channel` go to the handler; the subscription outlives reconnects
    // (messages published while disconnected are lost, as with any Redis subscriber).
    void subscribe(const std::string& channel, MessageHandler handler);

private:
    struct Watcher;
    struct Subscription {
        RedisConnection* owner = nullptr;
        std::string channel;
        MessageHandler handler;
    };

    void connect();
    void lost(const std::string& why);
    void setReady(bool ready);
    void sendSubscriptions();
    static void onConnect(const redisAsyncContext* context, int status);
    static void onDisconnect(const redisAsyncContext* context, int status);
    static void onReply(redisAsyncContext* context, void* reply, void* data);
    static void onMessage(redisAsyncContext* context, void* reply, void* data);

    boost::asio::io_context& io_;
    const RedisAddress address_;
    const Options options_;
    redisAsyncContext* context_ = nullptr;
    std::shared_ptr<Watcher> watcher_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer connectTimer_;
    std::chrono::milliseconds nextRetry_;
    bool started_ = false;
    bool ready_ = false;
    bool closing_ = false;
    bool everConnected_ = false;
    std::size_t pendingSubscriptions_ = 0;
    StateHandler stateHandler_;
    std::map<std::string, std::unique_ptr<Subscription>> subscriptions_;
};

}  // namespace Kovra
