#include "tools/rendezvous/RendezvousServer.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/Log.h"

namespace Kovra {

namespace {

using Kind = RendezvousMessage::Kind;
using WireValue = nlohmann::json;

// Outgoing messages use the agent's own encoder, so both ends write the same JSON.
std::string wire(std::initializer_list<std::pair<const char*, WireValue>> members) {
    // Members are set in the order given, so a repeated key keeps the last value.
    // KovraAgentMessage::encode then writes the object.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return KovraAgentMessage::encode(object);
}

// Log text only: the first 8 characters of an identifier, or the whole text if it is shorter.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

const char* roleName(RendezvousRole role) { return role == RendezvousRole::agent ? "agent" : "viewer"; }

std::string byeMessage(const std::optional<std::string>& reason) {
    if (!reason) return wire({{"type", std::string("bye")}});
    return wire({{"type", std::string("bye")}, {"reason", *reason}});
}

std::string iceMessage(const RendezvousMessage& message) {
    return wire({{"type", std::string("ice")},
                 {"candidate", message.candidate},
                 {"sdpMid", message.sdpMid ? WireValue(*message.sdpMid) : WireValue(nullptr)},
                 {"sdpMLineIndex", std::int64_t{message.sdpMLineIndex}}});
}

std::string sessionMessage(const char* type, const RendezvousMessage& message) {
    return wire({{"type", std::string(type)},
                 {"sdp", message.sdp},
                 {"session", message.session},
                 {"sig", message.sig}});
}

}  // namespace

RendezvousServer::RendezvousServer(MainQueue& queue) : RendezvousServer(queue, Limits{}) {}

RendezvousServer::RendezvousServer(MainQueue& queue, Limits limits, RendezvousIceServers iceServers)
    : queue_(queue), limits_(limits), iceServers_(std::move(iceServers)) {}

// Pending sign-in timers capture `this`. Cancelling them stops them from running after the server
// is destroyed.
RendezvousServer::~RendezvousServer() {
    for (auto& [id, connection] : connections_) connection.signInTimer.cancel();
}

RendezvousServer::ConnectionId RendezvousServer::openAgent(std::shared_ptr<RendezvousConnection> connection,
                                                           std::optional<std::string> mac) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    return open(RendezvousRole::agent, std::move(connection), std::move(mac));
}

RendezvousServer::ConnectionId RendezvousServer::openViewer(std::shared_ptr<RendezvousConnection> connection) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    return open(RendezvousRole::viewer, std::move(connection), std::nullopt);
}

RendezvousServer::ConnectionId RendezvousServer::open(RendezvousRole role,
                                                      std::shared_ptr<RendezvousConnection> link,
                                                      std::optional<std::string> mac) {
    // Ids come from an increasing counter, so a late timer or callback holding a forgotten id
    // finds nothing rather than another connection.
    const ConnectionId id = nextId_++;
    Connection& connection = connections_[id];
    connection.role = role;
    connection.link = std::move(link);
    connection.urlMac = std::move(mac);
    // Each connection gets a fresh 32-byte nonce. The auth signature covers it, so a signature
    // made for another connection fails.
    connection.nonce = base64URL(randomBytes(32));

    // An agent's Mac ID comes from its URL and is checked before any challenge. A missing or
    // non-identifier value closes the connection at once.
    if (role == RendezvousRole::agent && (!connection.urlMac || !isRendezvousIdentifier(*connection.urlMac))) {
        refuse(connection, {"bad_mac", "the agent URL needs ?mac= with the Mac ID"});
        // The id is still returned although it is already forgotten. Later calls with it find
        // nothing and return.
        drop(id, closePolicy, "bad_mac");
        return id;
    }
    send(id, wire({{"type", std::string("challenge")}, {"nonce", connection.nonce}}));
    // The timer captures only the id and looks it up again, because the connection may be gone or
    // signed in by the time it fires.
    connection.signInTimer = queue_.postAfter(limits_.signInTimeout, [this, id] {
        Connection* late = find(id);
        // An agent still waiting on claimMac is not yet authed, so it is dropped here too.
        if (!late || late->authed) return;
        refuse(*late, {"sign_in_timeout", "no valid \"auth\" in time"});
        drop(id, closePolicy, "sign_in_timeout");
    });
    return id;
}

