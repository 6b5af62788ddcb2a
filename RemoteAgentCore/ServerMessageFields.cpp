/*
 * Field readers shared by the server-message parsers. open turns raw text into an envelope
 * carrying the parsed object and its string type; the member readers then pull typed fields from
 * that object, giving nothing or a default instead of throwing when a member is missing or of the
 * wrong type.
 */
#include "RemoteAgentCore/ServerMessageFields.h"

#include <cmath>
#include <limits>

namespace Kovra::ServerMessageFields {

namespace {

constexpr std::int32_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::optional<Envelope> open(std::string_view text) {
    // Checked before parsing because the keep-alive reply is not a JSON object.
    if (text == "pong") return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    auto type = requiredString(object, "type");
    if (!type) return std::nullopt;
    return Envelope{std::move(object), std::move(*type)};
}

std::optional<std::string> requiredString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    // Same test as requiredString; only the caller's reaction to nothing differs.
    return requiredString(object, key);
}

std::int32_t int32Member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // Unsigned values are never negative, so only the upper clamp applies; 3000000000 gives
        // 2147483647.
        return value > static_cast<std::uint64_t>(int32Max) ? int32Max : static_cast<std::int32_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value > int32Max) return int32Max;
        if (value < int32Min) return int32Min;
        return static_cast<std::int32_t>(value);
    }
    // Converting a double outside the target range is undefined, so clamp first.
    const double value = it->get<double>();
    if (std::isnan(value)) return 0;
    // double holds both limits exactly, so 2147483647.5 clamps to the maximum and -3.7 reaches the
    // cast and truncates to -3.
    if (value >= static_cast<double>(int32Max)) return int32Max;
    if (value <= static_cast<double>(int32Min)) return int32Min;
    return static_cast<std::int32_t>(value);  // truncates toward zero
}

}  // namespace Kovra::ServerMessageFields
