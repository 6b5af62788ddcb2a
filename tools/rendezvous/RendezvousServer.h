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

#include "platform/MainQueue.h"
#include "tools/rendezvous/RendezvousConnection.h"
#include "tools/rendezvous/RendezvousIceServers.h"
#include "tools/rendezvous/RendezvousMessage.h"

namespace Kovra {

// The relay between signed-in agents (one per Mac ID) and signed-in viewers (phones). It knows
// nothing about sockets: a transport opens connections here, hands over every frame and reports
// closes; the server answers through RendezvousConnection. Runs on the main queue, which is
// also its only clock (sign-in time-out, rate limit, pairing windows, TURN credential expiry).
// All state is in memory.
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
    };

    // WebSocket close codes the server uses.
    static constexpr int closePolicy = 1008;    // failed sign-in, sign-in time-out, rate limit, bad Mac ID
    static constexpr int closeGoingAway = 1001; // server shutting down
    static constexpr int closeReplaced = 4000;  // a newer agent signed in for the same Mac ID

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

private:
    struct Connection {
        RendezvousRole role = RendezvousRole::agent;
        std::shared_ptr<RendezvousConnection> link;
        std::string nonce;
        std::optional<std::string> urlMac;  // agents: the Mac ID of the URL
        bool authed = false;
        std::string key;       // the key the connection signed in with
        std::string identity;  // agents: the Mac ID; viewers: the device id
        std::optional<std::string> joinedMac;  // viewers only
        std::set<std::pair<std::string, std::string>> pairRequests;  // viewers: (Mac ID, request id) waiting
        TaskHandle signInTimer;
        double tokens = 0;
        MainQueue::MonoTime lastRefill{};
    };

    struct PendingPairRequest {
        ConnectionId viewer = 0;
        std::string device;
    };

    // Everything kept per Mac ID. The revoked list outlives the agent's connections.
    struct Mac {
        std::optional<ConnectionId> agent;
        std::optional<ConnectionId> viewer;
        std::optional<MainQueue::MonoTime> pairingUntil;
        std::map<std::string, PendingPairRequest> pending;  // by request id
        std::set<std::string> revoked;
        std::deque<std::string> revokedOrder;
    };

    ConnectionId open(RendezvousRole role, std::shared_ptr<RendezvousConnection> link, std::optional<std::string> mac);
    bool takeToken(Connection& connection);
    void handle(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void handleAuth(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void handleAgent(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void handleViewer(ConnectionId id, Connection& connection, const RendezvousMessage& message);
    void join(ConnectionId id, Connection& viewer, const std::string& macID);
    void pairRequest(ConnectionId id, Connection& viewer, const RendezvousMessage& message);
    void pairResult(Connection& agent, const RendezvousMessage& message);
    void revoke(Connection& agent, const std::string& device);

    // Ends the relay between a Mac and its viewer; `toViewer`/`toAgent` are the bye reasons
    // sent to each side (empty: that side is not told).
    void detachViewer(Mac& mac, const std::string& toViewer, const std::string& toAgent);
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
};

}  // namespace Kovra