RendezvousServer::Connection* RendezvousServer::find(ConnectionId id) {
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

bool RendezvousServer::TokenBucket::take(MainQueue::MonoTime now, double perSecond, double burst) {
    // A negative count is treated as a fresh bucket and filled to burst.
    if (tokens < 0) {
        tokens = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - lastRefill).count();
        // Adds perSecond tokens per elapsed second, capped at burst; a clock step backwards adds
        // nothing. E.g. with perSecond 2 and burst 5, 1.5 s after a take that left 1: min(5, 1 +
        // 3) = 4, then 3 after this take.
        tokens = std::min(burst, tokens + std::max(0.0, elapsed) * perSecond);
    }
    lastRefill = now;
    // lastRefill moves even when the take is refused. The partial refill is already kept in
    // tokens, so no time is lost.
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

bool RendezvousServer::takeToken(Connection& connection) {
    return connection.messages.take(queue_.now(), limits_.messagesPerSecond, limits_.burst);
}

RendezvousServer::Mac* RendezvousServer::findMac(const std::string& macID) {
    const auto it = macs_.find(macID);
    return it == macs_.end() ? nullptr : &it->second;
}

void RendezvousServer::receiveText(ConnectionId id, std::string_view text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Connection* connection = find(id);
    if (!connection) return;
    // The rate limit is charged before decoding, so malformed frames count too. Going over the
    // limit closes the connection.
    if (!takeToken(*connection)) {
        refuse(*connection, {"rate_limited", "too many messages"});
        drop(id, closePolicy, "rate_limited");
        return;
    }
    auto decoded = RendezvousMessage::decode(connection->role, text, limits_.maxFrameBytes);
    // A decode refusal is answered, but the connection stays open.
    if (const auto* refusal = std::get_if<RendezvousRefusal>(&decoded)) {
        refuse(*connection, *refusal);
        return;
    }
    // currentText_ lets handlers forward the raw frame to another instance unchanged. It points
    // into the caller's buffer, so it is cleared right after.
    currentText_ = text;
    handle(id, *connection, std::get<RendezvousMessage>(decoded));
    currentText_ = {};
}

RendezvousServer::ConnectionId RendezvousServer::openStandIn(std::shared_ptr<RendezvousConnection> link,
                                                             const std::string& device, const std::string& key) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const ConnectionId id = nextId_++;
    Connection& connection = connections_[id];
    connection.role = RendezvousRole::viewer;
    connection.link = std::move(link);
    connection.authed = true;
    connection.standIn = true;
    connection.key = key;
    connection.identity = device;
    return id;
}

void RendezvousServer::receiveForwarded(ConnectionId id, std::string_view text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Connection* connection = find(id);
    if (!connection || !connection->standIn) return;
    auto decoded = RendezvousMessage::decode(RendezvousRole::viewer, text, limits_.maxFrameBytes);
    if (const auto* refusal = std::get_if<RendezvousRefusal>(&decoded)) {
        refuse(*connection, *refusal);
        return;
    }
    const auto& message = std::get<RendezvousMessage>(decoded);
    if (message.kind == Kind::ping || message.kind == Kind::auth) return;  // answered by the phone's instance
    handle(id, *connection, message);
}

void RendezvousServer::deliver(ConnectionId id, const std::string& text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    // Text from the router goes out unchanged if the connection is still open.
    send(id, text);
}

void RendezvousServer::sendError(ConnectionId id, const RendezvousRefusal& refusal, std::optional<std::string> request) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (Connection* connection = find(id)) refuse(*connection, refusal, std::move(request));
}

void RendezvousServer::replacedElsewhere(const std::string& macID) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const Mac* mac = findMac(macID);
    // Does nothing if this instance no longer has an agent for that Mac.
    if (!mac || !mac->agent) return;
    log("rendezvous: agent " + shortID(macID) + " replaced by a newer connection on another instance");
    drop(*mac->agent, closeReplaced, "replaced");
}

void RendezvousServer::forgetHome(ConnectionId id, const std::string& macID) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Connection* connection = find(id);
    // Clears the remote home only if it is still the one named, so a later join to another Mac is
    // kept.
    if (connection && connection->remoteMac == macID) connection->remoteMac.reset();
}

void RendezvousServer::restorePairingWindow(const std::string& macID, std::chrono::milliseconds remaining) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Mac* mac = findMac(macID);
    // A window already open here is kept rather than replaced. Without an agent here, the restore
    // is dropped.
    if (!mac || !mac->agent || pairingOpen(*mac)) return;
    const auto longest = std::chrono::milliseconds(std::chrono::seconds(limits_.maxPairingSeconds));
    // Capped by maxPairingSeconds. For example, a 600 s remainder with a 300 s maximum opens 300
    // s.
    mac->pairingUntil = queue_.now() + std::min(remaining, longest);
}

std::vector<std::string> RendezvousServer::homedMacs() const {
    std::vector<std::string> macs;
    for (const auto& [macID, mac] : macs_) {
        // Lists only Macs with an agent here. Entries kept just for offline revocations are left
        // out.
        if (mac.agent) macs.push_back(macID);
    }
    return macs;
}

bool RendezvousServer::forwarded(ConnectionId id, const Connection& viewer, const std::string& macID,
                                 std::string_view text, bool locate, std::optional<std::string> request,
                                 bool quiet) {
    if (!router_ || viewer.standIn) return false;
    router_->forward(RendezvousRouter::Forward{id, viewer.identity, viewer.key, macID, std::string(text), locate,
                                               std::move(request), quiet});
    return true;
}

