/*
 * Decodes received signaling texts into the SignalMessage variant and builds the agent's outgoing
 * signaling texts. parse leaves the envelope and member rules to ServerMessageFields and picks a
 * case by the type string; the builders hand a JSON object to KovraAgentMessage::encode, which
 * produces the text.
 */
#include "RemoteAgentCore/SignalMessage.h"

#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/ServerMessageFields.h"

namespace Kovra {

namespace Fields = ServerMessageFields;

std::optional<SignalMessage> SignalMessage::parse(std::string_view text) {
    auto envelope = Fields::open(text);
    if (!envelope) return std::nullopt;
    const nlohmann::json& o = envelope->object;
    const std::string& type = envelope->type;

    // This case reads no members, so any extra members are ignored.
    if (type == "viewer-joined") return SignalMessage{ViewerJoined{}};
    if (type == "answer") {
        auto sdp = Fields::requiredString(o, "sdp");
        if (!sdp) return std::nullopt;
        return SignalMessage{Answer{std::move(*sdp)}};
    }
    if (type == "ice") {
        auto ice = Fields::ice<Ice>(o);
        if (!ice) return std::nullopt;
        return SignalMessage{std::move(*ice)};
    }
    if (type == "bye") return SignalMessage{Fields::bye<Bye>(o)};
    // An unknown type is dropped the same way as a malformed message.
    return std::nullopt;
}

std::string SignalMessage::offer(std::string_view sdp) {
    return KovraAgentMessage::encode({{"type", "offer"}, {"sdp", sdp}});
}

std::string SignalMessage::iceCandidate(std::string_view candidate, std::optional<std::string_view> sdpMid,
                                        std::int32_t sdpMLineIndex) {
    // An explicit JSON null keeps the sdpMid member present in the text even when there is no mid.
    nlohmann::json mid = sdpMid ? nlohmann::json(*sdpMid) : nlohmann::json(nullptr);
    return KovraAgentMessage::encode(
        {{"type", "ice"}, {"candidate", candidate}, {"sdpMid", std::move(mid)}, {"sdpMLineIndex", sdpMLineIndex}});
}

std::string SignalMessage::goodbye(std::string_view reason) {
    return KovraAgentMessage::encode({{"type", "bye"}, {"reason", reason}});
}

std::string_view SignalMessage::caseName() const {
    static constexpr std::string_view names[] = {"answer", "ice", "bye", "viewerJoined"};
    // Adding a variant alternative without a name fails to compile; names must follow the
    // variant's order because index() selects the entry.
    static_assert(std::size(names) == std::variant_size_v<decltype(value)>);
    return names[value.index()];
}

}  // namespace Kovra
