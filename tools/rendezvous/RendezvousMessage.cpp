/*
 * Turns one raw text frame into a RendezvousMessage or a refusal, without throwing. decode()
 * checks the size and treats the bare text "ping" as a special case. It then parses JSON without
 * exceptions and looks up "type" in a table of which endpoint may send it. Finally it reads that
 * kind's members through a Reader, which keeps only the first bad member and ignores later reads.
 * This lets decode() call every read unconditionally and check refusal() once at the end.
 * identifierRefusal() is a separate later pass over the members that must be identifiers.
 */
#include "tools/rendezvous/RendezvousMessage.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Kovra.h"

namespace Kovra {

namespace {

using Json = nlohmann::json;
using Result = std::variant<RendezvousMessage, RendezvousRefusal>;
using Kind = RendezvousMessage::Kind;

// Builds the refusal text. For example, type "join", member "mac" and wanted "a string" give:
// "join" needs "mac" as a string.
RendezvousRefusal badMember(std::string_view type, std::string_view member, std::string_view wanted) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "literal" + temporary.
    std::string text = "\"";
    text += type;
    text += "\" needs \"";
    text += member;
    text += "\" as ";
    text += wanted;
    return {"bad_message", std::move(text)};
}

// Reads the members of one message; the first bad member ends the reading.
class Reader {
public:
    // object_ is a reference, so the parsed JSON must outlive the Reader. In decode() both live on
    // the same stack frame.
    Reader(const Json& object, std::string_view type);

    // An absent or non-string member is refused. An empty string is accepted.
    void string(const char* member, std::string& out);
    // 1 to maxRequestBytes letters of the Base64url alphabet.
    void requestID(const char* member, std::string& out);
    // Absent and null both mean "none".
    void optionalString(const char* member, std::optional<std::string>& out);
    // Only JSON true or false is accepted. The numbers 0 and 1 are refused.
    void boolean(const char* member, bool& out);
    // A whole number within [low, high]; absent or null leaves `out` as it is when allowed.
    void integer(const char* member, std::int64_t low, std::int64_t high, bool required, std::int64_t& out);

    // Empty until a read fails; after that it holds the first failure only.
    const std::optional<RendezvousRefusal>& refusal() const;

private:
    // Phrases the range for refusals. An upper bound of the int64 maximum reads as "at least low".
    static std::string wantedRange(std::int64_t low, std::int64_t high);

    const Json& object_;
    std::string_view type_;
    std::optional<RendezvousRefusal> refusal_;
};

Reader::Reader(const Json& object, std::string_view type) : object_(object), type_(type) {}

void Reader::string(const char* member, std::string& out) {
    // Once any read has failed, later reads leave their outputs untouched.
    if (refusal_) return;
    const auto it = object_.find(member);
    if (it == object_.end() || !it->is_string()) {
        refusal_ = badMember(type_, member, "a string");
        return;
    }
    out = it->get_ref<const std::string&>();
}

void Reader::requestID(const char* member, std::string& out) {
    // The member is read as a plain string first. A missing or non-string member therefore gets
    // the string refusal, not the id refusal.
    string(member, out);
    if (refusal_) return;
    // The id must be 1 to maxRequestBytes (64) characters from A-Z, a-z, 0-9, '-' and '_'. An id
    // such as "ab+c" fails on '+'.
    const bool fits = !out.empty() && out.size() <= RendezvousMessage::maxRequestBytes &&
                      std::all_of(out.begin(), out.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_';
                      });
    if (!fits) {
        refusal_ = badMember(type_, member, "1 to " + std::to_string(RendezvousMessage::maxRequestBytes) +
                                                " letters A-Z, a-z, 0-9, - or _");
        // The refused id is cleared, so no text outside the allowed alphabet stays in the output.
        out.clear();
    }
}

void Reader::optionalString(const char* member, std::optional<std::string>& out) {
    if (refusal_) return;
    const auto it = object_.find(member);
    // Absent and null leave `out` as the caller set it rather than resetting it.
    if (it == object_.end() || it->is_null()) return;
    if (!it->is_string()) {
        refusal_ = badMember(type_, member, "a string or null");
        return;
    }
    out = it->get_ref<const std::string&>();
}

