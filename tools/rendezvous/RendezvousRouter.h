#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// What the relay asks of the service it is part of when several server instances are one
// service. The instance where a computer's agent is signed in (its home) keeps that computer's
// live state; the router tells the others where the home is, carries phones' messages there,
// and keeps what must outlive an instance (revocations) in the shared store.
class RendezvousRouter {
public:
    using ConnectionId = std::uint64_t;
    using Revocations = std::vector<std::string>;

    virtual ~RendezvousRouter() = default;

    // An agent proved its key for `mac`: this instance becomes its home (an agent signed in
    // elsewhere for it is replaced there). `done` gets the devices revoked for the computer, or
    // nothing when the shared state cannot be reached now (the sign-in is then refused).
    virtual void claimMac(const std::string& mac, std::function<void(std::optional<Revocations>)> done) = 0;
    // The computer's agent here has gone.
    virtual void releaseMac(const std::string& mac) = 0;

    // Kept in the shared store, with expiry, for the other instances and for restarts.
    virtual void pairingWindow(const std::string& mac, std::optional<std::chrono::milliseconds> remaining) = 0;
    virtual void pendingRequest(const std::string& mac, const std::string& request, const std::string& device,
                                bool waiting) = 0;
    virtual void revocation(const std::string& mac, const std::string& device, bool revoked) = 0;

    // A phone signed in here sent `text` about a computer whose agent is not here: the router
    // hands it to the computer's home, or answers the phone itself with an error (carrying
    // `request`, for a pairing request). `locate`: look the home up again (join, pair-request)
    // rather than use the one the phone's last message went to.
    struct Forward {
        ConnectionId viewer = 0;
        std::string device;  // the phone's device id and key, as it signed in here
        std::string key;
        std::string mac;
        std::string text;
        bool locate = false;
        std::optional<std::string> request;
        bool quiet = false;  // the server's own message on the phone's behalf: no errors to the phone
    };
    virtual void forward(Forward message) = 0;
    // A phone here is gone: the instances it reached forget it.
    virtual void viewerClosed(ConnectionId viewer) = 0;
};

}  // namespace Kovra
