#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tools/rendezvous/RedisConnection.h"
#include "tools/rendezvous/RendezvousRouter.h"

namespace Kovra {

class RendezvousServer;

// Several kovra-rendezvous instances as one service through Redis (--redis). Each instance has
// a random id and a channel "kovra:instance:<id>". A computer's home is the instance its agent
// signed in on ("kovra:home:<Mac ID>" = instance id, renewed every 10 s, gone 30 s after a
// crash). A phone's messages about a computer homed elsewhere are published to that home, which
// handles them for a stand-in connection of the phone; what the home sends the phone comes back
// the same way. Revocations ("kovra:revoked:<Mac ID>") and pairing windows
// ("kovra:pairing:<Mac ID>") are kept in Redis. While Redis is away, computers homed here keep
// working; sign-ins and messages that need Redis get `unavailable`.
class RendezvousCluster final : public RendezvousRouter {
public:
    struct Options {
        std::chrono::seconds homeTtl{30};
        std::chrono::seconds refreshInterval{10};
        std::size_t maxRevokedPerMac = 1024;
        // Revocations over all computers, oldest forgotten first.
        std::size_t revocationBudget = 1'000'000;
        std::chrono::milliseconds firstRetry{100};
        std::chrono::milliseconds maxRetry{5000};
    };

    RendezvousCluster(boost::asio::io_context& io, RendezvousServer& server, const RedisAddress& redis, Options options);
    ~RendezvousCluster() override;
    RendezvousCluster(const RendezvousCluster&) = delete;
    RendezvousCluster& operator=(const RendezvousCluster&) = delete;

    void start();
    bool ready() const { return commands_.ready() && subscriber_.ready(); }
    const std::string& instance() const { return instance_; }

    void claimMac(const std::string& mac, std::function<void(std::optional<Revocations>)> done) override;
    void releaseMac(const std::string& mac) override;
    void pairingWindow(const std::string& mac, std::optional<std::chrono::milliseconds> remaining) override;
    void pendingRequest(const std::string& mac, const std::string& request, const std::string& device,
                        bool waiting) override;
    void revocation(const std::string& mac, const std::string& device, bool revoked) override;
    void forward(Forward message) override;
    void viewerClosed(ConnectionId viewer) override;

private:
    class RemoteViewerLink;

    // A phone of this instance: its messages in order, the homes it reached.
    struct LocalViewer {
        std::deque<Forward> queue;
        bool busy = false;
        std::map<std::string, std::string> homes;  // Mac ID → instance
    };

    void publish(const std::string& instance, const nlohmann::json& message,
                 std::function<void(const RedisReply*)> done = {});
    void receive(std::string_view payload);
    void pump(ConnectionId viewer);
    void deliverTo(ConnectionId viewer, const std::string& home, Forward message);
    void refuse(const Forward& message, const char* code, const char* text);
    void refresh();
    void renewHomes();
    void standInClosed(const std::string& instance, ConnectionId viewer);

    RendezvousServer& server_;
    const Options options_;
    const std::string instance_;
    RedisConnection commands_;
    RedisConnection subscriber_;
    boost::asio::steady_timer refreshTimer_;
    std::shared_ptr<bool> alive_;
    std::map<ConnectionId, LocalViewer> viewers_;
    // Stand-ins here for phones of other instances: (instance, its connection) ↔ ours.
    std::map<std::pair<std::string, ConnectionId>, ConnectionId> standIns_;
    std::map<ConnectionId, std::pair<std::string, ConnectionId>> standInOwners_;
};

}  // namespace Kovra
