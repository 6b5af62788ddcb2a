/*
 * Tests parse and encode for KovraAgentMessage. parse takes a text and yields one typed case, or
 * nothing when the text is not a single JSON object with a known lower-case type and the required
 * string members. Optional members of the wrong type fall back to their defaults rather than
 * failing. encode turns a JSON value into compact text with sorted keys and escaped "/", and
 * yields "{}" for a non-object, invalid UTF-8 or NaN. The Authed case also carries an optional ICE
 * server list plus a flag that tells a rejected list from an absent one.
 */
#include "RemoteAgentCore/KovraAgentMessage.h"

#include <gtest/gtest.h>

using namespace Kovra;
using M = KovraAgentMessage;
using nlohmann::json;

namespace {
// One parse case: the input text and the message it must yield, or nothing when parse must reject
// it.
struct DecodeCase {
    std::string text;
    std::optional<M> expected;
};
}  // namespace

TEST(KovraAgentMessage, DecodesEveryTypeWithItsMembers) {
    // Same characters as the sdp in the answer case below: JSON unescapes \r\n there, and the C++
    // literal produces them here.
    const std::string sdp = "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n";
    // Unknown extra members are ignored. An ice without sdpMid, or with a null or non-string one,
    // gets no mid and index 0. A bye reason that is not a string is dropped. Surrounding
    // whitespace and member order do not matter.
    const std::vector<DecodeCase> cases = {
        {R"({"type":"challenge","nonce":"n-1"})", M{M::Challenge{"n-1"}}},
        {R"({"type":"authed"})", M{M::Authed{}}},
        {R"({"type":"authed","extra":[1,2]})", M{M::Authed{}}},
        {R"({"type":"viewer-joined","device":"dev"})", M{M::ViewerJoined{"dev"}}},
        {R"({"type":"answer","sdp":"v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n","sig":"S","session":"abc"})",
         M{M::Answer{sdp, "S", "abc"}}},
        {R"({"type":"ice","candidate":"candidate:1 1 udp 2122260223 192.168.1.4 51000 typ host","sdpMid":"0","sdpMLineIndex":1})",
         M{M::Ice{"candidate:1 1 udp 2122260223 192.168.1.4 51000 typ host", "0", 1}}},
        {R"({"type":"ice","candidate":"c"})", M{M::Ice{"c", std::nullopt, 0}}},
        {R"({"type":"ice","candidate":"c","sdpMid":null})", M{M::Ice{"c", std::nullopt, 0}}},
        {R"({"type":"ice","candidate":"c","sdpMid":3})", M{M::Ice{"c", std::nullopt, 0}}},
        {R"({"type":"bye"})", M{M::Bye{}}},
        {R"({"type":"bye","reason":"mac_closed"})", M{M::Bye{"mac_closed"}}},
        {R"({"type":"bye","reason":5})", M{M::Bye{}}},
        {R"({"type":"pair-request","request":"r","key":"K","name":"Ayşe’nin telefonu","mac":"P"})",
         M{M::PairRequest{"r", "K", "Ayşe’nin telefonu", "P"}}},
        {" \n{\"nonce\":\"x\",\"type\":\"challenge\"}\n ", M{M::Challenge{"x"}}},
        // Required members absent or not strings.
        {R"({"type":"challenge"})", std::nullopt},
        {R"({"type":"challenge","nonce":7})", std::nullopt},
        {R"({"type":"viewer-joined"})", std::nullopt},
        {R"({"type":"answer","sdp":"v=0","sig":"S"})", std::nullopt},
        {R"({"type":"answer","sdp":"v=0","sig":null,"session":"abc"})", std::nullopt},
        {R"({"type":"ice","sdpMid":"0","sdpMLineIndex":0})", std::nullopt},
        {R"({"type":"pair-request","request":"r","key":"K","name":"n","proof":"P"})", std::nullopt},
        {R"({"type":"pair-request","request":"r","key":"K","mac":"P"})", std::nullopt},
    };
    // Comparing optionals needs KovraAgentMessage to compare by value, both its case and its
    // members.
    for (const auto& c : cases) EXPECT_EQ(M::parse(c.text), c.expected) << c.text;
}