void RendezvousServer::leaveRemote(ConnectionId id, Connection& viewer) {
    if (!viewer.remoteMac) return;
    const std::string macID = *viewer.remoteMac;
    // Reset before forwarding, so a repeated call sends nothing.
    viewer.remoteMac.reset();
    // What the phone's own bye would do at that home: its agent hears that the phone left.
    forwarded(id, viewer, macID, byeMessage(std::string("viewer_left")), false, std::nullopt, true);
}

void RendezvousServer::receiveBinary(ConnectionId id, std::size_t) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Connection* connection = find(id);
    if (!connection) return;
    if (!takeToken(*connection)) {
        refuse(*connection, {"rate_limited", "too many messages"});
        drop(id, closePolicy, "rate_limited");
        return;
    }
    // A binary frame costs a token like any frame, and is then refused without closing the
    // connection.
    refuse(*connection, {"binary_frame", "only text frames are accepted"});
}

void RendezvousServer::handle(ConnectionId id, Connection& connection, const RendezvousMessage& message) {
    if (message.kind == Kind::ping) {
        send(id, "pong");
        return;
    }
    if (message.kind == Kind::auth) {
        handleAuth(id, connection, message);
        return;
    }
    // Everything other than ping and auth needs a completed sign-in. An agent still waiting on
    // claimMac counts as not signed in.
    if (!connection.authed) {
        refuse(connection, {"not_signed_in", "answer the challenge with \"auth\" first"});
        return;
    }
    // Identifier shapes are checked here, after sign-in and before any handler uses them as keys
    // into its maps.
    if (auto refusal = message.identifierRefusal()) {
        refuse(connection, *refusal);
        return;
    }
    if (connection.role == RendezvousRole::agent) {
        handleAgent(id, connection, message);
    } else {
        handleViewer(id, connection, message);
    }
}

void RendezvousServer::handleAuth(ConnectionId id, Connection& connection, const RendezvousMessage& message) {
    // A second auth is also refused while a claim is pending, so one connection never has two
    // claimMac callbacks.
    if (connection.authed || connection.claiming) {
        refuse(connection, {"already_signed_in", "this connection is already signed in"});
        return;
    }
    const auto keyID = idOfKey(message.key);
    bool valid = false;
    if (keyID) {
        if (connection.role == RendezvousRole::agent) {
            // An agent's key id must also equal the Mac ID from its URL. urlMac is always set
            // here, because open() drops agents without one. The signed text covers role, id and
            // this connection's nonce.
            valid = *keyID == *connection.urlMac &&
                    verify(message.key, authMessage("agent", *keyID, connection.nonce), message.sig);
        } else {
            valid = verify(message.key, authMessage("viewer", *keyID, connection.nonce), message.sig);
        }
    }
    if (!valid) {
        log(std::string("rendezvous: sign-in refused on the ") + roleName(connection.role) + " endpoint");
        refuse(connection, {"auth_failed", connection.role == RendezvousRole::agent
                                               ? "the key does not match the Mac ID or the signature is invalid"
                                               : "the key or the signature is invalid"});
        // A failed sign-in closes the connection, so each attempt needs a new connection and a new
        // challenge.
        drop(id, closePolicy, "auth_failed");
        return;
    }

    connection.key = message.key;
    connection.identity = *keyID;

    // Viewers finish signing in at once, since they have no home to claim.
    if (connection.role == RendezvousRole::viewer) {
        connection.signInTimer.cancel();
        connection.authed = true;
        send(id, authedMessage(connection));
        log("rendezvous: viewer signed in: " + shortID(connection.identity));
        return;
    }
    // With no router, sign-in completes now, with no shared revocation list to load.
    if (!router_) {
        finishAgentSignIn(id, connection, nullptr);
        return;
    }
    // The shared state decides where the computer lives and what it revoked; the sign-in
    // time-out keeps running meanwhile.
    connection.claiming = true;
    router_->claimMac(connection.identity, [this, id](std::optional<RendezvousRouter::Revocations> revoked) {
        Connection* claimed = find(id);
        // If the connection closed while the router was working, find() fails and the answer is
        // dropped.
        if (!claimed || !claimed->claiming) return;
        claimed->claiming = false;
        if (!revoked) {
            refuse(*claimed, {"unavailable", "the service cannot sign this Mac in now; try again"});
            // The agent is closed with a try-again-later code because the shared state could not
            // be reached.
            drop(id, closeTryAgainLater, "unavailable");
            return;
        }
        // revoked points into the callback's argument and is used only during this call.
        finishAgentSignIn(id, *claimed, &*revoked);
    });
}

