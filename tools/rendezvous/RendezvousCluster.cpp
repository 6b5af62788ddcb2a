#include "tools/rendezvous/RendezvousCluster.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/Log.h"
#include "tools/rendezvous/RendezvousConnection.h"
#include "tools/rendezvous/RendezvousServer.h"

namespace Kovra {

namespace {

std::string homeKey(const std::string& mac) { return "kovra:home:" + mac; }
std::string pairingKey(const std::string& mac) { return "kovra:pairing:" + mac; }
std::string pendingKey(const std::string& mac) { return "kovra:pending:" + mac; }
std::string revokedKey(const std::string& mac) { return "kovra:revoked:" + mac; }
// Holds "<Mac ID> <device>" entries scored by time; revokeScript splits an entry at its first
// space, so a Mac ID with a space would be split wrongly.
constexpr const char* revocationOrderKey = "kovra:revocations";
std::string channel(const std::string& instance) { return "kovra:instance:" + instance; }

// The home is given up only by the instance that still holds it: a newer home stays.
constexpr const char* releaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1], KEYS[2], KEYS[3])
  return 1
end
return 0)";

// Adds a revocation, then keeps the computer's list and all lists together within their caps,
// oldest first. KEYS: the computer's set, the order of all; ARGV: device, time, Mac ID, cap,
// budget.
constexpr const char* revokeScript = R"(
local entry = ARGV[3] .. ' ' .. ARGV[1]
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('ZADD', KEYS[2], ARGV[2], entry)
local over = redis.call('ZCARD', KEYS[1]) - tonumber(ARGV[4])
if over > 0 then
  local oldest = redis.call('ZPOPMIN', KEYS[1], over)
  for i = 1, #oldest, 2 do redis.call('ZREM', KEYS[2], ARGV[3] .. ' ' .. oldest[i]) end
end
over = redis.call('ZCARD', KEYS[2]) - tonumber(ARGV[5])
if over > 0 then
  local oldest = redis.call('ZPOPMIN', KEYS[2], over)
  for i = 1, #oldest, 2 do
    local space = string.find(oldest[i], ' ', 1, true)
    redis.call('ZREM', 'kovra:revoked:' .. string.sub(oldest[i], 1, space - 1), string.sub(oldest[i], space + 1))
  end
end
return 1)";

// A null reply means the command was never sent or its answer was lost with the connection.
bool succeeded(const RedisReply* reply) { return reply && !reply->isError(); }

}  // namespace

// What the home sends a phone of another instance goes back to that instance. The stand-in
// never closes the phone's own connection: the phone only loses its route to this home.
class RendezvousCluster::RemoteViewerLink final : public RendezvousConnection {
public:
    // `alive` is shared with the cluster, so once the cluster is destroyed `send` and `close` do
    // nothing.
    RemoteViewerLink(RendezvousCluster& cluster, std::shared_ptr<bool> alive, std::string instance, ConnectionId viewer)
        : cluster_(cluster), alive_(std::move(alive)), instance_(std::move(instance)), viewer_(viewer) {}

    // The phone's instance receives op "send" and delivers the text to its own connection
    // `viewer_`.
    void send(const std::string& text) override {
        if (closed_ || !*alive_) return;
        cluster_.publish(instance_, {{"op", "send"}, {"conn", viewer_}, {"text", text}});
    }

    void close(int, const std::string&) override {
        if (closed_ || !*alive_) return;
        // Set first so that a second close is a no-op and publishes nothing.
        closed_ = true;
        cluster_.standInClosed(instance_, viewer_);
        // The phone's instance then drops every cached home pointing here, so its next message for
        // that computer is located again.
        cluster_.publish(instance_, {{"op", "forget"}, {"conn", viewer_}, {"home", cluster_.instance_}});
    }

private:
    RendezvousCluster& cluster_;
    std::shared_ptr<bool> alive_;
    const std::string instance_;
    const ConnectionId viewer_;
    bool closed_ = false;
};

