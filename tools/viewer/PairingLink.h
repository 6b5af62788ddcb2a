#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace Kovra {

// The pairing QR link "kovra://pair?v=1&k=…&s=…&n=…&h=…" as the phone reads it: items in any
// order, unknown items ignored, values percent-decoded.
struct PairingLink {
    std::string macKey;  // k
    std::string macID;   // identifier of k
    Bytes secret;        // s, 32 bytes
    std::string name;    // n
    std::string host;    // h

    // Nothing unless the scheme is "kovra", the host "pair", v is "1", k a public key, s 32
    // bytes of Base64url and h present.
    static std::optional<PairingLink> parse(std::string_view url);
};

// "%XX" sequences decoded; nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// The viewer endpoint: the override's scheme, host and port when given (its path is not used),
// otherwise wss:// on the link's host; the path is always "/v2/viewer". Nothing for an
// override that is not a ws:// or wss:// URL.
std::optional<std::string> viewerEndpoint(const std::optional<std::string>& serverOverride, const std::string& host);

}  // namespace Kovra