void RendezvousServer::finishAgentSignIn(ConnectionId id, Connection& connection,
                                         const RendezvousRouter::Revocations* revoked) {
    connection.signInTimer.cancel();
    const std::string macID = connection.identity;
    // An older agent here for the same Mac is dropped first. Its forget() detaches its phones and
    // may erase the Mac entry; macs_[macID] below then creates it again.
    if (const auto it = macs_.find(macID); it != macs_.end() && it->second.agent) {
        log("rendezvous: agent " + shortID(macID) + " replaced by a newer connection");
        drop(*it->second.agent, closeReplaced, "replaced");
    }
    // `connection` is still valid: dropping another entry of a std::map leaves it in place.
    connection.authed = true;
    Mac& mac = macs_[macID];
    mac.agent = id;
    // Takes this Mac's revocations off the offline list, since the Mac is online again.
    macSignedIn(macID, mac);
    if (revoked) {
        // The shared store's list is the one that counts (it may have changed elsewhere).
        while (!mac.revoked.empty()) removeRevocation(mac, mac.revoked.begin()->first);
        for (const auto& device : *revoked) addRevocation(mac, device);
    }
    send(id, authedMessage(connection));
    log("rendezvous: agent signed in: " + shortID(macID));
}

std::string RendezvousServer::authedMessage(const Connection& connection) const {
    nlohmann::json object = {{"type", "authed"}};
    // Viewers are told their own device id. An agent's id is the Mac ID it already sent.
    if (connection.role == RendezvousRole::viewer) object["device"] = connection.identity;
    // TURN credentials are made for each sign-in from wall-clock time, because their expiry is in
    // Unix seconds.
    if (!iceServers_.empty()) object["iceServers"] = iceServers_.json(queue_.wallNow(), connection.identity);
    return KovraAgentMessage::encode(object);
}

bool RendezvousServer::pairingOpen(const Mac& mac) const {
    // Measured on the monotonic clock. An unset or passed deadline means pairing is closed.
    return mac.pairingUntil && queue_.now() < *mac.pairingUntil;
}

void RendezvousServer::handleAgent(ConnectionId, Connection& connection, const RendezvousMessage& message) {
    const std::string& macID = connection.identity;
    // at() relies on every signed-in agent having a Mac entry, which finishAgentSignIn() creates.
    Mac& mac = macs_.at(macID);
    switch (message.kind) {
        case Kind::offer:
        case Kind::ice:
        case Kind::bye:
            relayFromAgent(mac, connection, message);
            return;
        case Kind::pairingOpen: {
            // Capped at maxPairingSeconds. For example, 3600 requested with a 600 cap opens 600 s,
            // and the capped value also goes to the router.
            const std::int64_t seconds = std::min(message.seconds, limits_.maxPairingSeconds);
            mac.pairingUntil = queue_.now() + std::chrono::seconds(seconds);
            if (router_) router_->pairingWindow(macID, std::chrono::seconds(seconds));
            log("rendezvous: pairing open for " + shortID(macID) + " (" + std::to_string(seconds) + "s)");
            return;
        }
        case Kind::pairingClose:
            // Logged only if a window was set, even one that has already expired.
            if (mac.pairingUntil) log("rendezvous: pairing closed for " + shortID(macID));
            mac.pairingUntil.reset();
            if (router_) router_->pairingWindow(macID, std::nullopt);
            return;
        case Kind::pairResult:
            pairResult(connection, message);
            return;
        case Kind::revoke:
            revoke(connection, message.device);
            return;
        default:
            return;  // the agent table has no other kinds
    }
}

void RendezvousServer::handleViewer(ConnectionId id, Connection& connection, const RendezvousMessage& message) {
    switch (message.kind) {
        case Kind::join:
            join(id, connection, message.mac);
            return;
        case Kind::pairRequest:
            pairRequest(id, connection, message);
            return;
        case Kind::answer:
        case Kind::ice:
        case Kind::bye:
            relayFromViewer(id, connection, message);
            return;
        default:
            return;  // the viewer table has no other kinds
    }
}

std::optional<RendezvousServer::ConnectionId> RendezvousServer::newestWaiting(
    const Mac& mac, const std::optional<std::string>& device) const {
    // Searched newest first, because join() moves a rejoining phone to the back. Entries whose
    // connection is gone are skipped.
    for (auto it = mac.waiting.rbegin(); it != mac.waiting.rend(); ++it) {
        const auto found = connections_.find(*it);
        if (found != connections_.end() && (!device || found->second.identity == *device)) return *it;
    }
    return std::nullopt;
}

std::optional<RendezvousServer::ConnectionId> RendezvousServer::addressee(const Mac& mac,
                                                                          const RendezvousMessage& message) const {
    const auto admittedIs = [&](const std::optional<std::string>& device) -> std::optional<ConnectionId> {
        if (!mac.admitted) return std::nullopt;
        // When a device is named, the admitted phone must be that device; otherwise there is no
        // addressee.
        if (device && connections_.at(*mac.admitted).identity != *device) return std::nullopt;
        return mac.admitted;
    };
    const auto& device = message.addressee;
    switch (message.kind) {
        case Kind::offer:
            // A phone that joined again on a new connection gets the new session there.
            if (auto waiting = newestWaiting(mac, device)) return waiting;
            return admittedIs(device);
        case Kind::ice:
            // Candidates follow an offer, so they are for the admitted phone only.
            return admittedIs(device);
        case Kind::bye:
            if (device) {
                if (auto waiting = newestWaiting(mac, device)) return waiting;
                return admittedIs(device);
            }
            // Older agents refuse a stranger right after its join, while it is the newest.
            if (message.reason == "not_paired" || !mac.admitted) return newestWaiting(mac, std::nullopt);
            return mac.admitted;
        default:
            return std::nullopt;
    }
}

