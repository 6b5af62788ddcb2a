#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Kovra {

// Which endpoint a connection came in on; each has its own table of accepted messages.
enum class RendezvousRole { agent, viewer };

// The server's answer to input it will not take: {"type":"error","error":code,"message":message}.
struct RendezvousRefusal {
    std::string code;
    std::string message;

    bool operator==(const RendezvousRefusal&) const = default;
};

// One text frame from an agent or a viewer, decoded against the table of its endpoint. Only
// the members of the message's own kind are filled in.
struct RendezvousMessage {
    enum class Kind {
        ping,          // the text "ping" (both)
        auth,          // key, sig (both)
        join,          // mac (viewer)
        offer,         // sdp, session, sig (agent)
        answer,        // sdp, session, sig (viewer)
        ice,           // candidate, sdpMid, sdpMLineIndex (both)
        bye,           // reason (both)
        pairRequest,   // mac, request, key, name, proof (viewer)
        pairingOpen,   // seconds (agent)
        pairingClose,  // (agent)
        pairResult,    // request, ok, and name + sig when ok (agent)
        revoke,        // device (agent)
    };

    Kind kind = Kind::ping;
    std::string key;
    std::string sig;
    std::string mac;
    std::string sdp;
    std::string session;
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::int32_t sdpMLineIndex = 0;
    std::optional<std::string> reason;
    std::string request;
    std::string name;
    std::string proof;
    std::string device;
    bool ok = false;
    std::int64_t seconds = 0;

    // Frames longer than this many bytes are refused unread.
    static constexpr std::size_t maxFrameBytes = 256 * 1024;

    // Never throws and never logs: outside input gives either a message or the refusal to send.
    static std::variant<RendezvousMessage, RendezvousRefusal> decode(RendezvousRole role, std::string_view text,
                                                                      std::size_t maxBytes = maxFrameBytes);
};

}  // namespace Kovra
