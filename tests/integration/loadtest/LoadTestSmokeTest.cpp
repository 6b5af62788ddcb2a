// kovra-loadtest, small, against the real kovra-rendezvous on 127.0.0.1. Only what it counts is
// checked; its timings are figures to print, never asserted.
#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestFolder.h"

using namespace std::chrono_literals;
using Kovra::Testing::ChildProcess;
using Kovra::Testing::RendezvousProcess;
using Kovra::Testing::Stream;
using nlohmann::json;

namespace {

// Twelve computers and six phones. The expected figures come from these: paired, sessions and byes
// equal phones, server connections equal computers + phones (18), and connect_failed equals
// computers.
constexpr int computers = 12;
constexpr int phones = 6;

// The result of one load-test run. transcript is streamed after failing assertions, so the tool's
// own output explains a failure.
struct Outcome {
    std::optional<int> exitCode;
    json figures;  // the --json line, null when there was none
    std::string transcript;
};

// The workload is fixed at rate 60, 2 seconds and stall 20, with --json. The run waits up to 120
// s. Each stdout line starting with '{' is parsed, so the last such line is the one kept.
Outcome runLoadTest(const std::string& url, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {KOVRA_LOADTEST_BINARY,    "--server", url, "--computers", std::to_string(computers),
                                     "--phones", std::to_string(phones), "--rate", "60", "--seconds", "2",
                                     "--stall", "20", "--json"};
    // Removes elements 1 and 2 ("--server" and the empty url). For example, the Redis test then
    // supplies two "--server" pairs through extra.
    if (url.empty()) argv.erase(argv.begin() + 1, argv.begin() + 3);  // the servers come in `extra`
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess loadTest(argv);
    Outcome outcome;
    outcome.exitCode = loadTest.wait(120s);
    for (const auto& line : loadTest.lines(Stream::out)) {
        // With exceptions off, a malformed line gives a discarded value rather than a throw. That
        // value is not an object, so the is_object assertions report it along with the transcript.
        if (line.starts_with("{")) outcome.figures = json::parse(line, nullptr, false);
    }
    outcome.transcript = loadTest.transcript();
    return outcome;
}

// name becomes the test-name suffix through the instantiation's name lambda, and PrintTo prints
// it.
struct ServerCase {
    const char* name;
    bool givePid;  // else the load test finds the process listening on the port
};

// gtest calls this to print the parameter in failure messages, instead of a byte dump of the
// struct.
void PrintTo(const ServerCase& serverCase, std::ostream* out) {
    *out << serverCase.name;
}

class LoadTestAgainstServer : public testing::TestWithParam<ServerCase> {};

TEST_P(LoadTestAgainstServer, EveryPhoneJoinsAndEveryStampedMessageIsRelayedWithoutAnError) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    std::vector<std::string> extra;
    // With givePid the tool is given the server's pid; otherwise it must find the process by its
    // port. Either way, stats["pid"] must equal the real pid.
    if (GetParam().givePid) extra = {"--server-pid", std::to_string(server.process.pid())};
    const auto outcome = runLoadTest(server.url, extra);

    ASSERT_EQ(outcome.exitCode, 0) << outcome.transcript;
    const auto& figures = outcome.figures;
    ASSERT_TRUE(figures.is_object()) << outcome.transcript;
    // An empty object means no error kind was counted. The failing-server test shows the shape:
    // kind → count.
    EXPECT_EQ(figures["errors"], json::object()) << outcome.transcript;
    EXPECT_EQ(figures["computersSignedIn"], computers);
    EXPECT_EQ(figures["phonesSignedIn"], phones);
    EXPECT_EQ(figures["paired"], phones);
    // A session counts once the phone got its verified offer and the computer its verified answer.
    EXPECT_EQ(figures["sessions"], phones);
    EXPECT_EQ(figures["byes"], phones);
    EXPECT_GT(figures["steadySent"].get<int>(), 0);
    // Every stamped message sent in the steady phase must have come back relayed, so none are
    // lost.
    EXPECT_EQ(figures["relayed"], figures["steadySent"]);
    EXPECT_EQ(figures["notRelayed"], 0);
    ASSERT_TRUE(figures.contains("latencyMs")) << outcome.transcript;
    for (const char* figure : {"p50", "p99", "max"}) {
        ASSERT_TRUE(figures["latencyMs"][figure].is_number()) << figure;
        EXPECT_GT(figures["latencyMs"][figure].get<double>(), 0) << figure;
    }