void RendezvousServer::admit(Mac& mac, ConnectionId viewerID) {
    // Admitting the phone that is already admitted changes nothing.
    if (mac.admitted == viewerID) return;
    // A phone admitted earlier gets bye "replaced", and the agent is not sent viewer_left for it.
    if (mac.admitted) detachViewer(mac, *mac.admitted, "replaced", false);
    std::erase(mac.waiting, viewerID);
    mac.admitted = viewerID;
    const std::string& device = connections_.at(viewerID).identity;
    // known holds up to maxKnownDevices offered devices, forgetting the oldest first. Known
    // devices skip the per-Mac join limit in joinRefused().
    if (mac.known.insert(device).second) {
        mac.knownOrder.push_back(device);
        if (mac.knownOrder.size() > limits_.maxKnownDevices) {
            mac.known.erase(mac.knownOrder.front());
            mac.knownOrder.pop_front();
        }
    }
}

void RendezvousServer::relayFromAgent(Mac& mac, Connection& agent, const RendezvousMessage& message) {
    const auto target = addressee(mac, message);
    // With no addressee, the agent gets an error and nothing is relayed.
    if (!target) {
        refuse(agent, {"no_viewer", message.addressee ? "that device has not joined this Mac (or has no offer yet)"
                                                      : "no viewer has joined this Mac"});
        return;
    }
    if (message.kind == Kind::offer) {
        // The offer admits the phone: it leaves waiting and replaces any phone admitted before.
        admit(mac, *target);
        send(*target, sessionMessage("offer", message));
        return;
    }
    if (message.kind == Kind::ice) {
        send(*target, iceMessage(message));
        return;
    }
    // A not_paired bye blocks that device's joins for notPairedBlock. When maxNotPairedDevices
    // entries are held, the one that expires soonest makes room.
    if (message.reason == "not_paired") {
        const std::string& device = connections_.at(*target).identity;
        if (!mac.notPaired.count(device) && mac.notPaired.size() >= limits_.maxNotPairedDevices) {
            const auto soonest = std::min_element(mac.notPaired.begin(), mac.notPaired.end(),
                                                  [](const auto& a, const auto& b) { return a.second < b.second; });
            mac.notPaired.erase(soonest);
        }
        mac.notPaired[device] = queue_.now() + limits_.notPairedBlock;
    }
    // The phone gets the agent's reason and is detached without a bye back to the agent, which
    // sent this one.
    send(*target, byeMessage(message.reason));
    detachViewer(mac, *target, {}, false);
}

void RendezvousServer::relayFromViewer(ConnectionId id, Connection& viewer, const RendezvousMessage& message) {
    // A joined viewer always has a Mac with a live agent: the agent's leaving detaches its phones.
    Mac* mac = viewer.joinedMac ? findMac(*viewer.joinedMac) : nullptr;
    // Not joined here. A phone whose Mac is homed elsewhere has its answer, ice or bye forwarded
    // as raw text.
    if (!mac || !mac->agent) {
        if (viewer.remoteMac) {
            const std::string remote = *viewer.remoteMac;
            // A bye ends the remote session, so the remote home is forgotten before forwarding.
            if (message.kind == Kind::bye) viewer.remoteMac.reset();
            if (forwarded(id, viewer, remote, currentText_, false)) return;
        }
        refuse(viewer, {"not_joined", "join a Mac first"});
        return;
    }
    // Only the admitted phone may talk to the agent; a waiting phone may only leave.
    if (mac->admitted != id) {
        if (message.kind == Kind::bye) {
            detachViewer(*mac, id, {}, false);  // leaving before the offer: the agent is not told
        } else {
            refuse(viewer, {"not_admitted", "wait for the Mac's offer"});
        }
        return;
    }
    const ConnectionId agent = *mac->agent;
    if (message.kind == Kind::answer) {
        send(agent, sessionMessage("answer", message));
    } else if (message.kind == Kind::ice) {
        send(agent, iceMessage(message));
    } else {
        // The phone's bye goes to the agent with its reason, and the phone is then detached
        // without a second bye to the agent.
        send(agent, byeMessage(message.reason));
        detachViewer(*mac, id, {}, false);
    }
}

