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
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return KovraAgentMessage::encode(object);
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

const char* roleName(RendezvousRole role) { return role == RendezvousRole::agent ? "agent" : "viewer"; }

bool isIdentifier(const std::string& text) {
    const auto bytes = dataFromBase64URL(text);
    return bytes && bytes->size() == 32 && base64URL(*bytes) == text;
}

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
    const ConnectionId id = nextId_++;
    Connection& connection = connections_[id];
    connection.role = role;
    connection.link = std::move(link);
    connection.urlMac = std::move(mac);
    connection.tokens = limits_.burst;
    connection.lastRefill = queue_.now();
    connection.nonce = base64URL(randomBytes(32));

    if (role == RendezvousRole::agent && (!connection.urlMac || !isIdentifier(*connection.urlMac))) {
        refuse(connection, {"bad_mac", "the agent URL needs ?mac= with the Mac ID"});
        drop(id, closePolicy, "bad_mac");
        return id;
    }
    send(id, wire({{"type", std::string("challenge")}, {"nonce", connection.nonce}}));
    connection.signInTimer = queue_.postAfter(limits_.signInTimeout, [this, id] {
        Connection* late = find(id);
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

bool RendezvousServer::takeToken(Connection& connection) {
    const auto now = queue_.now();
    const double elapsed = std::chrono::duration<double>(now - connection.lastRefill).count();
    connection.lastRefill = now;
    connection.tokens = std::min(limits_.burst, connection.tokens + std::max(0.0, elapsed) * limits_.messagesPerSecond);
    if (connection.tokens < 1) return false;
    connection.tokens -= 1;
    return true;
}

void RendezvousServer::receiveText(ConnectionId id, std::string_view text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    Connection* connection = find(id);
    if (!connection) return;
    if (!takeToken(*connection)) {
        refuse(*connection, {"rate_limited", "too many messages"});
        drop(id, closePolicy, "rate_limited");
        return;
    }
    auto decoded = RendezvousMessage::decode(connection->role, text, limits_.maxFrameBytes);
    if (const auto* refusal = std::get_if<RendezvousRefusal>(&decoded)) {
        refuse(*connection, *refusal);
        return;
    }
    handle(id, *connection, std::get<RendezvousMessage>(decoded));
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
    if (!connection.authed) {
        refuse(connection, {"not_signed_in", "answer the challenge with \"auth\" first"});
        return;
    }
    if (connection.role == RendezvousRole::agent) {
        handleAgent(id, connection, message);
    } else {
        handleViewer(id, connection, message);
    }
}

void RendezvousServer::handleAuth(ConnectionId id, Connection& connection, const RendezvousMessage& message) {
    if (connection.authed) {
        refuse(connection, {"already_signed_in", "this connection is already signed in"});
        return;
    }
    const auto keyID = idOfKey(message.key);
    bool valid = false;
    if (keyID) {
        if (connection.role == RendezvousRole::agent) {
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
        drop(id, closePolicy, "auth_failed");
        return;
    }

    connection.signInTimer.cancel();
    connection.key = message.key;
    connection.identity = *keyID;

    if (connection.role == RendezvousRole::viewer) {
        connection.authed = true;
        send(id, authedMessage(connection));
        log("rendezvous: viewer signed in: " + shortID(connection.identity));
        return;
    }

    const std::string macID = connection.identity;
    if (const auto it = macs_.find(macID); it != macs_.end() && it->second.agent) {
        log("rendezvous: agent " + shortID(macID) + " replaced by a newer connection");
        drop(*it->second.agent, closeReplaced, "replaced");
    }
    // `connection` is still valid: dropping another entry of a std::map leaves it in place.
    connection.authed = true;
    macs_[macID].agent = id;
    send(id, authedMessage(connection));
    log("rendezvous: agent signed in: " + shortID(macID));
}

std::string RendezvousServer::authedMessage(const Connection& connection) const {
    nlohmann::json object = {{"type", "authed"}};
    if (connection.role == RendezvousRole::viewer) object["device"] = connection.identity;
    if (!iceServers_.empty()) object["iceServers"] = iceServers_.json(queue_.wallNow(), connection.identity);
    return KovraAgentMessage::encode(object);
}

bool RendezvousServer::pairingOpen(const Mac& mac) const {
    return mac.pairingUntil && queue_.now() < *mac.pairingUntil;
}

void RendezvousServer::handleAgent(ConnectionId, Connection& connection, const RendezvousMessage& message) {
    const std::string& macID = connection.identity;
    Mac& mac = macs_.at(macID);
    switch (message.kind) {
        case Kind::offer:
        case Kind::ice:
        case Kind::bye: {
            if (!mac.viewer) {
                refuse(connection, {"no_viewer", "no viewer has joined this Mac"});
                return;
            }
            if (message.kind == Kind::offer) {
                send(*mac.viewer, sessionMessage("offer", message));
            } else if (message.kind == Kind::ice) {
                send(*mac.viewer, iceMessage(message));
            } else {
                send(*mac.viewer, byeMessage(message.reason));
                detachViewer(mac, {}, {});
            }
            return;
        }
        case Kind::pairingOpen: {
            const std::int64_t seconds = std::min(message.seconds, limits_.maxPairingSeconds);
            mac.pairingUntil = queue_.now() + std::chrono::seconds(seconds);
            log("rendezvous: pairing open for " + shortID(macID) + " (" + std::to_string(seconds) + "s)");
            return;
        }
        case Kind::pairingClose:
            if (mac.pairingUntil) log("rendezvous: pairing closed for " + shortID(macID));
            mac.pairingUntil.reset();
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
        case Kind::bye: {
            // A joined viewer is always its Mac's viewer with a live agent: both are cleared together.
            const auto macIt = connection.joinedMac ? macs_.find(*connection.joinedMac) : macs_.end();
            if (macIt == macs_.end() || macIt->second.viewer != id || !macIt->second.agent) {
                refuse(connection, {"not_joined", "join a Mac first"});
                return;
            }
            Mac& mac = macIt->second;
            const ConnectionId agent = *mac.agent;
            if (message.kind == Kind::answer) {
                send(agent, sessionMessage("answer", message));
            } else if (message.kind == Kind::ice) {
                send(agent, iceMessage(message));
            } else {
                send(agent, byeMessage(message.reason));
                detachViewer(mac, {}, {});
            }
            return;
        }
        default:
            return;  // the viewer table has no other kinds
    }
}

void RendezvousServer::join(ConnectionId id, Connection& viewer, const std::string& macID) {
    const auto it = macs_.find(macID);
    if (it == macs_.end() || !it->second.agent) {
        refuse(viewer, {"mac_offline", "that Mac is not signed in"});
        return;
    }
    Mac& mac = it->second;
    if (mac.revoked.count(viewer.identity)) {
        refuse(viewer, {"not_allowed", "that Mac removed this device; pair again"});
        return;
    }
    if (viewer.joinedMac && *viewer.joinedMac != macID) {
        detachViewer(macs_.at(*viewer.joinedMac), {}, "viewer_left");
    }
    if (mac.viewer && *mac.viewer != id) {
        detachViewer(mac, "replaced", {});
    }
    mac.viewer = id;
    viewer.joinedMac = macID;
    send(id, wire({{"type", std::string("joined")}, {"mac", macID}}));
    send(*mac.agent, wire({{"type", std::string("viewer-joined")}, {"device", viewer.identity}}));
    log("rendezvous: viewer " + shortID(viewer.identity) + " joined " + shortID(macID));
}

void RendezvousServer::pairRequest(ConnectionId id, Connection& viewer, const RendezvousMessage& message) {
    if (message.key != viewer.key) {
        refuse(viewer, {"key_mismatch", "pair with the key this connection signed in with"}, message.request);
        return;
    }
    const auto it = macs_.find(message.mac);
    if (it == macs_.end() || !it->second.agent) {
        refuse(viewer, {"mac_offline", "that Mac is not signed in"}, message.request);
        return;
    }
    Mac& mac = it->second;
    if (!pairingOpen(mac)) {
        refuse(viewer, {"pairing_closed", "that Mac is not accepting pairing requests"}, message.request);
        return;
    }
    if (mac.pending.count(message.request)) {
        refuse(viewer, {"duplicate_request", "a request with this id is already waiting"}, message.request);
        return;
    }
    if (mac.pending.size() >= limits_.maxPendingPairRequests) {
        refuse(viewer, {"too_many_requests", "too many pairing requests are waiting for that Mac"}, message.request);
        return;
    }
    mac.pending[message.request] = PendingPairRequest{id, viewer.identity};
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
    const PendingPairRequest pending = it->second;
    mac.pending.erase(it);
    Connection* viewer = find(pending.viewer);
    if (viewer) viewer->pairRequests.erase({macID, message.request});

    if (message.ok && mac.revoked.erase(pending.device)) {
        mac.revokedOrder.erase(std::find(mac.revokedOrder.begin(), mac.revokedOrder.end(), pending.device));
    }
    log("rendezvous: pairing " + std::string(message.ok ? "accepted" : "refused") + " by " + shortID(macID));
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
    if (mac.revoked.insert(device).second) {
        mac.revokedOrder.push_back(device);
        if (mac.revokedOrder.size() > limits_.maxRevokedDevices) {
            mac.revoked.erase(mac.revokedOrder.front());
            mac.revokedOrder.pop_front();
        }
    }
    if (mac.viewer) {
        const Connection* viewer = find(*mac.viewer);
        if (viewer && viewer->identity == device) detachViewer(mac, "revoked", {});
    }
    log("rendezvous: " + shortID(macID) + " revoked " + shortID(device));
}

void RendezvousServer::detachViewer(Mac& mac, const std::string& toViewer, const std::string& toAgent) {
    if (!mac.viewer) return;
    const ConnectionId viewerID = *mac.viewer;
    mac.viewer.reset();
    if (Connection* viewer = find(viewerID)) {
        viewer->joinedMac.reset();
        if (!toViewer.empty()) send(viewerID, byeMessage(toViewer));
    }
    if (!toAgent.empty() && mac.agent) send(*mac.agent, byeMessage(toAgent));
}

void RendezvousServer::forget(ConnectionId id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection connection = std::move(it->second);
    connections_.erase(it);
    connection.signInTimer.cancel();

    if (connection.role == RendezvousRole::viewer) {
        if (connection.joinedMac) {
            const auto macIt = macs_.find(*connection.joinedMac);
            if (macIt != macs_.end() && macIt->second.viewer == id) {
                macIt->second.viewer.reset();
                if (macIt->second.agent) send(*macIt->second.agent, byeMessage(std::string("viewer_left")));
            }
        }
        for (const auto& [macID, request] : connection.pairRequests) {
            const auto macIt = macs_.find(macID);
            if (macIt != macs_.end()) macIt->second.pending.erase(request);
        }
        return;
    }

    if (!connection.authed) return;
    const auto macIt = macs_.find(connection.identity);
    if (macIt == macs_.end() || macIt->second.agent != id) return;
    Mac& mac = macIt->second;
    mac.agent.reset();
    mac.pairingUntil.reset();
    detachViewer(mac, "mac_offline", {});
    for (const auto& [request, pending] : mac.pending) {
        if (Connection* viewer = find(pending.viewer)) {
            viewer->pairRequests.erase({connection.identity, request});
            refuse(*viewer, {"mac_offline", "that Mac went offline before answering"}, request);
        }
    }
    mac.pending.clear();
    if (mac.revoked.empty()) macs_.erase(macIt);
    log("rendezvous: agent signed out: " + shortID(connection.identity));
}

void RendezvousServer::drop(ConnectionId id, int code, const std::string& reason) {
    Connection* connection = find(id);
    if (!connection) return;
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
    connection.link->send(text);
}

void RendezvousServer::send(ConnectionId id, const std::string& text) {
    if (Connection* connection = find(id)) connection->link->send(text);
}

}  // namespace Kovra
