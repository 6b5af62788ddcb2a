#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/MainQueue.h"
#include "tools/rendezvous/RendezvousConnection.h"
#include "tools/rendezvous/RendezvousIceServers.h"
#include "tools/rendezvous/RendezvousMessage.h"
#include "tools/rendezvous/RendezvousRouter.h"

namespace Kovra {

// The relay between signed-in agents (one per Mac ID) and signed-in viewers (phones). It knows
// nothing about sockets: a transport opens connections here, hands over every frame and reports
// closes; the server answers through RendezvousConnection. Runs on the main queue, which is
// also its only clock (sign-in time-out, rate limit, pairing windows, TURN credential expiry).
// All state is in memory.
//
// A phone that joins a computer waits until the agent sends it an offer ("admits" it); only an
// admitted phone's answer, ice and bye reach the agent, and only an offer to a newer phone
// replaces the admitted one. So a stranger who knows a Mac ID can ask, but never disturb.
class RendezvousServer {
public:
    using ConnectionId = std::uint64_t;

    struct Limits {
        std::size_t maxFrameBytes = RendezvousMessage::maxFrameBytes;
        std::chrono::nanoseconds signInTimeout = std::chrono::seconds(10);
        double messagesPerSecond = 50;  // token bucket: refill rate
        double burst = 200;             // token bucket: size
        std::int64_t maxPairingSeconds = 600;
        std::size_t maxPendingPairRequests = 32;  // per Mac
        std::size_t maxRevokedDevices = 1024;     // per Mac, oldest forgotten first

        // Admission and joins.
        std::size_t maxWaitingViewers = 8;  // per Mac: joined phones the agent has not offered to yet
        double viewerJoinsPerSecond = 1.0 / 6;  // per phone connection: 10 a minute...
        double viewerJoinBurst = 10;            // ...after a burst of 10
        double macJoinsPerSecond = 1.0 / 3;     // per Mac, phones it never offered to: 20 a minute...
        double macJoinBurst = 20;               // ...after a burst of 20
        std::chrono::nanoseconds notPairedBlock = std::chrono::minutes(1);  // joins refused after not_paired
        std::size_t maxNotPairedDevices = 256;  // per Mac, the blocks nearest their end forgotten first
        std::size_t maxKnownDevices = 64;       // per Mac: phones offered to, exempt from the Mac's join limit
        // Revocations of Macs that are not signed in, oldest forgotten first beyond this.
        std::size_t offlineRevocationBytes = 32 * 1024 * 1024;
    };
    // What one kept revocation is counted as: its map nodes and the two identifiers.
    static constexpr std::size_t revocationCost = 384;

    // WebSocket close codes the server uses.
    static constexpr int closePolicy = 1008;    // failed sign-in, sign-in time-out, rate limit, bad Mac ID
    static constexpr int closeGoingAway = 1001; // server shutting down
    static constexpr int closeReplaced = 4000;  // a newer agent signed in for the same Mac ID
    static constexpr int closeTryAgainLater = 1013;  // the shared state is out of reach for now

    explicit RendezvousServer(MainQueue& queue);
    // `iceServers` go to both sides in "authed" (left out when empty).
    RendezvousServer(MainQueue& queue, Limits limits, RendezvousIceServers iceServers = {});
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // A new agent WebSocket; `mac` is the value of the "mac" query item, if there was one.
    // The challenge goes out at once.
    ConnectionId openAgent(std::shared_ptr<RendezvousConnection> connection, std::optional<std::string> mac);

    // A new viewer WebSocket; the challenge goes out at once.
    ConnectionId openViewer(std::shared_ptr<RendezvousConnection> connection);

    // Frames as the transport received them. Frames for connections the server has closed or
    // never opened are ignored.
    void receiveText(ConnectionId id, std::string_view text);
    void receiveBinary(ConnectionId id, std::size_t size);

    // The transport saw the connection end (by either side). Safe to call more than once.
    void connectionClosed(ConnectionId id);

    // Closes every connection (server shutdown).
    void closeAll(int code, const std::string& reason);

    std::size_t connectionCount() const { return connections_.size(); }
    const Limits& limits() const { return limits_; }
    // Revocations kept for Macs that are not signed in, counted at revocationCost each.
    std::size_t offlineRevocationBytes() const { return offlineRevocations_.size() * revocationCost; }
    std::size_t macCount() const { return macs_.size(); }

    // With a router this instance is one of several sharing their state (RendezvousCluster):
    // sign-ins claim the computer through it, and phones' messages about computers signed in
    // elsewhere go through it. Set before the first connection; it must outlive the server's
    // use of it.
    void setRouter(RendezvousRouter* router) { router_ = router; }

    // For the router. A phone of another instance, signed in there: stands in for it here.
    ConnectionId openStandIn(std::shared_ptr<RendezvousConnection> link, const std::string& device,
                             const std::string& key);
    // A text the phone sent there (no rate limit here: its own instance applies it).
    void receiveForwarded(ConnectionId standIn, std::string_view text);
    // Sends a text to a connection of this instance (ignored when it has gone).
    void deliver(ConnectionId id, const std::string& text);
    void sendError(ConnectionId id, const RendezvousRefusal& refusal, std::optional<std::string> request);
    // A newer agent for the computer signed in on another instance.
    void replacedElsewhere(const std::string& mac);
    // The phone's route to that computer's home is gone.
    void forgetHome(ConnectionId viewer, const std::string& mac);
    // A pairing window the computer had open at its previous home.
    void restorePairingWindow(const std::string& mac, std::chrono::milliseconds remaining);
    // The computers whose agent is signed in here.
    std::vector<std::string> homedMacs() const;

private:
    struct TokenBucket {
        double tokens = -1;  // below zero: never used, full
        MainQueue::MonoTime lastRefill{};