// Returns true after sending a refusal. The checks run in order: revocation, then the not_paired
// block (erased once expired), then the connection's join rate. Only a first join to this Mac then
// faces the waiting-phones limit, and, for unknown devices, the per-Mac join rate.
bool RendezvousServer::joinRefused(Connection& viewer, Mac& mac, bool alreadyJoined) {
    if (mac.revoked.count(viewer.identity)) {
        refuse(viewer, {"not_allowed", "that Mac removed this device; pair again"});
        return true;
    }
    if (const auto it = mac.notPaired.find(viewer.identity); it != mac.notPaired.end()) {
        if (queue_.now() < it->second) {
            refuse(viewer, {"not_allowed", "that Mac does not know this device; pair first"});
            return true;
        }
        mac.notPaired.erase(it);
    }
    // A rejoin to the same Mac still costs a token from the connection's join bucket.
    if (!viewer.joins.take(queue_.now(), limits_.viewerJoinsPerSecond, limits_.viewerJoinBurst)) {
        refuse(viewer, {"too_many_joins", "too many joins from this connection; wait a little"});
        return true;
    }
    if (alreadyJoined) return false;
    if (mac.waiting.size() >= limits_.maxWaitingViewers) {
        refuse(viewer, {"mac_busy", "too many phones are waiting for that Mac's answer"});
        return true;
    }
    // Phones the agent has offered to are never held up by strangers' joins.
    if (!mac.known.count(viewer.identity) &&
        !mac.joins.take(queue_.now(), limits_.macJoinsPerSecond, limits_.macJoinBurst)) {
        refuse(viewer, {"too_many_joins", "too many joins for that Mac; wait a little"});
        return true;
    }
    return false;
}

void RendezvousServer::join(ConnectionId id, Connection& viewer, const std::string& macID) {
    Mac* mac = findMac(macID);
    if ((!mac || !mac->agent) && router_ && !viewer.standIn) {
        // Perhaps homed elsewhere: a join there ends any join here.
        if (viewer.joinedMac) {
            if (Mac* previous = findMac(*viewer.joinedMac)) detachViewer(*previous, id, {}, true);
        }
        // Moving to a different remote Mac first tells the old home's agent that the phone left.
        if (viewer.remoteMac != macID) leaveRemote(id, viewer);
        viewer.remoteMac = macID;
        // locate is true, so the router looks the home up afresh instead of reusing the last one.
        forwarded(id, viewer, macID, currentText_, true);
        return;
    }
    if (!mac || !mac->agent) {
        refuse(viewer, {"mac_offline", "that Mac is not signed in"});
        return;
    }
    const bool alreadyJoined = viewer.joinedMac == macID;
    if (joinRefused(viewer, *mac, alreadyJoined)) return;
    if (viewer.joinedMac && !alreadyJoined) {
        if (Mac* previous = findMac(*viewer.joinedMac)) detachViewer(*previous, id, {}, true);
    }
    // A local join ends any remote session the phone had.
    leaveRemote(id, viewer);
    // Joining again makes a waiting phone the newest, as older agents' offers expect.
    if (mac->admitted != id) {
        // Erasing and then appending moves a waiting phone to the newest slot. An admitted phone
        // stays admitted and is not added to waiting.
        std::erase(mac->waiting, id);
        mac->waiting.push_back(id);
    }
    viewer.joinedMac = macID;
    send(id, wire({{"type", std::string("joined")}, {"mac", macID}}));
    // The agent hears of every accepted join, repeats included.
    send(*mac->agent, wire({{"type", std::string("viewer-joined")}, {"device", viewer.identity}}));
    log("rendezvous: viewer " + shortID(viewer.identity) + " joined " + shortID(macID));
}

void RendezvousServer::pairRequest(ConnectionId id, Connection& viewer, const RendezvousMessage& message) {
    // The pairing key must be the one this connection signed in with, so a phone cannot ask to
    // pair a key it did not prove.
    if (message.key != viewer.key) {
        refuse(viewer, {"key_mismatch", "pair with the key this connection signed in with"}, message.request);
        return;
    }
    const auto it = macs_.find(message.mac);
    if (it == macs_.end() || !it->second.agent) {
        // Forwarded when a router can reach the home; otherwise refused. Each refusal carries the
        // request id so the phone can match it.
        if (forwarded(id, viewer, message.mac, currentText_, true, message.request)) return;
        refuse(viewer, {"mac_offline", "that Mac is not signed in"}, message.request);
        return;
    }
    Mac& mac = it->second;
    if (!pairingOpen(mac)) {
        refuse(viewer, {"pairing_closed", "that Mac is not accepting pairing requests"}, message.request);
        return;
    }
    // Request ids are unique among a Mac's waiting requests, so the same id from another phone is
    // refused too.
    if (mac.pending.count(message.request)) {
        refuse(viewer, {"duplicate_request", "a request with this id is already waiting"}, message.request);
        return;
    }
    if (mac.pending.size() >= limits_.maxPendingPairRequests) {
        refuse(viewer, {"too_many_requests", "too many pairing requests are waiting for that Mac"}, message.request);
        return;
    }
    // The pending entry maps the request to this connection and device. The connection's own
    // pairRequests set lets forget() withdraw it later.
    mac.pending[message.request] = PendingPairRequest{id, viewer.identity};
    if (router_) router_->pendingRequest(message.mac, message.request, viewer.identity, true);
    viewer.pairRequests.emplace(message.mac, message.request);
    send(*mac.agent, wire({{"type", std::string("pair-request")},
                           {"request", message.request},
                           {"key", message.key},
                           {"name", message.name},
                           {"mac", message.proof}}));
    log("rendezvous: pairing request from " + shortID(viewer.identity) + " for " + shortID(message.mac));
}

