#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Kovra {

// The plain signaling vocabulary passed between the signaling client, the agent and the
// session, with the builders of the agent's unsigned outgoing texts.
struct SignalMessage {
    struct Answer {
        std::string sdp;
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
    struct ViewerJoined {
        bool operator==(const ViewerJoined&) const = default;
    };

    std::variant<Answer, Ice, Bye, ViewerJoined> value;

    bool operator==(const SignalMessage&) const = default;

    // Same rules as KovraAgentMessage::parse; "answer" needs only "sdp" here.
    static std::optional<SignalMessage> parse(std::string_view text);

    // {"sdp":…,"type":"offer"}: an unsigned offer.
    static std::string offer(std::string_view sdp);
    // {"candidate":…,"sdpMLineIndex":…,"sdpMid":…,"type":"ice"}; a missing mid is JSON null.
    static std::string iceCandidate(std::string_view candidate, std::optional<std::string_view> sdpMid,
                                    std::int32_t sdpMLineIndex);
    // {"reason":…,"type":"bye"}.
    static std::string goodbye(std::string_view reason);

    // "answer", "ice", "bye" or "viewerJoined".
    std::string_view caseName() const;
};

}  // namespace Kovra