void Reader::boolean(const char* member, bool& out) {
    if (refusal_) return;
    const auto it = object_.find(member);
    if (it == object_.end() || !it->is_boolean()) {
        refusal_ = badMember(type_, member, "true or false");
        return;
    }
    out = it->get<bool>();
}

void Reader::integer(const char* member, std::int64_t low, std::int64_t high, bool required, std::int64_t& out) {
    if (refusal_) return;
    const auto it = object_.find(member);
    // An optional member that is left out keeps the caller's default. For example, sdpMLineIndex
    // stays 0.
    if (it == object_.end() || it->is_null()) {
        if (required) refusal_ = badMember(type_, member, wantedRange(low, high));
        return;
    }
    std::optional<std::int64_t> value;
    // Floats such as 1.0 or 1.5 are neither integer kind. They leave value empty and are refused
    // below.
    if (it->is_number_unsigned()) {
        // Beyond the signed range only matters as "very large".
        const auto raw = it->get<std::uint64_t>();
        // For example, 2^64-1 becomes 9223372036854775807. It still fails any smaller upper bound
        // and passes an "at least" range.
        value = static_cast<std::int64_t>(
            std::min<std::uint64_t>(raw, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    }
    if (!value || *value < low || *value > high) {
        refusal_ = badMember(type_, member, wantedRange(low, high));
        return;
    }
    out = *value;
}

const std::optional<RendezvousRefusal>& Reader::refusal() const {
    return refusal_;
}

std::string Reader::wantedRange(std::int64_t low, std::int64_t high) {
    if (high == std::numeric_limits<std::int64_t>::max()) {
        return "a whole number of at least " + std::to_string(low);
    }
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// One accepted message type: its name on the wire, its Kind, and which endpoints may send it.
struct Entry {
    std::string_view type;
    Kind kind;
    bool fromAgent;
    bool fromViewer;
};

// decode() searches this table linearly. ping is absent because it arrives as bare text, so a JSON
// object with type "ping" is refused as unknown.
constexpr Entry table[] = {
    {"auth", Kind::auth, true, true},
    {"join", Kind::join, false, true},
    {"offer", Kind::offer, true, false},
    {"answer", Kind::answer, false, true},
    {"ice", Kind::ice, true, true},
    {"bye", Kind::bye, true, true},
    {"pair-request", Kind::pairRequest, false, true},
    {"pairing-open", Kind::pairingOpen, true, false},
    {"pairing-close", Kind::pairingClose, true, false},
    {"pair-result", Kind::pairResult, true, false},
    {"revoke", Kind::revoke, true, false},
};

}  // namespace

Result RendezvousMessage::decode(RendezvousRole role, std::string_view text, std::size_t maxBytes) {
    // The size check runs before any parsing, so an oversized frame is refused without being read.
    if (text.size() > maxBytes) {
        return RendezvousRefusal{"too_big", "frames are limited to " + std::to_string(maxBytes) + " bytes"};
    }
    // The bare text "ping" becomes a default-constructed message, whose kind is ping.
    if (text == "ping") return RendezvousMessage{};

    // The final false turns exceptions off: invalid JSON gives a discarded value instead of
    // throwing.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return RendezvousRefusal{"bad_json", "a message is a JSON object with a string \"type\""};
    }
    const auto typeIt = json.find("type");
    if (typeIt == json.end() || !typeIt->is_string()) {
        return RendezvousRefusal{"bad_json", "a message is a JSON object with a string \"type\""};
    }
    const std::string& type = typeIt->get_ref<const std::string&>();

    const Entry* entry = nullptr;
    for (const Entry& candidate : table) {
        if (candidate.type == type) {
            entry = &candidate;
            break;
        }
    }
    // An unknown type and a type meant for the other endpoint get the same refusal. For example,
    // "offer" from a viewer is refused here.
    const bool allowed = entry && (role == RendezvousRole::agent ? entry->fromAgent : entry->fromViewer);
    if (!allowed) {
        // The type itself is outside text: keep it out of the reply.
        return RendezvousRefusal{"unknown_type", role == RendezvousRole::agent
                                                     ? "this type is not accepted on the agent endpoint"
                                                     : "this type is not accepted on the viewer endpoint"};
    }

    RendezvousMessage message;
    message.kind = entry->kind;
    // The Reader keeps `type`, which refers into `json`; both live until decode() returns.
    Reader read(json, type);
    switch (entry->kind) {
        case Kind::auth:
            read.string("key", message.key);
            read.string("sig", message.sig);
            break;
        case Kind::join:
            read.string("mac", message.mac);
            break;
        case Kind::offer:
        case Kind::answer:
            read.string("sdp", message.sdp);
            read.string("session", message.session);
            read.string("sig", message.sig);
            // Only the agent endpoint reads "device". A "device" member from a viewer is ignored.
            if (role == RendezvousRole::agent) read.optionalString("device", message.addressee);
            break;
        case Kind::ice: {
            read.string("candidate", message.candidate);
            read.optionalString("sdpMid", message.sdpMid);
            std::int64_t index = 0;
            read.integer("sdpMLineIndex", 0, 65535, false, index);
            // The 0..65535 range check above guarantees the value fits in 32 bits.
            message.sdpMLineIndex = static_cast<std::int32_t>(index);
            if (role == RendezvousRole::agent) read.optionalString("device", message.addressee);
            break;
        }
        case Kind::bye:
            read.optionalString("reason", message.reason);
            if (role == RendezvousRole::agent) read.optionalString("device", message.addressee);
            break;
        case Kind::pairRequest:
            read.string("mac", message.mac);
            read.requestID("request", message.request);
            read.string("key", message.key);
            read.string("name", message.name);
            read.string("proof", message.proof);
            break;
        case Kind::pairingOpen:
            // Required and at least 1, with no upper bound here. The server later caps the value
            // with maxPairingSeconds.
            read.integer("seconds", 1, std::numeric_limits<std::int64_t>::max(), true, message.seconds);
            break;
        case Kind::pairingClose:
            break;
        case Kind::pairResult:
            read.requestID("request", message.request);
            read.boolean("ok", message.ok);
            // "name" and "sig" are read only for an accepted result. A refused result needs just
            // "request" and "ok".
            if (message.ok) {
                read.string("name", message.name);
                read.string("sig", message.sig);
            }
            break;
        case Kind::revoke:
            read.string("device", message.device);
            break;
        case Kind::ping:
            break;
    }
    // Any failed read discards the partly filled message and returns the first refusal.
    if (read.refusal()) return *read.refusal();
    return message;
}

// Kept apart from decode(), which accepts any string in these members. The server runs this check
// only on messages from signed-in connections.
std::optional<RendezvousRefusal> RendezvousMessage::identifierRefusal() const {
    const auto check = [](const char* type, const char* member, const std::string& value,
                          const char* what) -> std::optional<RendezvousRefusal> {
        if (isRendezvousIdentifier(value)) return std::nullopt;
        return badMember(type, member, what);
    };
    switch (kind) {
        case Kind::join:
            return check("join", "mac", mac, "a Mac ID");
        case Kind::pairRequest:
            return check("pair-request", "mac", mac, "a Mac ID");
        case Kind::revoke:
            return check("revoke", "device", device, "a device id");
        case Kind::offer:
        case Kind::ice:
        case Kind::bye:
            // An agent's offer, ice or bye without "device" is valid. Only a device that is
            // present must be an identifier.
            if (!addressee) return std::nullopt;
            return check(kind == Kind::offer ? "offer" : kind == Kind::ice ? "ice" : "bye", "device", *addressee,
                         "a device id");
        default:
            return std::nullopt;
    }
}

bool isRendezvousIdentifier(std::string_view text) {
    // 43 is the unpadded Base64url length of 32 bytes: 32 * 4 / 3 rounded up.
    if (text.size() != 43) return false;
    const auto bytes = dataFromBase64URL(text);
    // Re-encoding must reproduce the text exactly, so a text whose decoding encodes back
    // differently is refused.
    return bytes && bytes->size() == 32 && base64URL(*bytes) == text;
}

}  // namespace Kovra