TEST(KovraAgentMessage, DropsKeepAliveUnknownTypesAndNonObjects) {
    // Covers bare words, a keep-alive type, a type differing only in case, a type parse has no
    // case for, a non-string or missing type, JSON that is not an object, truncated JSON, a string
    // with a byte that is not valid UTF-8, and trailing text after a valid object.
    for (const std::string text : {"pong", R"({"type":"pong"})", "ping", R"({"type":"Challenge","nonce":"x"})",
                                   R"({"type":"pairing-open","seconds":300})", R"({"type":5})", R"({"nonce":"x"})",
                                   "", "null", "\"challenge\"", "[]", R"([{"type":"authed"}])", R"({"type":"authed")",
                                   "{\"type\":\"bye\",\"reason\":\"\xFF\"}", "{\"type\":\"authed\"} x"}) {
        EXPECT_EQ(M::parse(text), std::nullopt) << text;
    }
}

TEST(KovraAgentMessage, LineIndexIsTruncatedAndClampedToInt32) {
    struct Case { std::string member; std::int32_t index; };
    // Numbers are cut toward zero (1.9 gives 1, -1.9 gives -1) and then clamped to the int32
    // range, so 2147483648, 3e9 and 1e30 all give 2147483647. Any non-number leaves the default 0.
    for (const Case& c : {Case{"", 0}, Case{R"(,"sdpMLineIndex":2)", 2}, Case{R"(,"sdpMLineIndex":1.9)", 1},
                          Case{R"(,"sdpMLineIndex":-1.9)", -1}, Case{R"(,"sdpMLineIndex":"1")", 0},
                          Case{R"(,"sdpMLineIndex":true)", 0}, Case{R"(,"sdpMLineIndex":null)", 0},
                          Case{R"(,"sdpMLineIndex":[1])", 0},
                          Case{R"(,"sdpMLineIndex":2147483647)", 2147483647},
                          Case{R"(,"sdpMLineIndex":2147483648)", 2147483647},
                          Case{R"(,"sdpMLineIndex":-2147483648)", -2147483647 - 1},
                          Case{R"(,"sdpMLineIndex":-2147483649)", -2147483647 - 1},
                          Case{R"(,"sdpMLineIndex":3e9)", 2147483647}, Case{R"(,"sdpMLineIndex":-3e9)", -2147483647 - 1},
                          Case{R"(,"sdpMLineIndex":18446744073709551615)", 2147483647},
                          Case{R"(,"sdpMLineIndex":1e30)", 2147483647},
                          Case{R"(,"sdpMLineIndex":-1e30)", -2147483647 - 1}}) {
        // The member text is spliced in after candidate, so the empty member tests the absent
        // case.
        const std::string text = R"({"type":"ice","candidate":"c")" + c.member + "}";
        const auto message = M::parse(text);
        ASSERT_TRUE(message) << text;
        // std::get throws if parse picked another case, failing the test by exception rather than
        // by mismatch.
        EXPECT_EQ(std::get<M::Ice>(message->value).index, c.index) << text;
    }
}

TEST(KovraAgentMessage, CaseNames) {
    struct Case { M message; std::string_view name; };
    for (const Case& c : {Case{M{M::Challenge{}}, "challenge"}, Case{M{M::Authed{}}, "authed"},
                          Case{M{M::ViewerJoined{}}, "viewerJoined"}, Case{M{M::Answer{}}, "answer"},
                          Case{M{M::Ice{}}, "ice"}, Case{M{M::Bye{}}, "bye"}, Case{M{M::PairRequest{}}, "pairRequest"}}) {
        // caseName is camelCase and differs from the wire type for two cases: viewer-joined
        // becomes viewerJoined and pair-request becomes pairRequest.
        EXPECT_EQ(c.message.caseName(), c.name);
    }
}

TEST(KovraAgentMessage, EncodesSortedCompactWithEscapedSolidus) {
    const std::string sdp = "v=0\r\na=fingerprint:sha-256 AB/CD\r\na=ssrc:1 cname:x/y\r\n";
    // Keys come out in lexical order whatever order they were given in, with no spaces. Every "/"
    // inside a string is written as "\/".
    EXPECT_EQ(M::encode({{"type", "offer"}, {"sdp", sdp}, {"session", "s"}, {"sig", "G_-"}}),
              R"({"sdp":"v=0\r\na=fingerprint:sha-256 AB\/CD\r\na=ssrc:1 cname:x\/y\r\n","session":"s","sig":"G_-","type":"offer"})");
    EXPECT_EQ(M::encode({{"type", "pair-result"}, {"request", "r1"}, {"ok", true}, {"name", "Çağrı’nın Bilgisayarı"}, {"sig", "S"}}),
              R"({"name":"Çağrı’nın Bilgisayarı","ok":true,"request":"r1","sig":"S","type":"pair-result"})");
    EXPECT_EQ(M::encode({{"type", "pair-result"}, {"request", "r1"}, {"ok", false}}),
              R"({"ok":false,"request":"r1","type":"pair-result"})");
    // Numbers are written as plain integers.
    EXPECT_EQ(M::encode({{"type", "pairing-open"}, {"seconds", 300}}), R"({"seconds":300,"type":"pairing-open"})");
    EXPECT_EQ(M::encode({{"type", "pairing-close"}}), R"({"type":"pairing-close"})");
}