void RendezvousServer::pairResult(Connection& agent, const RendezvousMessage& message) {
    const std::string& macID = agent.identity;
    Mac& mac = macs_.at(macID);
    const auto it = mac.pending.find(message.request);
    if (it == mac.pending.end()) {
        refuse(agent, {"unknown_request", "no pairing request with this id is waiting"}, message.request);
        return;
    }
    // Copied before erasing, because `it` is invalid afterwards.
    const PendingPairRequest pending = it->second;
    mac.pending.erase(it);
    if (router_) router_->pendingRequest(macID, message.request, pending.device, false);
    Connection* viewer = find(pending.viewer);
    if (viewer) viewer->pairRequests.erase({macID, message.request});

    if (message.ok) {
        // Accepting a device lifts its revocation and its not_paired block. The router is told
        // only when a revocation existed.
        if (router_ && mac.revoked.count(pending.device)) router_->revocation(macID, pending.device, false);
        removeRevocation(mac, pending.device);
        mac.notPaired.erase(pending.device);
    }
    log("rendezvous: pairing " + std::string(message.ok ? "accepted" : "refused") + " by " + shortID(macID));
    // The Mac's state is updated even when the requesting phone has gone; only the reply is
    // skipped.
    if (!viewer) return;
    if (message.ok) {
        send(pending.viewer, wire({{"type", std::string("pair-result")},
                                   {"mac", macID},
                                   {"request", message.request},
                                   {"ok", true},
                                   {"name", message.name},
                                   {"sig", message.sig}}));
    } else {
        send(pending.viewer, wire({{"type", std::string("pair-result")},
                                   {"mac", macID},
                                   {"request", message.request},
                                   {"ok", false}}));
    }
}

void RendezvousServer::revoke(Connection& agent, const std::string& device) {
    const std::string& macID = agent.identity;
    Mac& mac = macs_.at(macID);
    // The revocation is stored before detaching, so the device cannot rejoin. Any waiting or
    // admitted connection of that device gets bye "revoked".
    addRevocation(mac, device);
    if (router_) router_->revocation(macID, device, true);
    // Copied first, because detachViewer() edits waiting during the loop.
    std::vector<ConnectionId> phones(mac.waiting.begin(), mac.waiting.end());
    if (mac.admitted) phones.push_back(*mac.admitted);
    for (const ConnectionId phone : phones) {
        if (connections_.at(phone).identity == device) detachViewer(mac, phone, "revoked", false);
    }
    log("rendezvous: " + shortID(macID) + " revoked " + shortID(device));
}

// Each revocation gets a number from an increasing counter, and revokedOrder is sorted by it. When
// a Mac holds more than maxRevokedDevices, the oldest is dropped from both maps and from the
// offline list.
void RendezvousServer::addRevocation(Mac& mac, const std::string& device) {
    if (mac.revoked.count(device)) return;
    const std::uint64_t number = nextRevocation_++;
    mac.revoked[device] = number;
    mac.revokedOrder[number] = device;
    if (mac.revokedOrder.size() > limits_.maxRevokedDevices) {
        const auto oldest = mac.revokedOrder.begin();
        mac.revoked.erase(oldest->second);
        offlineRevocations_.erase(oldest->first);
        mac.revokedOrder.erase(oldest);
    }
}

void RendezvousServer::removeRevocation(Mac& mac, const std::string& device) {
    const auto it = mac.revoked.find(device);
    if (it == mac.revoked.end()) return;
    // Both indexes and the offline list are kept in step. Removing a device that is not revoked
    // does nothing.
    mac.revokedOrder.erase(it->second);
    offlineRevocations_.erase(it->second);
    mac.revoked.erase(it);
}

void RendezvousServer::macSignedIn(const std::string&, Mac& mac) {
    // Offline revocations belong to Macs with no agent. Signing in takes this Mac's revocations
    // out of the byte budget.
    for (const auto& [number, device] : mac.revokedOrder) offlineRevocations_.erase(number);
}

// Clears all live state. The entry survives only to keep revocations while the Mac is offline, and
// those revocations join the offline list under its byte limit.
void RendezvousServer::macSignedOut(const std::string& macID, Mac& mac) {
    mac.admitted.reset();
    mac.waiting.clear();
    mac.pairingUntil.reset();
    mac.pending.clear();
    mac.notPaired.clear();
    mac.known.clear();
    mac.knownOrder.clear();
    mac.joins = {};
    // With no revocations the entry is erased here, so callers must not use `mac` after this call.
    if (mac.revoked.empty()) {
        macs_.erase(macID);
        return;
    }
    for (const auto& [number, device] : mac.revokedOrder) offlineRevocations_.emplace(number, macID);
    trimOfflineRevocations();
}

