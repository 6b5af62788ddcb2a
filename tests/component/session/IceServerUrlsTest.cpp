// The ICE servers handed out by the rendezvous server, turned into the URLs webrtcbin takes.
#include "session/IceServerUrls.h"

#include <gtest/gtest.h>

using namespace Kovra;

namespace {

// One table row: the servers given, the STUN URL expected (empty when none is usable), the TURN
// URLs in order and each skipped URL with its reason.
struct UrlCase {
    const char* name;
    std::vector<IceServer> servers;
    std::string stun;
    std::vector<std::string> turn;
    std::vector<std::string> skipped;
};

// A server with URLs but no username or credential, as STUN servers are given.
IceServer stun(std::vector<std::string> urls) { return {std::move(urls), std::nullopt, std::nullopt}; }
// The defaults give every TURN server a username and password that both hold characters needing
// escapes in a URL.
IceServer turn(std::vector<std::string> urls, std::string user = "1800086400:abc",
               std::string password = "rdOll4L2DvT9EE5nhKeq00jnZuQ=") {
    return {std::move(urls), std::move(user), std::move(password)};
}

TEST(IceServerUrls, BuildsTheStackUrlsAndSaysWhatItLeavesOut) {
    // The default credentials as they must appear after percent-encoding: ':' becomes %3A and '='
    // becomes %3D.
    const std::string user = "1800086400%3Aabc";
    const std::string password = "rdRes6D4AdS5DA7lyYxp56skEtQ%3D";
    const std::vector<UrlCase> cases = {
        {"nothing", {}, "", {}, {}},
        {"STUN with a port", {stun({"stun:stun.example.net:19302"})}, "stun://stun.example.net:19302", {}, {}},
        {"STUN without a port gets 3478", {stun({"stun:127.0.0.1"})}, "stun://127.0.0.1:3478", {}, {}},
        {"STUN on IPv6", {stun({"stun:[2001:db8::1]:3478", "stun:[::1]"})}, "stun://[2001:db8::1]:3478", {},
         {"stun:[::1]: only one STUN server is used"}},
        {"TURN over UDP and TCP, credentials escaped",
         {turn({"turn:t.example.net:3478?transport=udp", "turn:t.example.net:443?transport=tcp", "turn:t.example.net"})},
         "",
         {"turn://" + user + ":" + password + "@t.example.net:3478?transport=udp",
          "turn://" + user + ":" + password + "@t.example.net:443?transport=tcp",
          "turn://" + user + ":" + password + "@t.example.net:3478"},
         {}},
        {"every reserved character of a password",
         {turn({"turn:[::1]:3478"}, "u", "a+b/c=d:e@f%g h~_.-")},
         "",
         {"turn://u:a%2Bb%2Fc%3Dd%3Ae%40f%25g%20h~_.-@[::1]:3478"},
         {}},
        {"TLS relay, missing credentials, other transports and schemes",
         {turn({"turns:t.example.net:443?transport=tcp", "turn:t.example.net:3478?transport=sctp"}),
          IceServer{{"turn:t.example.net:3478"}, std::nullopt, "p"},
          IceServer{{"turn:t.example.net:3478"}, "u", std::nullopt},
          IceServer{{"turn:t.example.net:3478"}, "", "p"},
          stun({"stuns:s.example.net:5349", "http://s.example.net", "stun://s.example.net:3478"})},
         "",
         {},
         {"turns:t.example.net:443?transport=tcp: no TLS relay here; use TURN over TCP instead",
          "turn:t.example.net:3478?transport=sctp: TURN over UDP or TCP only",
          "turn:t.example.net:3478: TURN without credentials", "turn:t.example.net:3478: TURN without credentials",
          "turn:t.example.net:3478: TURN without credentials",
          "stuns:s.example.net:5349: no TLS relay here; use TURN over TCP instead",
          "http://s.example.net: not a STUN or TURN URL",
          "stun://s.example.net:3478: not a STUN URL this agent can read"}},
        {"hosts and ports a URL cannot carry",
         {stun({"stun:", "stun::3478", "stun:host:", "stun:host:0", "stun:host:65536", "stun:host:12x",
                "stun:[::1", "stun:[]:3478", "stun:a b", "stun:h?transport=udp"}),
          turn({"turn:user@evil:3478", "turn:h/path", "turn:h#x"})},
         "",
         {},
         {"stun:: not a STUN URL this agent can read", "stun::3478: not a STUN URL this agent can read",
          "stun:host:: not a STUN URL this agent can read", "stun:host:0: not a STUN URL this agent can read",
          "stun:host:65536: not a STUN URL this agent can read", "stun:host:12x: not a STUN URL this agent can read",
          "stun:[::1: not a STUN URL this agent can read", "stun:[]:3478: not a STUN URL this agent can read",
          "stun:a b: not a STUN URL this agent can read", "stun:h?transport=udp: not a STUN URL this agent can read",
          "turn:user@evil:3478: not a TURN URL this agent can read", "turn:h/path: not a TURN URL this agent can read",
          "turn:h#x: not a TURN URL this agent can read"}},
        {"the first usable STUN server wins",
         {stun({"stun:bad:x", "stun:first.example.net"}), stun({"stun:second.example.net"})},
         "stun://first.example.net:3478",
         {},
         {"stun:bad:x: not a STUN URL this agent can read", "stun:second.example.net: only one STUN server is used"}},
    };
    // In every row each input URL ends up exactly once, in stunServer, turnServers or skipped, and
    // skipped keeps input order. A TURN server missing its username or password, or with an empty
    // username, has each of its URLs skipped separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto urls = IceServerUrls::from(c.servers);
        EXPECT_EQ(urls.stunServer, c.stun);
        EXPECT_EQ(urls.turnServers, c.turn);
        EXPECT_EQ(urls.skipped, c.skipped);
    }
}

}  // namespace
