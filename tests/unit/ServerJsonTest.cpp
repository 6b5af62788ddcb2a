/*
 * Pins the exact text ServerJson::write produces: object members sorted by raw bytes at every
 * depth, no white space, solidus and control characters escaped, UTF-8 passed through, numbers in
 * shortest form, and no output at all when any string is invalid UTF-8 or any value cannot be
 * written.
 */
#include "RemoteAgentCore/ServerJson.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace Kovra;
using nlohmann::json;

TEST(ServerJson, MembersSortedByByteOrderAtEveryLevel) {
    const json value = {{"type", "x"},
                        {"sdpMid", "0"},
                        {"sdpMLineIndex", 1},
                        {"\xC3\xA9", 1},  // "é" sorts after every ASCII key
                        {"B", 2},
                        {"a", {{"z", 1}, {"m", {{"b", true}, {"a", false}}}}},
                        {"list", {json{{"y", 1}, {"x", 2}}, 3}}};
    // Byte order puts upper case before lower case ("B" before "a"), and "sdpMLineIndex" before
    // "sdpMid" because 'L' sorts before 'i'.
    EXPECT_EQ(ServerJson::write(value),
              R"({"B":2,"a":{"m":{"a":false,"b":true},"z":1},"list":[{"x":2,"y":1},3],"sdpMLineIndex":1,"sdpMid":"0","type":"x",)"
              "\"\xC3\xA9\":1}");
}

TEST(ServerJson, StringsEscapeSolidusAndControlsKeepUtf8) {
    struct Case { std::string in; std::string out; };
    for (const Case& c : {Case{"a/b//c", R"("a\/b\/\/c")"},
                          Case{"q\"b\\", R"("q\"b\\")"},
                          Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                          Case{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                          Case{"Ayşe’nin Mac’i ✓ 👍", "\"Ayşe’nin Mac’i ✓ 👍\""},
                          Case{"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
                          Case{"", R"("")"}}) {
        EXPECT_EQ(ServerJson::write(c.in), c.out) << c.in;
        EXPECT_EQ(ServerJson::write(json{{c.in, 0}}), "{" + c.out + ":0}") << "as key: " << c.in;
    }
}

TEST(ServerJson, InvalidUtf8AnywhereWritesNothing) {
    // A lone bad byte, cut sequences, overlong forms, a surrogate, a code point past U+10FFFF and
    // a stray continuation byte; each one fails the whole write, even when nested in arrays or
    // used as a key.
    for (const std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "\xE2\x9C", "\x80"}) {
        EXPECT_EQ(ServerJson::write(bad), std::nullopt);
        EXPECT_EQ(ServerJson::write(json{{"type", "bye"}, {"reason", bad}}), std::nullopt);
        EXPECT_EQ(ServerJson::write(json{{bad, "x"}}), std::nullopt);
        EXPECT_EQ(ServerJson::write(json{{"a", {1, {{"b", json::array({bad})}}}}}), std::nullopt);
    }
}

TEST(ServerJson, ScalarsAndContainers) {
    struct Case { json in; std::string out; };
    // Integers cover the full signed and unsigned 64-bit ranges; doubles print in the shortest
    // form that reads back exactly, so 1.0 prints as 1 and 0.1 as 0.1.
    for (const Case& c : {Case{nullptr, "null"}, Case{true, "true"}, Case{false, "false"}, Case{0, "0"}, Case{-17, "-17"},
                          Case{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                          Case{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
                          Case{0.5, "0.5"}, Case{0.1, "0.1"}, Case{-2.25, "-2.25"}, Case{1.0, "1"},
                          Case{1e100, "1e+100"}, Case{5e-324, "5e-324"}, Case{0.30000000000000004, "0.30000000000000004"},
                          Case{json::object(), "{}"}, Case{json::array(), "[]"},
                          Case{json::array({1, "a", nullptr, json::array()}), R"([1,"a",null,[]])"}}) {
        EXPECT_EQ(ServerJson::write(c.in), c.out);
    }
}

TEST(ServerJson, UnwritableValuesWriteNothing) {
    // NaN and infinities have no JSON form and binary or discarded values have no text; a NaN deep
    // inside an object still refuses the whole value.
    for (const json& bad : {json(std::nan("")), json(std::numeric_limits<double>::infinity()),
                            json(-std::numeric_limits<double>::infinity()), json::binary({1, 2, 3}),
                            json(json::value_t::discarded), json{{"ok", {{"deep", std::nan("")}}}}}) {
        EXPECT_EQ(ServerJson::write(bad), std::nullopt);
    }
}

TEST(ServerJson, OutputReadsBackToTheSameValue) {
    const json value = {{"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB/CD\r\n"},
                        {"name", "Çağrı’nın \"telefonu\" \\ ✓"},
                        {"n", -3},
                        {"f", 0.1},
                        {"nested", {{"k", json::array({nullptr, true})}}}};
    const auto text = ServerJson::write(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text), value);
}
