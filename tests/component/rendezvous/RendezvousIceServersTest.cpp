// ICE servers in "authed": TURN credentials of the shared-secret REST scheme on a fixed wall
// clock, and the member as both endpoints receive it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tools/rendezvous/RendezvousIceServers.h"
#include "RendezvousTestSupport.h"

namespace Kovra::RendezvousTest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each case is a secret, a username and the Base64 password turnPassword must return for them; the
// third case uses the same secret and username that the json test below expects, so both tests pin
// one credential, and the username is streamed on failure to tell the cases apart.
TEST(RendezvousIceServersTest, TurnPasswordIsBase64OfHmacSha1) {
    struct Case {
        std::string secret, username, password;
    };
    for (const Case& c : {
             // Published HMAC-SHA1 vectors (RFC 2202 cases 1 and 2), in Base64.
             Case{std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
             Case{"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
             Case{"north", "1700086400:abc", "rdOll4L2DvT9EE5nhKeq00jnZuQ="},
             Case{"", "", "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
         }) {
        EXPECT_EQ(RendezvousIceServers::turnPassword(c.secret, c.username), c.password) << c.username;
    }
}

// Worked numbers: now is 1,700,082,800 s and the lifetime 3600 s, so the expiry is 1,700,086,400
// and the username becomes "1700086400:abc", the identity passed to json after a colon. All STUN
// urls share one entry holding only "urls", and all TURN urls share a second entry that adds
// username and credential.
TEST(RendezvousIceServersTest, UsernameExpiresOneLifetimeAfterNow) {
    RendezvousIceServers servers{.stunUrls = {"stun:stun.example.net:3478"},
                                 .turnUrls = {"turn:turn.example.net:3478?transport=udp",
                                              "turn:turn.example.net:443?transport=tcp"},
                                 .turnSecret = "north",
                                 .turnLifetime = 3600s};
    const auto now = std::chrono::system_clock::time_point(1'700'082'800s);
    const json expected = json::array({
        {{"urls", {"stun:stun.example.net:3478"}}},
        {{"urls", {"turn:turn.example.net:3478?transport=udp", "turn:turn.example.net:443?transport=tcp"}},
         {"username", "1700086400:abc"},
         {"credential", "rdOll4L2DvT9EE5nhKeq00jnZuQ="}},
    });
    EXPECT_EQ(servers.json(now, "abc"), expected);

    // With no TURN urls the whole TURN entry is left out rather than sent with an empty url list.
    // Once both lists are cleared, empty() is true even though turnSecret and turnLifetime are
    // still set.
    servers.turnUrls.clear();
    EXPECT_EQ(servers.json(now, "abc"), json::array({{{"urls", {"stun:stun.example.net:3478"}}}}));
    servers.stunUrls.clear();
    EXPECT_TRUE(servers.empty());
}

// Each predicate accepts only its own scheme, with or without the trailing "s", and wants a host
// straight after the colon: an empty host, the "//" form, an empty host before a port, a host with
// a space and a foreign scheme are refused by both.
TEST(RendezvousIceServersTest, UrlSchemes) {
    struct Case {
        const char* url;
        bool stun, turn;
    };
    for (const Case& c : {
             Case{"stun:stun.example.net:3478", true, false},
             Case{"stun:127.0.0.1", true, false},
             Case{"stuns:stun.example.net:5349", true, false},
             Case{"turn:turn.example.net:3478?transport=udp", false, true},
             Case{"turns:turn.example.net:443?transport=tcp", false, true},
             Case{"stun:", false, false},
             Case{"stun://stun.example.net", false, false},
             Case{"turn::3478", false, false},
             Case{"turn:host name", false, false},
             Case{"http://example.net", false, false},
             Case{"", false, false},
         }) {
        EXPECT_EQ(RendezvousIceServers::isStunUrl(c.url), c.stun) << c.url;
        EXPECT_EQ(RendezvousIceServers::isTurnUrl(c.url), c.turn) << c.url;
    }
}

// The server gets one STUN and one TURN url with a 24 h lifetime, and the wall clock starts at
// 1,800,000,000 s, so a credential issued at that moment expires at 1,800,086,400 s.
class AuthedIceServersTest : public RendezvousFixture {
protected:
    AuthedIceServersTest()
        : RendezvousFixture(RendezvousIceServers{.stunUrls = {"stun:127.0.0.1:3478"},
                                                 .turnUrls = {"turn:127.0.0.1:3478?transport=udp"},
                                                 .turnSecret = "shared secret",
                                                 .turnLifetime = 24h}) {
        queue.setWallTime(std::chrono::system_clock::time_point(1'800'000'000s));
    }

    // Signs the party in on the endpoint of `role` ("agent" or "viewer") and returns "authed".
    json signIn(Party& party, const std::string& role) {
        // Any role other than "agent" takes the viewer path.
        if (role == "agent") {
            connectAgent(party);
        } else {
            connectViewer(party);
        }
        send(party, {{"type", "auth"},
                     {"key", party.key()},
                     {"sig", party.keys.sign(authMessage(role, party.identity(), party.nonce))}});
        return party.link->next();
    }

    // The credential is recomputed with turnPassword from the same secret rather than written out,
    // and the username carries the party's identity, so two parties signing in at the same time
    // still get different usernames and credentials.
    json expectedServers(const Party& party) const {
        const std::string username = "1800086400:" + party.identity();
        return json::array({
            {{"urls", {"stun:127.0.0.1:3478"}}},
            {{"urls", {"turn:127.0.0.1:3478?transport=udp"}},
             {"username", username},
             {"credential", RendezvousIceServers::turnPassword("shared secret", username)}},
        });
    }
};

// The agent's "authed" holds only type and iceServers, while the viewer's also carries "device",
// its own identity; the clock is set again to the same instant so both expect the expiry
// 1,800,086,400.
TEST_F(AuthedIceServersTest, BothEndpointsGetTheServersWithTheirOwnCredentials) {
    Party agent;
    Party viewer;
    const json agentAuthed = signIn(agent, "agent");
    EXPECT_EQ(agentAuthed, (json{{"type", "authed"}, {"iceServers", expectedServers(agent)}}));

    queue.setWallTime(std::chrono::system_clock::time_point(1'800'000'000s));
    const json viewerAuthed = signIn(viewer, "viewer");
    EXPECT_EQ(viewerAuthed,
              (json{{"type", "authed"}, {"device", viewer.identity()}, {"iceServers", expectedServers(viewer)}}));
}

// Index 1 is the TURN entry, since the STUN entry comes first. Moving the clock 600 s between
// sign-ins moves the expiry from 1,800,086,400 to 1,800,087,000, and with it the signed
// credential.
TEST_F(AuthedIceServersTest, CredentialsFollowTheWallClockAtSignIn) {
    Party first;
    Party later;
    const json before = signIn(first, "viewer");
    queue.setWallTime(std::chrono::system_clock::time_point(1'800'000'600s));
    const json after = signIn(later, "viewer");
    EXPECT_EQ(before["iceServers"][1]["username"], "1800086400:" + first.identity());
    EXPECT_EQ(after["iceServers"][1]["username"], "1800087000:" + later.identity());
    EXPECT_NE(before["iceServers"][1]["credential"], after["iceServers"][1]["credential"]);
}

TEST_F(AuthedIceServersTest, LogsNeverCarryTheCredential) {
    Party viewer;
    const json authed = signIn(viewer, "viewer");
    const std::string credential = authed["iceServers"][1]["credential"];
    // Every captured log line is searched for the exact credential text sent in "authed".
    for (const auto& line : logLines) EXPECT_EQ(line.find(credential), std::string::npos) << line;
}

}  // namespace
}  // namespace Kovra::RendezvousTest
