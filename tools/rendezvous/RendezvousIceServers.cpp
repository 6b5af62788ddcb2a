/*
 * Builds the ICE server list sent after sign-in and checks the shape of STUN and TURN URLs. json()
 * emits one entry holding all STUN URLs and one holding all TURN URLs. The TURN entry carries a
 * time-limited username and a password that turnPassword() derives from turnSecret. Both URL
 * checks rest on hasScheme().
 */
#include "tools/rendezvous/RendezvousIceServers.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace Kovra {

namespace {

// "scheme:" followed by a host that is not empty, nor another "//" form.
bool hasScheme(std::string_view url, std::string_view scheme) {
    // The URL must be longer than the scheme, so "stun:" alone is refused.
    if (!url.starts_with(scheme) || url.size() <= scheme.size()) return false;
    const std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("/") || rest.starts_with(":") || rest.starts_with("?")) return false;
    for (const char c : rest) {
        // Spaces, control characters and non-ASCII bytes anywhere after the scheme refuse the URL.
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return false;
    }
    return true;
}

}  // namespace

bool RendezvousIceServers::isStunUrl(std::string_view url) { return hasScheme(url, "stun:") || hasScheme(url, "stuns:"); }

bool RendezvousIceServers::isTurnUrl(std::string_view url) { return hasScheme(url, "turn:") || hasScheme(url, "turns:"); }

std::string RendezvousIceServers::turnPassword(std::string_view secret, std::string_view username) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest.data(), &length);
    // Base64 needs 4 characters for every 3 input bytes, rounded up. A 20-byte SHA-1 digest gives
    // 4 * 7 = 28 characters.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(),
                                        static_cast<int>(length));
    // EVP_EncodeBlock returns how many characters it wrote, not counting a NUL, so the string is
    // trimmed to that count.
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

nlohmann::json RendezvousIceServers::json(std::chrono::system_clock::time_point now, std::string_view id) const {
    nlohmann::json servers = nlohmann::json::array();
    if (!stunUrls.empty()) servers.push_back({{"urls", stunUrls}});
    if (!turnUrls.empty()) {
        // Expiry is in whole Unix seconds. With the default 24-hour lifetime, a now of 1000 s
        // gives 87400.
        const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + turnLifetime);
        const std::string username = std::to_string(expiry.count()) + ":" + std::string(id);
        // The username and password are computed on every call, so each sign-in gets its own TURN
        // credentials.
        servers.push_back({{"urls", turnUrls}, {"username", username}, {"credential", turnPassword(turnSecret, username)}});
    }
    return servers;
}

}  // namespace Kovra
