/*
 * Keeps one asynchronous hiredis connection to a Redis server on an Asio io_context, reconnecting
 * after any failure with pauses that double. connect creates the hiredis context and wires its
 * event hooks to a Watcher that waits on the socket. onConnect, onDisconnect and the connect timer
 * each end in lost or setReady, and setReady reports each change of readiness to the state
 * handler. With subscriptions present, the connection becomes ready only after every SUBSCRIBE is
 * confirmed. From then on command answers null, in line with Redis's rule that a subscribed
 * connection takes only subscription commands.
 */
#include "tools/rendezvous/RedisConnection.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "RemoteAgentCore/Log.h"

namespace Kovra {

namespace asio = boost::asio;

namespace {

// Copies a hiredis reply deeply into an owned RedisReply. Other reply types, such as nil, keep
// out's default type and carry no data.
RedisReply convert(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::string;
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::status;
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = RedisReply::Type::error;
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::integer;
            out.integer = reply.integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::array;
            out.elements.reserve(reply.elements);
            // Recursion copies nested arrays depth-first, in order.
            for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(convert(*reply.element[i]));
            break;
        default:
            break;
    }
    return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Accepts only a plain decimal from 1 to 65535: "6379" passes, while "", "0", "70000" and
    // "63x" fail.
    if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string describe(const RedisAddress& address) { return address.host + ":" + std::to_string(address.port); }

}  // namespace

std::optional<RedisAddress> parseRedisUrl(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    RedisAddress address;
    std::string_view port;
    // Brackets set off an IPv6 host, whose own colons would otherwise be read as the port
    // separator.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address.host = std::string(rest.substr(1, close - 1));
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // Without brackets, the first colon starts the port, so a bare "::1" leaves an empty host
        // and is rejected.
        const auto colon = rest.find(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    // The colon is allowed only for bracketed IPv6 hosts; '@' and '/' fail here, which rules out
    // credentials and paths.
    const bool plainHost = std::all_of(address.host.begin(), address.host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':';
    });
    if (address.host.empty() || !plainHost) return std::nullopt;
    if (!port.empty() || rest.find(':') != std::string_view::npos) {
        const auto number = parsePort(port);
        if (!number) return std::nullopt;
        address.port = *number;
    }
    return address;
}

// Watches hiredis's socket for it: hiredis says what it waits for through the hooks, the
// waits run on the loop and call back into hiredis. The socket stays hiredis's to close.
struct RedisConnection::Watcher : std::enable_shared_from_this<Watcher> {
    Watcher(asio::io_context& io, int fd, redisAsyncContext* context) : descriptor(io, fd), context(context) {}

    asio::posix::stream_descriptor descriptor;
    redisAsyncContext* context;
    // Cleared by cleanup when hiredis tears the context down; waits that are still pending then
    // return without calling into hiredis.
    bool alive = true;
    bool wantRead = false;
    bool wantWrite = false;
    // At most one wait per direction is outstanding, since hiredis may ask for reading again while
    // a wait is already pending.
    bool readArmed = false;
    bool writeArmed = false;

    void armRead() {
        if (!alive || !wantRead || readArmed) return;
        readArmed = true;
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  self->readArmed = false;
                                  // If hiredis withdrew interest after the wait was armed, the
                                  // wait ends without reading and is not re-armed until addRead.
                                  if (error || !self->alive || !self->wantRead) return;
                                  redisAsyncHandleRead(self->context);
                                  // Re-arms for as long as hiredis wants data, since each Asio
                                  // wait fires only once.
                                  self->armRead();
                              });
    }

    void armWrite() {
        if (!alive || !wantWrite || writeArmed) return;
        writeArmed = true;
        descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  self->writeArmed = false;
                                  if (error || !self->alive || !self->wantWrite) return;
                                  redisAsyncHandleWrite(self->context);
                                  self->armWrite();
                              });
    }

    static Watcher& of(void* data) { return *static_cast<Watcher*>(data); }
    static void addRead(void* data) {
        of(data).wantRead = true;
        of(data).armRead();
    }
    static void delRead(void* data) { of(data).wantRead = false; }
    static void addWrite(void* data) {
        of(data).wantWrite = true;
        of(data).armWrite();
    }
    static void delWrite(void* data) { of(data).wantWrite = false; }
    // Runs when hiredis frees the context. Cancelling makes the pending waits finish with an
    // error.
    static void cleanup(void* data) {
        Watcher& watcher = of(data);
        watcher.alive = false;
        watcher.wantRead = watcher.wantWrite = false;
        boost::system::error_code ignored;
        watcher.descriptor.cancel(ignored);
        // release hands the descriptor back without closing it, since hiredis closes the socket
        // itself.
        static_cast<void>(watcher.descriptor.release());
    }
};