        bool take(MainQueue::MonoTime now, double perSecond, double burst);
    };

    struct Connection {
        RendezvousRole role = RendezvousRole::agent;
        std::shared_ptr<RendezvousConnection> link;
        std::string nonce;
        std::optional<std::string> urlMac;  // agents: the Mac ID of the URL
        bool authed = false;
        std::string key;       // the key the connection signed in with
        std::string identity;  // agents: the Mac ID; viewers: the device id
        std::optional<std::string> joinedMac;  // viewers only: waiting or admitted there
        std::set<std::pair<std::string, std::string>> pairRequests;  // viewers: (Mac ID, request id) waiting
        std::optional<std::string> remoteMac;  // viewers: joined to a computer homed elsewhere
        bool standIn = false;                  // a phone of another instance
        bool claiming = false;                 // agents: signed in, waiting for the router
        TaskHandle signInTimer;
        TokenBucket messages;
        TokenBucket joins;  // viewers
    };

    struct PendingPairRequest {
        ConnectionId viewer = 0;
        std::string device;
    };

    // Everything kept per Mac ID. Only the revocations outlive the agent's connection.
    struct Mac {
        std::optional<ConnectionId> agent;
        std::optional<ConnectionId> admitted;  // the phone the agent last offered to
        std::vector<ConnectionId> waiting;     // joined, not offered to yet; oldest first
        std::optional<MainQueue::MonoTime> pairingUntil;
        std::map<std::string, PendingPairRequest> pending;  // by request id
        std::map<std::string, std::uint64_t> revoked;       // device id -> revocation number
        std::map<std::uint64_t, std::string> revokedOrder;  // revocation number -> device id
        std::map<std::string, MainQueue::MonoTime> notPaired;  // device id -> joins refused until
        std::set<std::string> known;            // devices the agent offered to since it signed in
        std::deque<std::string> knownOrder;
        TokenBucket joins;
    };

    ConnectionId open(RendezvousRole role, std::shared_ptr<RendezvousConnection> link, std::optional<std::string> mac);
    bool takeToken(Connection& connection);
    void handle(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void handleAuth(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void finishAgentSignIn(ConnectionId id, Connection& connection, const RendezvousRouter::Revocations* revoked);
    // Hands a phone's message about a computer not signed in here to the router; false when
    // there is none (or the phone is itself a stand-in) and the message is handled here.
    bool forwarded(ConnectionId id, const Connection& viewer, const std::string& mac, std::string_view text,
                   bool locate, std::optional<std::string> request = std::nullopt, bool quiet = false);
    // The phone's join at another home ends (it joined elsewhere).
    void leaveRemote(ConnectionId id, Connection& viewer);
    void handleAgent(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void handleViewer(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void join(ConnectionId id, Connection& viewer, const std::string& macID);
    void relayFromAgent(Mac& mac, Connection& agent, const RendezvousMessage& message);
    void relayFromViewer(ConnectionId id, Connection& viewer, const RendezvousMessage& message);
    // The phone an agent's offer, ice or bye goes to: the one it names, or for older agents
    // that name none, the one they meant.
    std::optional<ConnectionId> addressee(const Mac& mac, const RendezvousMessage& message) const;
    std::optional<ConnectionId> newestWaiting(const Mac& mac, const std::optional<std::string>& device) const;
    void admit(Mac& mac, ConnectionId viewer);
    bool joinRefused(Connection& viewer, Mac& mac, bool alreadyJoined);
    void pairRequest(ConnectionId id, Connection& viewer, const RendezvousMessage& message);
    void pairResult(Connection& agent, const RendezvousMessage& message);
    void revoke(Connection& agent, const std::string& device);

    // Ends a phone's join of `mac`, waiting or admitted; `toViewer` is the bye reason it gets
    // (empty: not told). The agent hears `viewer_left` only of its admitted phone, and only
    // when `tellAgent`.
    void detachViewer(Mac& mac, ConnectionId viewer, const std::string& toViewer, bool tellAgent);
    void detachAll(Mac& mac, const std::string& toViewer);
    Mac* findMac(const std::string& macID);
    // Revocations: kept per Mac; those of Macs without an agent also in one budget.
    void addRevocation(Mac& mac, const std::string& device);
    void removeRevocation(Mac& mac, const std::string& device);
    void macSignedIn(const std::string& macID, Mac& mac);
    void macSignedOut(const std::string& macID, Mac& mac);
    void trimOfflineRevocations();
    // Forgets a connection and everything bound to it, telling the peers that need to know.
    void forget(ConnectionId id);
    // Forgets the connection, then closes it.
    void drop(ConnectionId id, int code, const std::string& reason);
    void refuse(Connection& connection, const RendezvousRefusal& refusal,
                std::optional<std::string> request = std::nullopt);
    void send(ConnectionId id, const std::string& text);
    std::string authedMessage(const Connection& connection) const;
    Connection* find(ConnectionId id);
    bool pairingOpen(const Mac& mac) const;

    MainQueue& queue_;
    Limits limits_;
    RendezvousIceServers iceServers_;
    ConnectionId nextId_ = 1;
    std::map<ConnectionId, Connection> connections_;
    std::map<std::string, Mac> macs_;
    std::uint64_t nextRevocation_ = 1;
    std::map<std::uint64_t, std::string> offlineRevocations_;  // revocation number -> Mac ID, oldest first
    RendezvousRouter* router_ = nullptr;
    // The text being handled, as received: what the router forwards.
    std::string_view currentText_;
};

}  // namespace Kovra
