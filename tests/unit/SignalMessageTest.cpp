/*
 * Checks the signalling messages of a viewer connection: parsing of exactly four types (answer,
 * ice, bye and viewer-joined), and builders whose JSON text must match byte for byte and read back
 * to the same message.
 */
#include "RemoteAgentCore/SignalMessage.h"

#include <gtest/gtest.h>

#include "RemoteAgentCore/ServerMessageFields.h"

using namespace Kovra;
using S = SignalMessage;

TEST(SignalMessage, DecodesItsFourTypes) {
    struct Case { std::string text; std::optional<S> expected; };
    for (const Case& c : {
             // Extra members are ignored: viewer-joined drops its device number and answer ignores
             // sig and session.
             Case{R"({"type":"viewer-joined"})", S{S::ViewerJoined{}}},
             Case{R"({"type":"viewer-joined","device":5})", S{S::ViewerJoined{}}},
             Case{R"({"type":"answer","sdp":"v=0\r\n"})", S{S::Answer{"v=0\r\n"}}},  // no "session" needed here
             Case{R"({"type":"answer","sdp":"v=0","sig":"S","session":"x"})", S{S::Answer{"v=0"}}},
             Case{R"({"type":"answer"})", std::nullopt},
             Case{R"({"type":"ice","candidate":"c","sdpMid":"1","sdpMLineIndex":1.9})", S{S::Ice{"c", "1", 1}}},
             Case{R"({"type":"ice","candidate":"c","sdpMLineIndex":"1"})", S{S::Ice{"c", std::nullopt, 0}}},
             Case{R"({"type":"ice","sdpMid":"1"})", std::nullopt},
             Case{R"({"type":"bye","reason":"ice_failed"})", S{S::Bye{"ice_failed"}}},
             Case{R"({"type":"bye","reason":false})", S{S::Bye{}}},
             // Types only the agent's own vocabulary knows, keep-alives and capitalised types.
             Case{R"({"type":"challenge","nonce":"n"})", std::nullopt},
             Case{R"({"type":"authed"})", std::nullopt},
             Case{R"({"type":"pair-request","request":"r","key":"K","name":"n","mac":"P"})", std::nullopt},
             Case{"pong", std::nullopt},
             Case{R"({"type":"pong"})", std::nullopt},
             Case{R"({"type":"Bye"})", std::nullopt},
             Case{"{", std::nullopt}}) {
        EXPECT_EQ(S::parse(c.text), c.expected) << c.text;
    }
}

TEST(SignalMessage, BuildersWriteTheWireTextByteForByte) {
    // Builder output has sorted members with / escaped as \/; a missing sdpMid is written as null,
    // and the lowest 32-bit index is kept exact.
    EXPECT_EQ(S::offer("v=0\r\na=msid-semantic: WMS\r\na=fingerprint:sha-256 0A/1B\r\n"),
              R"({"sdp":"v=0\r\na=msid-semantic: WMS\r\na=fingerprint:sha-256 0A\/1B\r\n","type":"offer"})");
    const std::string candidate = "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport 46154";
    EXPECT_EQ(S::iceCandidate(candidate, "0", 0),
              R"({"candidate":")" + candidate + R"(","sdpMLineIndex":0,"sdpMid":"0","type":"ice"})");
    EXPECT_EQ(S::iceCandidate(candidate, std::nullopt, 1),
              R"({"candidate":")" + candidate + R"(","sdpMLineIndex":1,"sdpMid":null,"type":"ice"})");
    EXPECT_EQ(S::iceCandidate("c", "video/1", -2147483647 - 1),
              R"({"candidate":"c","sdpMLineIndex":-2147483648,"sdpMid":"video\/1","type":"ice"})");
    EXPECT_EQ(S::goodbye("not_paired"), R"({"reason":"not_paired","type":"bye"})");
    EXPECT_EQ(S::goodbye("kapandı"), R"({"reason":"kapandı","type":"bye"})");
    // Text that is not valid UTF-8 cannot be written, and the builders then return {} instead of
    // failing.
    EXPECT_EQ(S::goodbye("\xFF"), "{}");
    EXPECT_EQ(S::offer("v=0 \xC3\x28"), "{}");
}

TEST(SignalMessage, BuiltTextsReadBack) {
    EXPECT_EQ(S::parse(S::iceCandidate("candidate:1 1 udp 1 ::1 9 typ host", std::nullopt, 3)),
              (S{S::Ice{"candidate:1 1 udp 1 ::1 9 typ host", std::nullopt, 3}}));
    EXPECT_EQ(S::parse(S::iceCandidate("c/d", "audio", 0)), (S{S::Ice{"c/d", "audio", 0}}));
    EXPECT_EQ(S::parse(S::goodbye("mac_closed")), S{S::Bye{"mac_closed"}});
}

TEST(SignalMessage, CaseNames) {
    EXPECT_EQ(S{S::Answer{}}.caseName(), "answer");
    EXPECT_EQ(S{S::Ice{}}.caseName(), "ice");
    EXPECT_EQ(S{S::Bye{}}.caseName(), "bye");
    // The viewer-joined case is named in camel case, unlike its wire type.
    EXPECT_EQ(S{S::ViewerJoined{}}.caseName(), "viewerJoined");
}

// int32Member truncates toward zero, so -0.5 gives 0 and -2147483648.9 gives the lowest int32, and
// NaN yields 0 instead of being converted.
TEST(ServerMessageFields, NonNumbersAndNaNNeverReachTheConversion) {
    using nlohmann::json;
    EXPECT_EQ(ServerMessageFields::int32Member(json{{"i", std::nan("")}}, "i"), 0);
    EXPECT_EQ(ServerMessageFields::int32Member(json{{"i", -0.5}}, "i"), 0);
    EXPECT_EQ(ServerMessageFields::int32Member(json{{"i", 2147483647.9}}, "i"), 2147483647);
    EXPECT_EQ(ServerMessageFields::int32Member(json{{"i", -2147483648.9}}, "i"), -2147483647 - 1);
}
