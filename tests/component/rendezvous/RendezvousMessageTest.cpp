/*
 * Tests RendezvousMessage::decode, which takes the role of the receiving endpoint, a text frame
 * and an optional byte limit, and yields either a RendezvousMessage or a RendezvousRefusal
 * carrying a code. Two helpers wrap it: decoded expects acceptance and records a failure
 * otherwise, while refusalCode reduces any outcome to a single string so tables can mix accepted
 * and refused frames. The tests cover which types each role may send, strict typing of the members
 * that are read, the pairing-open and pair-result rules, and framing limits.
 */
#include <limits>

#include <gtest/gtest.h>

#include "tools/rendezvous/RendezvousMessage.h"

using namespace Kovra;
using Kind = RendezvousMessage::Kind;

namespace {

// On refusal this adds a non-fatal failure naming the frame and code, then returns a
// default-constructed message so the test keeps running.
RendezvousMessage decoded(RendezvousRole role, std::string_view text) {
    auto result = RendezvousMessage::decode(role, text);
    if (const auto* refusal = std::get_if<RendezvousRefusal>(&result)) {
        ADD_FAILURE() << text << " refused: " << refusal->code;
        return {};
    }
    return std::get<RendezvousMessage>(result);
}

// "accepted" stands for success, so a refusal and an accepted frame compare in one string column;
// maxBytes defaults to the server's frame limit.
std::string refusalCode(RendezvousRole role, std::string_view text, std::size_t maxBytes = RendezvousMessage::maxFrameBytes) {
    auto result = RendezvousMessage::decode(role, text, maxBytes);
    const auto* refusal = std::get_if<RendezvousRefusal>(&result);
    return refusal ? refusal->code : "accepted";
}

// Only auth, ice and bye are valid for both roles; join, answer and pair-request are viewer-only,
// offer, pairing-open, pairing-close, pair-result and revoke agent-only, and challenge and pong
// are refused from either side. A type sent to the wrong role is refused as unknown_type, not as a
// bad message.
TEST(RendezvousMessage, EachEndpointAcceptsItsOwnTable) {
    const auto agent = RendezvousRole::agent;
    const auto viewer = RendezvousRole::viewer;
    struct Case {
        const char* text;
        std::string asAgent, asViewer;
    };
    const Case cases[] = {
        {R"({"type":"auth","key":"k","sig":"s"})", "accepted", "accepted"},
        {R"({"type":"join","mac":"m"})", "unknown_type", "accepted"},
        {R"({"type":"offer","sdp":"v","session":"s","sig":"x"})", "accepted", "unknown_type"},
        {R"({"type":"answer","sdp":"v","session":"s","sig":"x"})", "unknown_type", "accepted"},
        {R"({"type":"ice","candidate":"c"})", "accepted", "accepted"},
        {R"({"type":"bye"})", "accepted", "accepted"},
        {R"({"type":"pair-request","mac":"m","request":"r","key":"k","name":"n","proof":"p"})", "unknown_type", "accepted"},
        {R"({"type":"pairing-open","seconds":300})", "accepted", "unknown_type"},
        {R"({"type":"pairing-close"})", "accepted", "unknown_type"},
        {R"({"type":"pair-result","request":"r","ok":false})", "accepted", "unknown_type"},
        {R"({"type":"revoke","device":"d"})", "accepted", "unknown_type"},
        {R"({"type":"challenge","nonce":"n"})", "unknown_type", "unknown_type"},
        {R"({"type":"pong"})", "unknown_type", "unknown_type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalCode(agent, c.text), c.asAgent) << c.text;
        EXPECT_EQ(refusalCode(viewer, c.text), c.asViewer) << c.text;
    }
}

TEST(RendezvousMessage, MembersAreReadStrictlyAndExtrasIgnored) {
    const auto viewer = RendezvousRole::viewer;
    // sdpMid may be null, which decodes to nullopt; 65535 is the top of the accepted sdpMLineIndex
    // range, and the extra "x" member is ignored.
    auto ice = decoded(viewer, R"({"type":"ice","candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"x":[1]})");
    EXPECT_EQ(ice.kind, Kind::ice);
    EXPECT_EQ(ice.sdpMid, std::nullopt);
    EXPECT_EQ(ice.sdpMLineIndex, 65535);
    // An absent sdpMLineIndex decodes to 0.
    ice = decoded(viewer, R"({"type":"ice","candidate":"c","sdpMid":"audio"})");
    EXPECT_EQ(ice.sdpMid, "audio");
    EXPECT_EQ(ice.sdpMLineIndex, 0);
    // A member that is read must have the right JSON type and range: -1 and 65536 fall outside
    // 0..65535, 1e3 is refused although its value is whole, a null candidate and an array mac are
    // refused, and a pair-request whose proof is missing fails even though an unknown "mac2"
    // member is present.
    for (const char* text : {R"({"type":"ice","candidate":"c","sdpMLineIndex":-1})",
                             R"({"type":"ice","candidate":"c","sdpMLineIndex":65536})",
                             R"({"type":"ice","candidate":"c","sdpMLineIndex":1e3})",
                             R"({"type":"ice","candidate":null})", R"({"type":"join","mac":["m"]})",
                             R"({"type":"pair-request","mac":"m","request":"r","key":"k","name":"n","mac2":"p"})"}) {
        EXPECT_EQ(refusalCode(viewer, text), "bad_message") << text;
    }

}

TEST(RendezvousMessage, PairingOpenNeedsAPositiveWholeNumber) {
    const auto agent = RendezvousRole::agent;
    EXPECT_EQ(decoded(agent, R"({"type":"pairing-open","seconds":1})").seconds, 1);
    // Larger than any clock: still a window, which the server cuts to its own maximum.
    EXPECT_EQ(decoded(agent, R"({"type":"pairing-open","seconds":18446744073709551615})").seconds,
              std::numeric_limits<std::int64_t>::max());
    // Missing, zero, negative, fractional and boolean seconds are all refused as bad_message.
    for (const char* text : {R"({"type":"pairing-open"})", R"({"type":"pairing-open","seconds":0})",
                             R"({"type":"pairing-open","seconds":-5})", R"({"type":"pairing-open","seconds":30.5})",
                             R"({"type":"pairing-open","seconds":true})"}) {
        EXPECT_EQ(refusalCode(agent, text), "bad_message") << text;
    }
}

// ok must be a JSON boolean; name and sig are required only when ok is true, so a refusal decodes
// without them and an acceptance without name is refused.
TEST(RendezvousMessage, PairResultNeedsNameAndSignatureOnlyWhenAccepting) {
    const auto agent = RendezvousRole::agent;
    const auto refused = decoded(agent, R"({"type":"pair-result","request":"r","ok":false})");
    EXPECT_FALSE(refused.ok);
    const auto accepted = decoded(agent, R"({"type":"pair-result","request":"r","ok":true,"name":"Mac","sig":"s"})");
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.name, "Mac");
    EXPECT_EQ(refusalCode(agent, R"({"type":"pair-result","request":"r","ok":"true","name":"Mac","sig":"s"})"),
              "bad_message");
    EXPECT_EQ(refusalCode(agent, R"({"type":"pair-result","request":"r","ok":true,"sig":"s"})"), "bad_message");
}