    // The tool reports one stats entry per server it was given.
    ASSERT_EQ(figures["servers"].size(), 1u);
    const auto& stats = figures["servers"][0];
    EXPECT_EQ(stats["pid"], server.process.pid());
    // 12 + 6 = 18: every client holds one connection to the single server.
    EXPECT_EQ(stats["connections"], computers + phones);
    for (const char* figure : {"residentMB", "bytesPerConnection", "signInCpuPercent", "steadyCpuPercent"}) {
        EXPECT_TRUE(stats[figure].is_number()) << figure << "\n" << outcome.transcript;
    }
    EXPECT_GT(stats["residentMB"].get<double>(), 0);
}

INSTANTIATE_TEST_SUITE_P(ServerProcess, LoadTestAgainstServer,
                         testing::Values(ServerCase{"pid_given", true}, ServerCase{"found_by_port", false}),
                         [](const testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// Phones on one instance, their computers on the other: every pairing, join, offer, answer and
// stamped message crosses Redis.
TEST(LoadTest, TwoInstancesThroughRedisServeEveryPhoneFromTheOtherInstance) {
    Kovra::Testing::TestFolder folder("loadtest-redis");
    Kovra::Testing::RedisServer redis(folder.path());
    ASSERT_TRUE(redis.start()) << redis.transcript();
    // Both instances use the same Redis URL. The load test gets both urls, so clients are spread
    // across two processes.
    RendezvousProcess first("127.0.0.1:0", {"--redis", redis.url()});
    RendezvousProcess second("127.0.0.1:0", {"--redis", redis.url()});
    ASSERT_FALSE(first.url.empty());
    ASSERT_FALSE(second.url.empty());
    // The empty url makes runLoadTest drop its own "--server" pair.
    const auto outcome = runLoadTest("", {"--server", first.url, "--server", second.url});

    // Both servers' transcripts are appended to the failure message, since a relay through Redis
    // can fail on either side.
    ASSERT_EQ(outcome.exitCode, 0) << outcome.transcript << first.process.transcript() << second.process.transcript();
    const auto& figures = outcome.figures;
    ASSERT_TRUE(figures.is_object()) << outcome.transcript;
    EXPECT_EQ(figures["errors"], json::object()) << outcome.transcript;
    EXPECT_EQ(figures["paired"], phones);
    EXPECT_EQ(figures["sessions"], phones);
    EXPECT_EQ(figures["byes"], phones);
    EXPECT_GT(figures["steadySent"].get<int>(), 0);
    EXPECT_EQ(figures["relayed"], figures["steadySent"]);
    ASSERT_EQ(figures["servers"].size(), 2u);
}

// The inner block ends the server's lifetime before the run, leaving a url with no server expected
// behind it.
TEST(LoadTest, ServerThatIsGoneGivesConnectErrorsAndAFailingExit) {
    std::string url;
    {
        RendezvousProcess server;
        ASSERT_FALSE(server.url.empty());
        url = server.url;
    }
    const auto outcome = runLoadTest(url, {});

    EXPECT_EQ(outcome.exitCode, 1) << outcome.transcript;
    ASSERT_TRUE(outcome.figures.is_object()) << outcome.transcript;
    // Exactly one connect_failed per computer (12) and no other error kind. The failed run must
    // then exit with 1.
    EXPECT_EQ(outcome.figures["errors"], (json{{"connect_failed", computers}})) << outcome.transcript;
    EXPECT_EQ(outcome.figures["computersSignedIn"], 0);
    EXPECT_EQ(outcome.figures["sessions"], 0);
}

TEST(LoadTest, RefusesServersOffLoopback) {
    // Each url must be refused with exit code 2 before any run: a non-loopback address, a
    // hostname, the wss scheme, and a loopback url without a port.
    for (const char* url : {"ws://192.0.2.1:8443", "ws://example.com:8443", "wss://127.0.0.1:8443", "ws://127.0.0.1"}) {
        ChildProcess loadTest({KOVRA_LOADTEST_BINARY, "--server", url});
        EXPECT_EQ(loadTest.wait(30s), 2) << url << "\n" << loadTest.transcript();
    }
}

}  // namespace
