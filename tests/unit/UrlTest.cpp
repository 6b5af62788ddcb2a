/*
 * Checks the URL reader: it splits an absolute URL into scheme, host, optional port, path and
 * query, keeps each part as written, writes them back unchanged, refuses anything outside a strict
 * subset, and percent-encodes query values.
 */
#include "RemoteAgentCore/Url.h"

#include <gtest/gtest.h>

using namespace Kovra;

TEST(Url, ParsesAbsoluteUrlsIntoTheirParts) {
    struct Case { const char* text; Url url; };
    // Case and percent escapes are kept as written, brackets stay in an IPv6 host, and a colon
    // with no digits after it leaves the port empty.
    const Case cases[] = {
        {"wss://relay.example", {"wss", "relay.example", std::nullopt, "", ""}},
        {"ws://127.0.0.1:47800", {"ws", "127.0.0.1", 47800, "", ""}},
        {"ws://[::1]:8080/v2/agent?mac=abc-_", {"ws", "[::1]", 8080, "/v2/agent", "mac=abc-_"}},
        {"WSS://Relay.Example/Relay/", {"WSS", "Relay.Example", std::nullopt, "/Relay/", ""}},
        {"wss://h/a%20b?q=%C3%BC&x=1", {"wss", "h", std::nullopt, "/a%20b", "q=%C3%BC&x=1"}},
        {"ws://h:/x", {"ws", "h", std::nullopt, "/x", ""}},
        {"ws://h:65535", {"ws", "h", 65535, "", ""}},
    };
    for (const Case& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(*url, c.url) << c.text;
    }
}

TEST(Url, WritesBackWhatItRead) {
    for (const char* text : {"wss://relay.example", "ws://127.0.0.1:47800/relay/agent", "ws://[fe80::1]:9/?a=b",
                             "kovra://pair?v=1&n=%20"}) {
        EXPECT_EQ(Url::parse(text)->toString(), text);
    }
}

TEST(Url, RejectsWhatIsNoAbsoluteUrl) {
    // Refused: no scheme or host, a scheme starting with a digit, ports over 65535 or with signs,
    // letters or padding zeros, user info, fragments, spaces, raw non-ASCII, bad percent escapes,
    // bad brackets, control characters and backslashes.
    for (const char* text : {"", "relay.example", "ws:relay.example", "ws://", "ws://:80", "://h", "1ws://h",
                             "ws://h:65536", "ws://h:80x", "ws://h:-1", "ws://h:0000080", "ws://user:pw@h",
                             "ws://h/#frag", "ws://h a", "ws://h/a b", "ws://h/ü", "ws://h/%zz", "ws://h/%4",
                             "ws://[::1", "ws://[zz]", "ws://[::1]x", "ws://h\n", "ws://h/\\x"}) {
        EXPECT_EQ(Url::parse(text), std::nullopt) << text;
    }
}

TEST(Url, QueryValuesKeepOnlyUnreservedCharacters) {
    EXPECT_EQ(percentEncodeQueryValue("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncodeQueryValue("a b&c=d+e/f?g#h%i"), "a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25i");
    EXPECT_EQ(percentEncodeQueryValue("İş ✓"), "%C4%B0%C5%9F%20%E2%9C%93");
    EXPECT_EQ(percentEncodeQueryValue(std::string_view("\0\x7f", 2)), "%00%7F");
}