RedisConnection::RedisConnection(asio::io_context& io, RedisAddress address, Options options)
    : io_(io),
      address_(std::move(address)),
      options_(std::move(options)),
      retryTimer_(io),
      connectTimer_(io),
      nextRetry_(options_.firstRetry) {}

// closing_ is set first, so callbacks fired from inside redisAsyncFree return early without
// calling out or scheduling a retry.
RedisConnection::~RedisConnection() {
    closing_ = true;
    retryTimer_.cancel();
    connectTimer_.cancel();
    if (context_) {
        redisAsyncContext* context = context_;
        context_ = nullptr;
        redisAsyncFree(context);  // pending handlers get null; closing_ keeps them from calling out
    }
}

// Only the first call connects; later calls do nothing.
void RedisConnection::start() {
    if (started_) return;
    started_ = true;
    connect();
}

void RedisConnection::connect() {
    if (closing_) return;
    redisAsyncContext* context = redisAsyncConnect(address_.host.c_str(), address_.port);
    // A context that fails at once is freed here, and lost schedules the next attempt.
    if (!context || context->err) {
        const std::string why = context ? context->errstr : "out of memory";
        if (context) redisAsyncFree(context);
        lost(why);
        return;
    }
    context_ = context;
    context->data = this;
    // hiredis receives the raw pointer as ev.data, while watcher_ owns the Watcher for this
    // attempt.
    watcher_ = std::make_shared<Watcher>(io_, context->c.fd, context);
    context->ev.data = watcher_.get();
    context->ev.addRead = &Watcher::addRead;
    context->ev.delRead = &Watcher::delRead;
    context->ev.addWrite = &Watcher::addWrite;
    context->ev.delWrite = &Watcher::delWrite;
    context->ev.cleanup = &Watcher::cleanup;
    redisAsyncSetDisconnectCallback(context, &RedisConnection::onDisconnect);
    redisAsyncSetConnectCallback(context, &RedisConnection::onConnect);  // arms the first write wait

    // Guards against a connect that hangs; onConnect cancels this timer.
    connectTimer_.expires_after(options_.connectTimeout);
    connectTimer_.async_wait([this, context](const boost::system::error_code& error) {
        // Ignores a timer left over from an earlier attempt (context_ changed), or one whose
        // connection is ready or already connected.
        if (error || context_ != context || ready_ || (context->c.flags & REDIS_CONNECTED)) return;
        context_ = nullptr;
        redisAsyncFree(context);
        lost("no answer within " + std::to_string(options_.connectTimeout.count()) + " ms");
    });
}

void RedisConnection::onConnect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<RedisConnection*>(context->data);
    if (self->closing_) return;
    // The connect has been answered either way, so the timeout no longer applies.
    self->connectTimer_.cancel();
    if (status != REDIS_OK) {
        // hiredis frees the context after this call.
        self->context_ = nullptr;
        self->lost(context->errstr ? context->errstr : "connect failed");
        return;
    }
    log("rendezvous: " + self->options_.name + ": connected to " + describe(self->address_));
    // After a success, the next failure starts again from the shortest pause.
    self->nextRetry_ = self->options_.firstRetry;
    self->everConnected_ = true;
    // With no subscriptions the connection is ready at once; otherwise readiness waits for every
    // SUBSCRIBE confirmation in onMessage.
    if (self->subscriptions_.empty()) {
        self->setReady(true);
    } else {
        self->sendSubscriptions();
    }
}

void RedisConnection::onDisconnect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<RedisConnection*>(context->data);
    if (self->closing_) return;
    // hiredis frees the context after this call.
    self->context_ = nullptr;
    self->lost(status == REDIS_OK ? "closed" : (context->errstr ? context->errstr : "connection lost"));
}

// Every failure path comes here: it drops the watcher, reports not-ready and schedules a reconnect
// unless the connection is closing.
void RedisConnection::lost(const std::string& why) {
    watcher_.reset();
    setReady(false);
    if (closing_) return;
    const auto pause = nextRetry_;
    // Each pause doubles up to maxRetry; with a first pause of 500 ms and a maximum of 4000 ms,
    // the pauses go 500, 1000, 2000, 4000, 4000 and so on.
    nextRetry_ = std::min(options_.maxRetry, nextRetry_ * 2);
    log("rendezvous: " + options_.name + ": " + describe(address_) + " unavailable (" + why + "); retrying in " +
        std::to_string(pause.count()) + " ms");
    retryTimer_.expires_after(pause);
    retryTimer_.async_wait([this](const boost::system::error_code& error) {
        // The destructor's cancel gives an error, so no reconnect follows it.
        if (!error) connect();
    });
}