// Two connections are needed because a connection that has subscribed can no longer send commands.
RendezvousCluster::RendezvousCluster(boost::asio::io_context& io, RendezvousServer& server, const RedisAddress& redis,
                                     Options options)
    : server_(server),
      options_(options),
      instance_(base64URL(randomBytes(12))),
      commands_(io, redis, RedisConnection::Options{"redis", options.firstRetry, options.maxRetry}),
      subscriber_(io, redis, RedisConnection::Options{"redis subscriber", options.firstRetry, options.maxRetry}),
      refreshTimer_(io),
      alive_(std::make_shared<bool>(true)) {
    // Registered before start, so the subscription is sent on the first connect and renewed on
    // each reconnect.
    subscriber_.subscribe(channel(instance_), [this](std::string_view payload) { receive(payload); });
    // After Redis comes back (perhaps empty) the homes held here are written again at once.
    commands_.setStateHandler([this](bool ready) {
        if (ready) renewHomes();
    });
}

// Pending Redis callbacks and the timer callback check this flag and return once it is false.
RendezvousCluster::~RendezvousCluster() {
    *alive_ = false;
    refreshTimer_.cancel();
}

void RendezvousCluster::start() {
    log("rendezvous: instance " + instance_ + " shares its state through Redis");
    commands_.start();
    subscriber_.start();
    // The refresh chain starts at once, but its first renewal happens one interval later; the
    // ready handler covers the first connect.
    refresh();
}

void RendezvousCluster::refresh() {
    refreshTimer_.expires_after(options_.refreshInterval);
    // With the defaults (10 s refresh, 30 s TTL) a home survives two missed renewals before it
    // expires; cancellation ends the chain.
    refreshTimer_.async_wait([this, alive = alive_](const boost::system::error_code& error) {
        if (error || !*alive) return;
        renewHomes();
        refresh();
    });
}

void RendezvousCluster::renewHomes() {
    // Seconds, e.g. "30" for the default TTL.
    const std::string ttl = std::to_string(options_.homeTtl.count());
    for (const auto& mac : server_.homedMacs()) commands_.command({"SET", homeKey(mac), instance_, "EX", ttl});
}

void RendezvousCluster::publish(const std::string& instance, const nlohmann::json& message,
                                std::function<void(const RedisReply*)> done) {
    commands_.command({"PUBLISH", channel(instance), message.dump()}, std::move(done));
}

void RendezvousCluster::claimMac(const std::string& mac, std::function<void(std::optional<Revocations>)> done) {
    // Without a connection the caller gets nullopt synchronously, within this call.
    if (!commands_.ready()) {
        done(std::nullopt);
        return;
    }
    auto alive = alive_;
    // SET with GET returns the key's previous value, so one command both claims the home and
    // reveals who held it.
    commands_.command(
        {"SET", homeKey(mac), instance_, "EX", std::to_string(options_.homeTtl.count()), "GET"},
        [this, alive, mac](const RedisReply* reply) {
            // No earlier holder, or it was this instance: nobody needs telling.
            if (!*alive || !reply || reply->type != RedisReply::Type::string || reply->text == instance_) return;
            // The computer was at home elsewhere: that agent connection is the older one.
            publish(reply->text, {{"op", "replaced"}, {"mac", mac}});
        });
    // A window left open by an instance that went down stays open for its remaining time.
    commands_.command({"PTTL", pairingKey(mac)}, [this, alive, mac](const RedisReply* reply) {
        // PTTL gives -2 for a missing key and -1 for one without expiry; both are ignored, like an
        // already expired window.
        if (!*alive || !reply || reply->type != RedisReply::Type::integer || reply->integer <= 0) return;
        server_.restorePairingWindow(mac, std::chrono::milliseconds(reply->integer));
    });
    // Only this last command calls `done`; the two above are answered independently and report
    // nothing to the caller.
    commands_.command({"ZRANGE", revokedKey(mac), "0", "-1"}, [alive, done = std::move(done)](const RedisReply* reply) {
        if (!*alive) return;
        if (!succeeded(reply) || reply->type != RedisReply::Type::array) {
            done(std::nullopt);
            return;
        }
        Revocations devices;
        devices.reserve(reply->elements.size());
        // Each element is a device stored by revokeScript or removed by `revocation`.
        for (const auto& element : reply->elements) devices.push_back(element.text);
        done(std::move(devices));
    });
}

void RendezvousCluster::releaseMac(const std::string& mac) {
    // KEYS are the home, pairing and pending keys; ARGV[1] is this instance, so a home already
    // taken elsewhere keeps all three.
    commands_.command({"EVAL", releaseScript, "3", homeKey(mac), pairingKey(mac), pendingKey(mac), instance_});
}