TEST(KovraAgentMessage, EncodeFallsBackToEmptyObject) {
    // A string ending in a lone UTF-8 lead byte, NaN, an array and a bare string each yield the
    // empty object rather than an error.
    EXPECT_EQ(M::encode({{"type", "pair-result"}, {"name", "bad \xC3"}}), "{}");
    EXPECT_EQ(M::encode({{"type", "x"}, {"n", std::nan("")}}), "{}");
    EXPECT_EQ(M::encode(json::array({1})), "{}");
    EXPECT_EQ(M::encode("auth"), "{}");
}

TEST(KovraAgentMessage, AuthedCarriesTheIceServersOrIgnoresAMalformedList) {
    using Servers = std::vector<IceServer>;
    // members is the text placed after the type member. servers is the expected list, empty when
    // none was given or it was dropped. malformed tells a dropped list from an absent one.
    struct Case {
        std::string members;  // after "type"
        std::optional<Servers> servers;
        bool malformed;
    };
    // The three IceServer members are the urls, then username and credential, which are empty for
    // a server without them.
    const IceServer stun{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt};
    const IceServer turn{{"turn:t.example.net:3478?transport=udp", "turn:t.example.net:443?transport=tcp"},
                         "1800086400:abc", "rdRes6D4AdS5DA7lyYxp56skEtQ="};
    for (const Case& c : {
             // A single string in urls is accepted as a one-item list, and unknown members such as
             // extra are ignored. An empty urls array, a non-string username or credential, or a
             // null iceServers all count as malformed.
             Case{"", std::nullopt, false},
             Case{R"(,"iceServers":[])", Servers{}, false},
             Case{R"(,"iceServers":[{"urls":"stun:stun.example.net:3478"}])", Servers{stun}, false},
             Case{R"(,"iceServers":[{"urls":["stun:stun.example.net:3478"],"extra":1},)"
                  R"({"urls":["turn:t.example.net:3478?transport=udp","turn:t.example.net:443?transport=tcp"],)"
                  R"("username":"1800086400:abc","credential":"rdRes6D4AdS5DA7lyYxp56skEtQ="}])",
                  Servers{stun, turn}, false},
             // Any entry of another shape drops the whole list: the agent keeps its own settings.
             Case{R"(,"iceServers":null)", std::nullopt, true},
             Case{R"(,"iceServers":{"urls":"stun:x"})", std::nullopt, true},
             Case{R"(,"iceServers":"stun:x")", std::nullopt, true},
             Case{R"(,"iceServers":[{"urls":"stun:x"},7])", std::nullopt, true},
             Case{R"(,"iceServers":[{}])", std::nullopt, true},
             Case{R"(,"iceServers":[{"urls":[]}])", std::nullopt, true},
             Case{R"(,"iceServers":[{"urls":["stun:x",3]}])", std::nullopt, true},
             Case{R"(,"iceServers":[{"urls":"turn:x","username":5,"credential":"c"}])", std::nullopt, true},
             Case{R"(,"iceServers":[{"urls":"turn:x","username":"u","credential":null}])", std::nullopt, true},
         }) {
        // Only the members vary; the type is always authed, so parse must succeed in every case.
        const std::string text = R"({"type":"authed")" + c.members + "}";
        const auto message = M::parse(text);
        ASSERT_TRUE(message) << text;
        // get_if yields null if parse picked another case, and the ASSERT then ends the test
        // before the dereference.
        const auto* authed = std::get_if<M::Authed>(&message->value);
        ASSERT_NE(authed, nullptr) << text;
        // An empty list is kept as an empty list, distinct from no list.
        EXPECT_EQ(authed->iceServers, c.servers) << text;
        EXPECT_EQ(authed->iceServersMalformed, c.malformed) << text;
    }
}