void RendezvousServer::trimOfflineRevocations() {
    // Evicts the oldest offline revocations across all Macs until the estimated size fits
    // offlineRevocationBytes. A Mac left with no revocations is erased.
    while (!offlineRevocations_.empty() && offlineRevocationBytes() > limits_.offlineRevocationBytes) {
        const auto oldest = offlineRevocations_.begin();
        const std::string macID = oldest->second;
        Mac& mac = macs_.at(macID);
        const auto device = mac.revokedOrder.find(oldest->first);
        mac.revoked.erase(device->second);
        mac.revokedOrder.erase(device);
        offlineRevocations_.erase(oldest);
        if (mac.revoked.empty()) macs_.erase(macID);
    }
}

// Returns early if the phone is neither admitted nor waiting. An empty toViewer sends the phone
// nothing. tellAgent sends viewer_left only for an admitted phone, and only while the agent is
// present.
void RendezvousServer::detachViewer(Mac& mac, ConnectionId viewerID, const std::string& toViewer, bool tellAgent) {
    const bool wasAdmitted = mac.admitted == viewerID;
    if (wasAdmitted) {
        mac.admitted.reset();
    } else if (std::erase(mac.waiting, viewerID) == 0) {
        return;
    }
    if (Connection* viewer = find(viewerID)) {
        viewer->joinedMac.reset();
        if (!toViewer.empty()) send(viewerID, byeMessage(toViewer));
    }
    if (wasAdmitted && tellAgent && mac.agent) send(*mac.agent, byeMessage(std::string("viewer_left")));
}

void RendezvousServer::detachAll(Mac& mac, const std::string& toViewer) {
    // Copied first, because detachViewer() changes both waiting and admitted.
    std::vector<ConnectionId> phones(mac.waiting.begin(), mac.waiting.end());
    if (mac.admitted) phones.push_back(*mac.admitted);
    for (const ConnectionId phone : phones) detachViewer(mac, phone, toViewer, false);
}

void RendezvousServer::forget(ConnectionId id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Moved out and erased first, so find(id) fails during cleanup. Sends to this id then do
    // nothing, and detachViewer() sends this phone no bye.
    Connection connection = std::move(it->second);
    connections_.erase(it);
    connection.signInTimer.cancel();

    if (connection.role == RendezvousRole::viewer) {
        if (router_ && !connection.standIn) router_->viewerClosed(id);
        if (connection.joinedMac) {
            if (Mac* mac = findMac(*connection.joinedMac)) detachViewer(*mac, id, {}, true);
        }
        for (const auto& [macID, request] : connection.pairRequests) {
            // Only requests still pending are withdrawn, and the router is told of each one.
            if (Mac* mac = findMac(macID); mac && mac->pending.erase(request) && router_) {
                router_->pendingRequest(macID, request, connection.identity, false);
            }
        }
        return;
    }

    if (!connection.authed) return;
    Mac* mac = findMac(connection.identity);
    // Only the Mac's current agent signs the Mac out.
    if (!mac || mac->agent != id) return;
    mac->agent.reset();
    if (router_) router_->releaseMac(connection.identity);
    // Phones get bye "mac_offline". Pending pair requests then get an error carrying their request
    // id, before macSignedOut() clears them.
    detachAll(*mac, "mac_offline");
    for (const auto& [request, pending] : mac->pending) {
        if (Connection* viewer = find(pending.viewer)) {
            viewer->pairRequests.erase({connection.identity, request});
            refuse(*viewer, {"mac_offline", "that Mac went offline before answering"}, request);
        }
    }
    macSignedOut(connection.identity, *mac);
    log("rendezvous: agent signed out: " + shortID(connection.identity));
}

void RendezvousServer::drop(ConnectionId id, int code, const std::string& reason) {
    Connection* connection = find(id);
    if (!connection) return;
    // The link is copied before forget() destroys the connection, so close() can still reach it.
    const auto link = connection->link;
    forget(id);
    link->close(code, reason);
}

void RendezvousServer::connectionClosed(ConnectionId id) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    forget(id);
}

void RendezvousServer::closeAll(int code, const std::string& reason) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    std::vector<ConnectionId> ids;
    // Ids are copied first, because drop() erases entries from connections_.
    for (const auto& [id, connection] : connections_) ids.push_back(id);
    for (const ConnectionId id : ids) drop(id, code, reason);
}

void RendezvousServer::refuse(Connection& connection, const RendezvousRefusal& refusal,
                              std::optional<std::string> request) {
    std::string text = request ? wire({{"type", std::string("error")},
                                       {"error", refusal.code},
                                       {"message", refusal.message},
                                       {"request", *request}})
                               : wire({{"type", std::string("error")},
                                       {"error", refusal.code},
                                       {"message", refusal.message}});
    // Sends straight to the given connection's link rather than looking it up by id.
    connection.link->send(text);
}

void RendezvousServer::send(ConnectionId id, const std::string& text) {
    // Sending to a forgotten id is skipped without error.
    if (Connection* connection = find(id)) connection->link->send(text);
}

}  // namespace Kovra
