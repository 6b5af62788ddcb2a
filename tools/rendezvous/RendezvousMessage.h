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
        offer,         // sdp, session, sig, device when given (agent)
        answer,        // sdp, session, sig (viewer)
        ice,           // candidate, sdpMid, sdpMLineIndex; device when given (agent)
        bye,           // reason; device when given (agent)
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
    // The phone an agent's offer, ice or bye is about; absent from older agents.
    std::optional<std::string> addressee;
    bool ok = false;
    std::int64_t seconds = 0;

    // Frames longer than this many bytes are refused unread.
    static constexpr std::size_t maxFrameBytes = 256 * 1024;
    // Request ids are echoed in replies: short, and Base64url letters only.
    static constexpr std::size_t maxRequestBytes = 64;

    // Never throws and never logs: outside input gives either a message or the refusal to send.
    static std::variant<RendezvousMessage, RendezvousRefusal> decode(RendezvousRole role, std::string_view text,
                                                                      std::size_t maxBytes = maxFrameBytes);

    // The Mac IDs and device ids a decoded message names must be identifiers (43 Base64url
    // letters of 32 bytes); the refusal to send when one is not.
    std::optional<RendezvousRefusal> identifierRefusal() const;
};

// A Mac ID or device id: the Base64url text of 32 bytes, written canonically.
bool isRendezvousIdentifier(std::string_view text);

}  // namespace Kovra