TEST(RendezvousMessage, FramingRules) {
    const auto agent = RendezvousRole::agent;
    // The bare word "ping" is a frame of its own and must match exactly; a trailing space or
    // another case makes it bad_json, as do an empty frame, a JSON string in place of an object,
    // text after the object and an invalid UTF-8 byte inside a string.
    EXPECT_EQ(decoded(agent, "ping").kind, Kind::ping);
    EXPECT_EQ(refusalCode(agent, "ping "), "bad_json");
    EXPECT_EQ(refusalCode(agent, "PING"), "bad_json");
    EXPECT_EQ(refusalCode(agent, ""), "bad_json");
    EXPECT_EQ(refusalCode(agent, "\"auth\""), "bad_json");
    EXPECT_EQ(refusalCode(agent, "{\"type\":\"bye\"} trailing"), "bad_json");
    EXPECT_EQ(refusalCode(agent, "{\"type\":\"bye\",\"reason\":\"\xff\"}"), "bad_json");
    // The limit counts bytes: exactly the limit passes, one more does not.
    const std::string bye = R"({"type":"bye"})";
    EXPECT_EQ(refusalCode(agent, bye, bye.size()), "accepted");
    EXPECT_EQ(refusalCode(agent, bye, bye.size() - 1), "too_big");
    // Deep nesting inside a member nobody reads is harmless.
    const std::string deep = "{\"type\":\"bye\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(refusalCode(agent, deep), "accepted");
}

}  // namespace
