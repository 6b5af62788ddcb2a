#include "tests/support/ChildProcess.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Kovra::Testing {
namespace {

using namespace std::chrono_literals;

// A kovra-agent process with the terminal interface: its output lines are collected as they
// come, lines can be typed into it.
class AgentProcess {
public:
    AgentProcess(const Environment& env, const std::string& signalBase)
        : AgentProcess(env, std::vector<std::string>{"--signal-base", signalBase}) {}
    AgentProcess(const Environment& env, std::vector<std::string> flags) : process_(argv(std::move(flags)), env) {
        EXPECT_TRUE(process_.started()) << "cannot start kovra-agent";
    }

    void type(const std::string& text) { ASSERT_TRUE(process_.write(text)); }

    bool exited() { return !process_.running(); }
    int exitStatus() { return process_.wait(0ms).value_or(-1); }

    std::vector<std::string> lines() const { return process_.lines(Stream::out); }
    std::size_t count(const std::string& line) const {
        const auto output = lines();
        return static_cast<std::size_t>(std::count(output.begin(), output.end(), line));
    }
    // The number the last printed menu gives the item with this title (0: none).
    int menuNumber(const std::string& title) const {
        const auto output = lines();
        for (auto line = output.rbegin(); line != output.rend(); ++line) {
            const auto mark = line->find(") " + title);
            if (mark != std::string::npos && line->size() == mark + 2 + title.size()) return std::atoi(line->c_str());
            if (*line == "[menu]" || *line == "[menu dimmed]") break;
        }
        return 0;
    }
    std::string transcript() const { return process_.transcript(); }
    std::vector<std::string> errors() const { return process_.lines(Stream::err); }

private:
    static std::vector<std::string> argv(std::vector<std::string> flags) {
        std::vector<std::string> all{KOVRA_AGENT_BINARY, "--ui", "terminal"};
        all.insert(all.end(), flags.begin(), flags.end());
        return all;
    }

    ChildProcess process_;
};

// A user account of its own (config and data folders in a temporary home) on the test desktop.
struct AgentProcessTest : ::testing::Test {
    TestHome testHome;
    const std::filesystem::path home = testHome.path();
    Environment environment = testHome.environment();

    // The output is read on threads of their own: look again every few milliseconds.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pump(20ms);
        }
        return true;
    }
};

TEST_F(AgentProcessTest, SignsInAndASecondLaunchShowsTheSetupWindowOfTheFirst) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    }
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());

    AgentProcess first(environment, server.url);
    // The server accepted the signed challenge: the menu says the agent is ready.
    ASSERT_TRUE(runUntil([&] { return first.count("Kovra — Hazır") > 0 || first.exited(); })) << first.transcript();
    ASSERT_FALSE(first.exited()) << first.transcript();
    // First launch: the setup window is up.
    EXPECT_EQ(first.count("[setup] Kovra"), 1u) << first.transcript();
    const auto firstLines = first.lines();
    EXPECT_EQ(std::count_if(firstLines.begin(), firstLines.end(),
                            [](const std::string& line) { return line.starts_with("kovra://"); }),
              0);

    // Closing the setup window gives the numbered menu.
    first.type("0\n");
    ASSERT_TRUE(runUntil([&] { return first.menuNumber("Kovra'dan çık") > 0; })) << first.transcript();

    AgentProcess second(environment, server.url);
    ASSERT_TRUE(runUntil([&] { return second.exited(); }));
    EXPECT_EQ(second.exitStatus(), 0);
    EXPECT_TRUE(second.lines().empty()) << second.transcript();
    ASSERT_TRUE(runUntil([&] { return first.count("[setup] Kovra") == 2; })) << first.transcript();

    // Quitting from the menu ends the process cleanly.
    first.type("0\n");
    ASSERT_TRUE(runUntil([&] { return first.menuNumber("Kovra'dan çık") > 0; })) << first.transcript();
    first.type(std::to_string(first.menuNumber("Kovra'dan çık")) + "\n");
    ASSERT_TRUE(runUntil([&] { return first.exited(); })) << first.transcript();
    EXPECT_EQ(first.exitStatus(), 0);
}

TEST_F(AgentProcessTest, WithoutASessionBusItRunsWithoutTheGuard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-bus");
    // No secret service either: the key falls back to its file in the data folder.
    AgentProcess agent(environment, server.url);
    ASSERT_TRUE(runUntil([&] { return agent.count("Kovra — Hazır") > 0 || agent.exited(); })) << agent.transcript();
    ASSERT_FALSE(agent.exited()) << agent.transcript();
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Kovra" / "identity.key"));
}

TEST_F(AgentProcessTest, SaveKeepsTheServerForStartsWithoutArguments) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    // No guard, so that the agents below need not quit in turn.
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-bus");
    const auto file = home / "config" / "Kovra" / "agent.conf";

    AgentProcess refused(environment, std::vector<std::string>{"--signal-base", "not a url", "--save"});
    ASSERT_TRUE(runUntil([&] { return refused.exited(); }));
    EXPECT_EQ(refused.exitStatus(), 2);
    const auto errors = refused.errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& line) { return line.find("--signal-base") != std::string::npos; }))
        << refused.transcript();
    EXPECT_FALSE(std::filesystem::exists(file));

    {
        AgentProcess saving(environment, std::vector<std::string>{"--signal-base", server.url, "--save"});
        ASSERT_TRUE(runUntil([&] { return saving.count("Kovra — Hazır") > 0 || saving.exited(); }))
            << saving.transcript();
        ASSERT_FALSE(saving.exited()) << saving.transcript();
    }
    ASSERT_TRUE(std::filesystem::exists(file));

    // What the login item does: no arguments at all.
    AgentProcess plain(environment, std::vector<std::string>{});
    ASSERT_TRUE(runUntil([&] { return plain.count("Kovra — Hazır") > 0 || plain.exited(); })) << plain.transcript();
    ASSERT_FALSE(plain.exited()) << plain.transcript();
}

}  // namespace
}  // namespace Kovra::Testing
