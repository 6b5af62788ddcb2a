#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/IceServer.h"

namespace Kovra {

// A message from the rendezvous server to the agent.
struct KovraAgentMessage {
    struct Challenge {
        std::string nonce;
        bool operator==(const Challenge&) const = default;
    };
    struct Authed {
        // The servers' ICE servers; nothing when the member is absent or malformed.
        std::optional<std::vector<IceServer>> iceServers;
        // The member was there but malformed (and is ignored).
        bool iceServersMalformed = false;
        bool operator==(const Authed&) const = default;
    };
    struct ViewerJoined {
        std::string device;
        bool operator==(const ViewerJoined&) const = default;
    };
    struct Answer {
        std::string sdp, sig, session;
        bool operator==(const Answer&) const = default;
    };
    struct Ice {
        std::string candidate;
        std::optional<std::string> mid;
        std::int32_t index = 0;
        bool operator==(const Ice&) const = default;
    };
    struct Bye {
        std::optional<std::string> reason;
        bool operator==(const Bye&) const = default;
    };
    struct PairRequest {
        std::string request, key, name, proof;
        bool operator==(const PairRequest&) const = default;
    };

    std::variant<Challenge, Authed, ViewerJoined, Answer, Ice, Bye, PairRequest> value;

    bool operator==(const KovraAgentMessage&) const = default;

    // Nothing for "pong", text that is not a JSON object, an unknown "type" or a message
    // that lacks a required member. Never throws.
    static std::optional<KovraAgentMessage> parse(std::string_view text);

    // The wire text of an outgoing message; "{}" when the object cannot be written (for
    // example a string that is not valid UTF-8) or is not an object.
    static std::string encode(const nlohmann::json& object);

    // "challenge", "authed", "viewerJoined", "answer", "ice", "bye" or "pairRequest".
    std::string_view caseName() const;
};

}  // namespace Kovra
