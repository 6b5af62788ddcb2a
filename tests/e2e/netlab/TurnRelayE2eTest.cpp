// The real agent and kovra-viewer with no route between them: the computer and the phone each
// reach only the middle namespace of a relayed link, where coturn and kovra-rendezvous run. The
// session has to go through the relay the server hands out; with credentials from a secret
// coturn does not share, it fails and the viewer says that no relay could be allocated.
#include "E2eHarness.h"
#include "tests/support/TestFolder.h"
#include "tests/support/TurnServer.h"
#include "tests/support/netlab/LinkEmulator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace Kovra::E2e {
namespace {

using Testing::LinkEmulator;
using Side = LinkEmulator::Side;

constexpr std::uint16_t turnPort = 3478;
constexpr const char* turnSecret = "relayed-link-secret";
constexpr long turnTtlSeconds = 600;

int framesOf(const std::string& statsLine) {
    const auto at = statsLine.find(" frames=");
    return at == std::string::npos ? 0 : std::atoi(statsLine.c_str() + at + 8);
}

long unixSeconds(std::chrono::system_clock::time_point time) {
    return long(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// The expiry in the username of each allocation coturn granted ("user <EXPIRY:id>").
std::vector<long> grantedExpiries(const std::vector<std::string>& log) {
    std::vector<long> expiries;
    for (const auto& line : log) {
        const auto user = line.find("user <");
        if (user != std::string::npos && line.find("ALLOCATE processed, success") != std::string::npos)
            expiries.push_back(std::atol(line.c_str() + user + 6));
    }
    return expiries;
}

class RelayedSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
        const auto reason = LinkEmulator::unavailableReason();
        ASSERT_TRUE(reason.empty()) << reason;
        ASSERT_EQ(::access(Testing::TurnServer::binary, X_OK), 0)
            << Testing::TurnServer::binary << " missing (Debian package coturn)";
        link.emplace(Testing::LinkSettings{}, LinkEmulator::uniqueName(), LinkEmulator::Topology::relayed);
        turn.emplace(LinkEmulator::relayAddress, turnPort, turnSecret, folder.path(), link->inside(Side::mid, {}));
        for (const Side side : {Side::computer, Side::phone}) {
            const auto probe = link->socket(side, AF_INET, SOCK_DGRAM);
            ASSERT_TRUE(turn->waitAnswering(probe.get(), 10s)) << "coturn is out of reach\n" << turn->process.transcript();
        }
    }

    void TearDown() override {
        if (!HasFailure()) return;
        if (agent) std::cerr << "--- agent\n" << agent->process.transcript();
        if (server) std::cerr << "--- rendezvous\n" << server->process.transcript();
        if (turn) std::cerr << "--- coturn\n" << turn->process.transcript();
    }

    // kovra-rendezvous in the middle, handing out coturn over UDP and TCP with credentials made
    // from `secret`; the agent on the computer's end signed in to it; the phone paired.
    void start(const std::string& secret) {
        const auto secretFile = folder.path() / "turn.secret";
        std::ofstream(secretFile) << secret << "\n";
        server.emplace(std::string(LinkEmulator::relayAddress) + ":0",
                       std::vector<std::string>{"--turn-url", turn->url("udp"), "--turn-url", turn->url("tcp"),
                                                "--turn-secret-file", secretFile.string(), "--turn-ttl",
                                                std::to_string(turnTtlSeconds)},
                       link->inside(Side::mid, {}));
        ASSERT_FALSE(server->url.empty()) << server->process.transcript();
        agent.emplace(home, server->url, "terminal", LinkEmulator::desktopEnvironment(), std::vector<std::string>{},
                      link->inside(Side::computer, {}));
        ASSERT_TRUE(agent->waitSignedIn(60s)) << agent->process.transcript();
        ASSERT_TRUE(agent->closeSetup(30s)) << agent->process.transcript();
        std::string failure;
        ASSERT_TRUE(pairViewer(*agent, *server, phoneKey, "Relayed Phone", failure, link->inside(Side::phone, {})))
            << failure;
    }

    std::vector<std::string> join(const std::vector<std::string>& options) const {
        return link->inside(Side::phone, viewerJoin(*server, phoneKey, options));
    }

    Testing::TestFolder folder{"kovra-relayed"};
    TempHome home;
    TempHome phone;
    const std::filesystem::path phoneKey = phone.path() / "phone.key";
    std::optional<LinkEmulator> link;
    std::optional<Testing::TurnServer> turn;
    std::optional<Rendezvous> server;
    std::optional<Agent> agent;
};

TEST_F(RelayedSession, ConnectsThroughTheRelayAndDecodes) {
    const long before = unixSeconds(std::chrono::system_clock::now());
    ASSERT_NO_FATAL_FAILURE(start(turnSecret));
    Process viewer(join({"--seconds", "5"}));
    // The viewer takes the server's TURN URLs, not its own settings.
    EXPECT_TRUE(viewer.waitForLine(Stream::err,
                                   "ICE servers from the server: " + turn->url("udp") + " " + turn->url("tcp"), 30s))
        << viewer.transcript();
    const auto pair = viewer.waitForLine(Stream::out, [](std::string_view line) { return line.starts_with("ice-pair "); },
                                         30s);
    ASSERT_TRUE(pair) << viewer.transcript();
    // No other path exists, and the pair names it.
    EXPECT_NE(pair->find("=relay/"), std::string::npos) << *pair;
    EXPECT_NE(pair->find(std::string(LinkEmulator::relayAddress) + ":"), std::string::npos) << *pair;

    const auto first = viewer.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("first-frame "); }, 30s);
    ASSERT_TRUE(first) << viewer.transcript();
    EXPECT_TRUE(first->starts_with("first-frame 1920x1080 ")) << *first;
    ASSERT_EQ(viewer.wait(30s), 0) << viewer.transcript();
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended seconds", 0ms)) << viewer.transcript();
    int frames = 0;
    for (const auto& line : viewer.lines(Stream::out))
        if (line.starts_with("stats ")) frames = framesOf(line);
    // An unchanged screen still sends a picture every half second.
    EXPECT_GE(frames, 4) << viewer.transcript();
    EXPECT_TRUE(agent->process.waitForLine(Stream::err, "peer-to-peer connection established", 0ms))
        << agent->process.transcript();

    // The relay was granted to credentials that expire --turn-ttl after sign-in (coturn refuses
    // them after that: integration.turn).
    const long after = unixSeconds(std::chrono::system_clock::now());
    const auto expiries = grantedExpiries(turn->process.lines(Stream::out));
    EXPECT_FALSE(expiries.empty()) << turn->process.transcript();
    for (const long expiry : expiries) {
        EXPECT_GE(expiry, before + turnTtlSeconds);
        EXPECT_LE(expiry, after + turnTtlSeconds);
    }
}

TEST_F(RelayedSession, CredentialsFromAnotherSecretFailNamingTheRelay) {
    ASSERT_NO_FATAL_FAILURE(start("not-the-relay-secret"));
    Process viewer(join({"--seconds", "60"}));
    const std::string servers = turn->url("udp") + ", " + turn->url("tcp");
    EXPECT_TRUE(viewer.waitForLine(Stream::err, "warning: no relay could be allocated on the TURN server (" + servers + ")",
                                   30s))
        << viewer.transcript();
    ASSERT_EQ(viewer.wait(60s), 1) << viewer.transcript();
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended ice_failed", 0ms)) << viewer.transcript();
    // Whichever end gives up first, the viewer's failure names the relay.
    EXPECT_TRUE(viewer.waitForLine(
        Stream::err,
        [&](std::string_view line) {
            return line.starts_with("error: the ICE connection failed") &&
                   line.ends_with("; no relay could be allocated on the TURN server (" + servers + ")");
        },
        0ms))
        << viewer.transcript();
    EXPECT_FALSE(viewer.waitForLine(Stream::out, "first-frame ", 0ms)) << viewer.transcript();
}

}  // namespace
}  // namespace Kovra::E2e
