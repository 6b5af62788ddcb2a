#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Decoding rules shared by the two readers of server messages (KovraAgentMessage and
// SignalMessage), so that both accept and drop exactly the same texts.
namespace Kovra::ServerMessageFields {

// A received text that is a JSON object with a string "type".
struct Envelope {
    nlohmann::json object;
    std::string type;
};

// Nothing for the keep-alive "pong", for text that is not a JSON object, and for an object
// without a string "type". Never throws.
std::optional<Envelope> open(std::string_view text);

// Nothing when the member is absent or not a string; the message is then dropped.
std::optional<std::string> requiredString(const nlohmann::json& object, const char* key);

// An optional member that is not a string counts as absent.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);

// A JSON number with any fraction dropped, clamped to the 32-bit range (NaN gives 0);
// 0 when the member is absent or not a number.
std::int32_t int32Member(const nlohmann::json& object, const char* key);

// "ice": "candidate" required, "sdpMid" optional, "sdpMLineIndex" as int32Member.
template <typename Ice>
std::optional<Ice> ice(const nlohmann::json& object) {
    auto candidate = requiredString(object, "candidate");
    if (!candidate) return std::nullopt;
    return Ice{std::move(*candidate), optionalString(object, "sdpMid"), int32Member(object, "sdpMLineIndex")};
}

// "bye": "reason" optional.
template <typename Bye>
Bye bye(const nlohmann::json& object) {
    return Bye{optionalString(object, "reason")};
}

}  // namespace Kovra::ServerMessageFields
