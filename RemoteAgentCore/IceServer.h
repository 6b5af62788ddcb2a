#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kovra {

// One entry of the "iceServers" the rendezvous server hands out, in the browser's RTCIceServer
// form: STUN or TURN URLs ("stun:host:port", "turn:host:port?transport=tcp") and, for TURN,
// the credentials.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    bool operator==(const IceServer&) const = default;

    // An array of objects with "urls" (a string or an array of strings) and optional string
    // "username" and "credential"; other members are ignored. Nothing when the value or any
    // entry has another shape. Never throws.
    static std::optional<std::vector<IceServer>> parseList(const nlohmann::json& value);
};

}  // namespace Kovra
