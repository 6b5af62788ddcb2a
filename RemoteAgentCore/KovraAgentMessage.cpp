/*
 * Turns one server text into a typed KovraAgentMessage and writes outgoing JSON objects back to
 * text. parse lets Fields::open check the envelope and read its "type", then picks the variant
 * alternative from that type and fills it from the members of the object. encode and caseName are
 * separate helpers for sending and for naming a message. The names array in caseName must list the
 * variant's alternatives in their declared order.
 */
#include "RemoteAgentCore/KovraAgentMessage.h"

#include <iterator>

#include "RemoteAgentCore/ServerJson.h"
#include "RemoteAgentCore/ServerMessageFields.h"

namespace Kovra {

namespace Fields = ServerMessageFields;

std::optional<KovraAgentMessage> KovraAgentMessage::parse(std::string_view text) {
    auto envelope = Fields::open(text);
    if (!envelope) return std::nullopt;
    const nlohmann::json& o = envelope->object;
    const std::string& type = envelope->type;

    if (type == "challenge") {
        auto nonce = Fields::requiredString(o, "nonce");
        if (!nonce) return std::nullopt;
        return KovraAgentMessage{Challenge{std::move(*nonce)}};
    }
    if (type == "authed") {
        Authed authed;
        // An absent "iceServers" leaves iceServers empty and the flag false. A member that is
        // present but that parseList rejects sets the flag, and the message is still accepted.
        if (const auto it = o.find("iceServers"); it != o.end()) {
            authed.iceServers = IceServer::parseList(*it);
            authed.iceServersMalformed = !authed.iceServers;
        }
        return KovraAgentMessage{std::move(authed)};
    }
    if (type == "viewer-joined") {
        auto device = Fields::requiredString(o, "device");
        if (!device) return std::nullopt;
        return KovraAgentMessage{ViewerJoined{std::move(*device)}};
    }
    if (type == "answer") {
        auto sdp = Fields::requiredString(o, "sdp");
        auto sig = Fields::requiredString(o, "sig");
        auto session = Fields::requiredString(o, "session");
        // All three members are read before the check, and any missing one rejects the whole
        // message.
        if (!sdp || !sig || !session) return std::nullopt;
        return KovraAgentMessage{Answer{std::move(*sdp), std::move(*sig), std::move(*session)}};
    }
    if (type == "ice") {
        auto ice = Fields::ice<Ice>(o);
        if (!ice) return std::nullopt;
        return KovraAgentMessage{std::move(*ice)};
    }
    if (type == "bye") return KovraAgentMessage{Fields::bye<Bye>(o)};
    if (type == "pair-request") {
        auto request = Fields::requiredString(o, "request");
        auto key = Fields::requiredString(o, "key");
        auto name = Fields::requiredString(o, "name");
        // The "mac" member of the wire object becomes the proof field, in the fourth position of
        // PairRequest.
        auto proof = Fields::requiredString(o, "mac");
        if (!request || !key || !name || !proof) return std::nullopt;
        return KovraAgentMessage{PairRequest{std::move(*request), std::move(*key), std::move(*name), std::move(*proof)}};
    }
    // Every type not matched above ends here, "pong" included.
    return std::nullopt;
}

std::string KovraAgentMessage::encode(const nlohmann::json& object) {
    // Arrays, strings and other non-objects are never written. A failed write also falls back to
    // "{}".
    if (!object.is_object()) return "{}";
    return ServerJson::write(object).value_or("{}");
}

std::string_view KovraAgentMessage::caseName() const {
    static constexpr std::string_view names[] = {"challenge", "authed", "viewerJoined", "answer",
                                                 "ice",       "bye",    "pairRequest"};
    // Adding a variant alternative without a matching name breaks the build here, so index() can
    // never run past the end of the array.
    static_assert(std::size(names) == std::variant_size_v<decltype(value)>);
    // The names follow variant order. For example, ViewerJoined is alternative 2, so names[2]
    // gives "viewerJoined".
    return names[value.index()];
}

}  // namespace Kovra
