#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kovra {

// The ICE servers the rendezvous server hands to both sides after sign-in, in the browser's
// RTCIceServer form. TURN credentials follow the shared-secret REST scheme TURN servers
// implement: username "<unix expiry>:<id>", password base64(HMAC-SHA1(secret, username)).
struct RendezvousIceServers {
    std::vector<std::string> stunUrls;  // "stun:host:port"
    std::vector<std::string> turnUrls;  // "turn:host:port?transport=udp|tcp"
    std::string turnSecret;             // required when turnUrls is not empty
    std::chrono::seconds turnLifetime{std::chrono::hours(24)};

    bool empty() const { return stunUrls.empty() && turnUrls.empty(); }

    // The "iceServers" array for a connection signed in as `id` at `now`; TURN usernames expire
    // `turnLifetime` later.
    nlohmann::json json(std::chrono::system_clock::time_point now, std::string_view id) const;

    // Standard Base64 of HMAC-SHA1(secret, username).
    static std::string turnPassword(std::string_view secret, std::string_view username);

    // Whether `url` is a STUN ("stun:", "stuns:") or TURN ("turn:", "turns:") URL with a host.
    static bool isStunUrl(std::string_view url);
    static bool isTurnUrl(std::string_view url);
};

}  // namespace Kovra