void RendezvousCluster::pairingWindow(const std::string& mac, std::optional<std::chrono::milliseconds> remaining) {
    // No window or one with nothing left removes the window and the requests waiting on it.
    if (remaining && remaining->count() > 0) {
        commands_.command({"SET", pairingKey(mac), instance_, "PX", std::to_string(remaining->count())});
    } else {
        commands_.command({"DEL", pairingKey(mac), pendingKey(mac)});
    }
}

void RendezvousCluster::pendingRequest(const std::string& mac, const std::string& request, const std::string& device,
                                       bool waiting) {
    if (waiting) {
        commands_.command({"HSET", pendingKey(mac), request, device});
        // The 600 s expiry is reset by each new request, so the hash lives 10 minutes past the
        // latest one.
        commands_.command({"EXPIRE", pendingKey(mac), "600"});
    } else {
        commands_.command({"HDEL", pendingKey(mac), request});
    }
}

void RendezvousCluster::revocation(const std::string& mac, const std::string& device, bool revoked) {
    if (!revoked) {
        commands_.command({"ZREM", revokedKey(mac), device});
        // The entry must be spelled exactly as revokeScript builds it: Mac ID, one space, device.
        commands_.command({"ZREM", revocationOrderKey, mac + " " + device});
        return;
    }
    // Milliseconds since the epoch as the score make ZPOPMIN remove the oldest revocations first.
    // Example: with a cap of 1024, the 1025th device for one Mac pops the oldest one and its "<Mac
    // ID> <device>" order entry.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    commands_.command({"EVAL", revokeScript, "2", revokedKey(mac), revocationOrderKey, device, std::to_string(now), mac,
                       std::to_string(options_.maxRevokedPerMac), std::to_string(options_.revocationBudget)},
                      [](const RedisReply* reply) {
                          if (!succeeded(reply)) log("rendezvous: redis: a revocation was not stored");
                      });
}

void RendezvousCluster::forward(Forward message) {
    // Creates the phone's state on its first message; the queue's front then has this same viewer
    // id.
    LocalViewer& viewer = viewers_[message.viewer];
    viewer.queue.push_back(std::move(message));
    if (!viewer.busy) pump(viewer.queue.front().viewer);
}

// One message at a time per phone, so that a join still being located is not overtaken by the
// answer that follows it.
void RendezvousCluster::pump(ConnectionId id) {
    // Messages with a cached home are delivered without waiting; the first one needing a lookup
    // marks the phone busy and stops the loop until its GET answers.
    for (;;) {
        const auto it = viewers_.find(id);
        if (it == viewers_.end() || it->second.busy || it->second.queue.empty()) return;
        LocalViewer& viewer = it->second;
        Forward message = std::move(viewer.queue.front());
        viewer.queue.pop_front();

        // `locate` forces a lookup even when a home is cached.
        if (!message.locate) {
            if (const auto home = viewer.homes.find(message.mac); home != viewer.homes.end()) {
                deliverTo(id, home->second, std::move(message));
                continue;
            }
        }
        // Only this message is refused; the loop goes on with the next one.
        if (!commands_.ready()) {
            refuse(message, "unavailable", "the service cannot reach that Mac now; try again");
            continue;
        }
        viewer.busy = true;
        const std::string key = homeKey(message.mac);
        commands_.command({"GET", key}, [this, alive = alive_, id, message = std::move(message)](const RedisReply* reply) mutable {
            if (!*alive) return;
            const auto it = viewers_.find(id);
            // Its queue went with it, so nothing more is pumped.
            if (it == viewers_.end()) return;  // the phone left meanwhile
            it->second.busy = false;
            if (!reply || reply->isError()) {
                refuse(message, "unavailable", "the service cannot reach that Mac now; try again");
            } else if (reply->type != RedisReply::Type::string || reply->text == instance_) {
                // Not signed in anywhere, or homed here but gone by now.
                refuse(message, "mac_offline", "that Mac is not signed in");
            } else {
                // Cached so that later messages for this Mac skip the lookup until the home is
                // forgotten.
                it->second.homes[message.mac] = reply->text;
                deliverTo(id, reply->text, std::move(message));
            }
            // Resumes the queue that stopped while this lookup was pending.
            pump(id);
        });
        return;
    }
}