void RedisConnection::setReady(bool ready) {
    if (ready_ == ready) return;
    ready_ = ready;
    if (stateHandler_) stateHandler_(ready);
}

void RedisConnection::command(std::vector<std::string> arguments, ReplyHandler handler) {
    // A handler refused here still receives null, posted so that it never runs inside command
    // itself.
    if (!ready_ || !context_ || !subscriptions_.empty()) {
        if (handler) asio::post(io_, [handler = std::move(handler)] { handler(nullptr); });
        return;
    }
    // argv points into arguments, which lives until the call returns; hiredis formats the whole
    // command into its own buffer during the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const auto& argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    // The heap handler passes to hiredis and is deleted in onReply, or by the posted task if
    // hiredis refuses the command.
    auto* data = new ReplyHandler(std::move(handler));
    if (redisAsyncCommandArgv(context_, &RedisConnection::onReply, data, static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
        asio::post(io_, [data] {
            if (*data) (*data)(nullptr);
            delete data;
        });
    }
}

// The converted reply exists only for the handler call. A null reply, which comes when the
// connection drops, reaches the handler as null.
void RedisConnection::onReply(redisAsyncContext* context, void* reply, void* data) {
    auto* handler = static_cast<ReplyHandler*>(data);
    auto* self = static_cast<RedisConnection*>(context->data);
    // While closing, the handler is skipped but still freed.
    if (*handler && !self->closing_) {
        if (reply) {
            const RedisReply converted = convert(*static_cast<redisReply*>(reply));
            (*handler)(&converted);
        } else {
            (*handler)(nullptr);
        }
    }
    delete handler;
}

// Subscribing to a channel already held only replaces its handler. Otherwise the Subscription's
// address, kept stable by its unique_ptr, is what hiredis hands back to onMessage.
void RedisConnection::subscribe(const std::string& channel, MessageHandler handler) {
    auto& slot = subscriptions_[channel];
    if (slot) {
        // hiredis holds the subscription's address: keep it, change only the handler.
        slot->handler = std::move(handler);
        return;
    }
    slot = std::make_unique<Subscription>(Subscription{this, channel, std::move(handler)});
    // Before the connection is up, the channel only waits in subscriptions_; sendSubscriptions
    // sends it with the rest once connected.
    if (context_ && (context_->c.flags & REDIS_CONNECTED)) {
        ++pendingSubscriptions_;
        const char* argv[] = {"SUBSCRIBE", channel.c_str()};
        const std::size_t lengths[] = {9, channel.size()};
        redisAsyncCommandArgv(context_, &RedisConnection::onMessage, slot.get(), 2, argv, lengths);
    }
}

// Sends SUBSCRIBE for every channel after each connect, and counts them so that onMessage can
// declare readiness after the last confirmation.
void RedisConnection::sendSubscriptions() {
    pendingSubscriptions_ = subscriptions_.size();
    for (auto& [channel, subscription] : subscriptions_) {
        const char* argv[] = {"SUBSCRIBE", channel.c_str()};
        const std::size_t lengths[] = {9, channel.size()};
        redisAsyncCommandArgv(context_, &RedisConnection::onMessage, subscription.get(), 2, argv, lengths);
    }
}

// Handles both kinds of push: subscription confirmations and published messages. Each arrives as
// an array of kind, channel, and a count or payload.
void RedisConnection::onMessage(redisAsyncContext*, void* reply, void* data) {
    if (!reply) return;  // the connection went away; renewed on reconnect
    auto* subscription = static_cast<Subscription*>(data);
    RedisConnection* self = subscription->owner;
    if (self->closing_) return;
    const auto& array = *static_cast<redisReply*>(reply);
    // Replies of any other shape are ignored.
    if (array.type != REDIS_REPLY_ARRAY || array.elements < 3) return;
    const std::string_view kind(array.element[0]->str ? array.element[0]->str : "", array.element[0]->len);
    if (kind == "subscribe") {
        // The counter cannot go below zero, so a confirmation beyond those expected only returns.
        // A channel added while the connection is ready leaves it ready.
        if (self->pendingSubscriptions_ > 0 && --self->pendingSubscriptions_ == 0) self->setReady(true);
        return;
    }
    // Only string payloads of "message" pushes reach the handler; other kinds, such as
    // "unsubscribe", are ignored.
    if (kind != "message" || array.element[2]->type != REDIS_REPLY_STRING) return;
    subscription->handler(std::string_view(array.element[2]->str, array.element[2]->len));
}

}  // namespace Kovra