void RendezvousCluster::deliverTo(ConnectionId id, const std::string& home, Forward message) {
    // The text goes into the envelope; the answer needs only who to tell.
    const nlohmann::json envelope = {{"op", "viewer"},     {"from", instance_},   {"conn", id},
                                     {"device", message.device}, {"key", message.key}, {"text", std::move(message.text)}};
    // The text now lives only in the envelope; the copy kept for the callback needs just the
    // routing fields.
    message.text.clear();
    auto alive = alive_;
    publish(home, envelope, [this, alive, id, message = std::move(message)](const RedisReply* reply) {
        if (!*alive) return;
        if (!reply || reply->isError()) {
            refuse(message, "unavailable", "the service cannot reach that Mac now; try again");
            return;
        }
        // PUBLISH answers with the number of subscribers that received the message.
        if (reply->type == RedisReply::Type::integer && reply->integer == 0) {
            // Nobody listens on that instance's channel: it has gone; its homes expire soon.
            if (const auto it = viewers_.find(id); it != viewers_.end()) it->second.homes.erase(message.mac);
            server_.forgetHome(id, message.mac);
            refuse(message, "mac_offline", "that Mac is not signed in");
        }
    });
}

void RendezvousCluster::refuse(const Forward& message, const char* code, const char* text) {
    // Quiet messages are dropped silently.
    if (message.quiet) return;
    server_.sendError(message.viewer, RendezvousRefusal{code, text}, message.request);
}

void RendezvousCluster::viewerClosed(ConnectionId id) {
    const auto it = viewers_.find(id);
    if (it == viewers_.end()) return;
    // A set, so a phone that reached several Macs on one instance sends that instance a single
    // "gone".
    std::set<std::string> homes;
    for (const auto& [mac, home] : it->second.homes) homes.insert(home);
    viewers_.erase(it);
    for (const auto& home : homes) publish(home, {{"op", "gone"}, {"from", instance_}, {"conn", id}});
}

void RendezvousCluster::standInClosed(const std::string& instance, ConnectionId viewer) {
    const auto it = standIns_.find({instance, viewer});
    if (it == standIns_.end()) return;
    standInOwners_.erase(it->second);
    standIns_.erase(it);
}

void RendezvousCluster::receive(std::string_view payload) {
    // Parsing without exceptions yields a discarded value for bad JSON, which the object check
    // rejects; `at` and `get` still throw on missing or mistyped fields and are caught below.
    const auto message = nlohmann::json::parse(payload, nullptr, false);
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) return;
    const std::string op = message["op"];
    try {
        if (op == "send") {
            server_.deliver(message.at("conn").get<ConnectionId>(), message.at("text").get<std::string>());
        } else if (op == "viewer") {
            const auto from = std::make_pair(message.at("from").get<std::string>(), message.at("conn").get<ConnectionId>());
            auto standIn = standIns_.find(from);
            if (standIn == standIns_.end()) {
                const ConnectionId id = server_.openStandIn(
                    std::make_shared<RemoteViewerLink>(*this, alive_, from.first, from.second),
                    message.at("device").get<std::string>(), message.at("key").get<std::string>());
                standIn = standIns_.emplace(from, id).first;
                standInOwners_[id] = from;
            }
            server_.receiveForwarded(standIn->second, message.at("text").get<std::string>());
        } else if (op == "gone") {
            const auto from = std::make_pair(message.at("from").get<std::string>(), message.at("conn").get<ConnectionId>());
            if (const auto standIn = standIns_.find(from); standIn != standIns_.end()) {
                const ConnectionId id = standIn->second;
                // Both maps are cleared before closing, so if closing calls back into
                // `standInClosed` it finds nothing.
                standIns_.erase(standIn);
                standInOwners_.erase(id);
                server_.connectionClosed(id);
            }
        } else if (op == "forget") {
            const auto id = message.at("conn").get<ConnectionId>();
            const auto home = message.at("home").get<std::string>();
            if (const auto it = viewers_.find(id); it != viewers_.end()) {
                // Drops every cached home on that instance, so the phone's next message for those
                // Macs is located again.
                std::erase_if(it->second.homes, [&](const auto& entry) { return entry.second == home; });
            }
        } else if (op == "replaced") {
            // Sent by another instance whose claim returned this instance as the older home.
            server_.replacedElsewhere(message.at("mac").get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        log("rendezvous: redis: a malformed message between instances was ignored");
    }
}

}  // namespace Kovra
