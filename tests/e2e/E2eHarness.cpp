/*
 * Starts the programs under test as child processes and drives the agent's terminal menu by
 * reading the lines it prints and writing choices to its standard input. Agent builds one process
 * from a launcher prefix, the agent binary with its interface and signal base, and the caller's
 * arguments, in the home's environment. Its methods wait on output lines counted from a given
 * index, so lines printed earlier are not matched again. pairViewer chains the steps: choose the
 * add-phone item, read the printed link, run the viewer's pair command with it, answer the agent's
 * confirmation, then wait for the viewer's paired line and exit status.
 */
#include "E2eHarness.h"

#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

extern char** environ;

namespace Kovra::E2e {

// The agent's path is fixed when the test is built; unlike the viewer's, it has no override.
const char* agentBinary() { return KOVRA_AGENT_BINARY; }
const char* viewerBinary() {
    // Another build of the viewer (e.g. with sanitizers) can stand in.
    if (const char* other = std::getenv("KOVRA_VIEWER"); other && *other) return other;
    // Used when KOVRA_VIEWER is unset or empty.
    return KOVRA_VIEWER_BINARY;
}

bool onTestDesktop() {
    // All three variables must be set; their values are not looked at, so a set but empty DISPLAY
    // still counts.
    return std::getenv("KOVRA_TEST_DESKTOP") && std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// MARK: Agent

Agent::Agent(const TempHome& home, const std::string& signalBase, const std::string& ui, const Environment& extraEnv,
             const std::vector<std::string>& arguments, const std::vector<std::string>& launcher)
    : process(
          [&] {
              // The launcher's words come first, so the agent runs as an argument of that command;
              // the agent's own options follow, then the caller's arguments.
              std::vector<std::string> argv = launcher;
              argv.insert(argv.end(), {agentBinary(), "--ui", ui, "--signal-base", signalBase});
              argv.insert(argv.end(), arguments.begin(), arguments.end());
              return argv;
          }(),
          [&] {
              // The home's variables come first and extraEnv is appended after them.
              auto env = home.environment();
              env.insert(env.end(), extraEnv.begin(), extraEnv.end());
              return env;
          }()) {}

bool Agent::waitSignedIn(Duration timeout, std::size_t from) {
    // Only a line exactly equal to menuReady counts; `from` lets a caller ignore lines printed
    // before a given count.
    return process.waitForLine(Stream::out, [](std::string_view line) { return line == menuReady; }, timeout, from)
        .has_value();
}

int Agent::menuNumber(const std::string& title) const {
    // Scans the output newest first, so the latest menu wins. A line counts only when it ends with
    // ") " and the title, and atoi reads its leading number: "3) Title" gives 3. The scan stops at
    // the nearest menu header, so items of older menus are never used; 0 when nothing matched.
    const auto output = process.lines(Stream::out);
    for (auto line = output.rbegin(); line != output.rend(); ++line) {
        const auto mark = line->find(") " + title);
        if (mark != std::string::npos && line->size() == mark + 2 + title.size()) return std::atoi(line->c_str());
        if (*line == "[menu]" || *line == "[menu dimmed]") break;
    }
    return 0;
}

bool Agent::closeSetup(Duration timeout) {
    if (!process.waitForLine(Stream::out, [](std::string_view line) { return line.starts_with("[setup] "); },
                             timeout)) {
        return false;
    }
    // Counted before writing, so a menu line printed earlier cannot satisfy the wait.
    const auto from = process.lineCount(Stream::out);
    process.write("0\n");
    return process.waitForLine(Stream::out, [](std::string_view line) { return line == "[menu]"; }, timeout, from)
        .has_value();
}

bool Agent::choose(const std::string& title, Duration timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Re-reads the output every 50 ms while pumping; gives up at the deadline or when the agent
    // has exited.
    while (menuNumber(title) <= 0) {
        if (std::chrono::steady_clock::now() >= end || !process.running()) return false;
        pump(50ms);
    }
    // The number is looked up again, from the menu at hand when writing.
    process.write(std::to_string(menuNumber(title)) + "\n");
    return true;
}

std::optional<std::string> pairViewer(Agent& agent, const Rendezvous& server, const std::filesystem::path& key,
                                      const std::string& name, std::string& failure,
                                      const std::vector<std::string>& launcher) {
    // Taken before choosing, so the link found is the one printed for this request.
    auto from = agent.process.lineCount(Stream::out);
    if (!agent.choose(menuAddPhone, 30s)) {
        failure = "the agent's menu offers no pairing";
        return std::nullopt;
    }
    const auto link = agent.process.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("kovra://pair?"); }, 30s, from);
    if (!link) {
        failure = "the agent printed no pairing link";
        return std::nullopt;
    }
    // Reset so the alert and its button must come after the viewer was started.
    from = agent.process.lineCount(Stream::out);
    auto argv = launcher;
    argv.insert(argv.end(), {viewerBinary(), "pair", "--key", key.string(), "--name", name, "--server", server.url,
                             "--timeout", "60", *link});
    // The viewer process lives only for the length of this call.
    Process viewer(std::move(argv));
    // The confirmation alert, then its allow button.
    if (!agent.process.waitForLine(Stream::out, "[alert] “" + name + "”", 60s, from)) {
        failure = "the agent asked for no confirmation";
        return std::nullopt;
    }
    const auto allow = agent.process.waitForLine(
        Stream::out, [](std::string_view line) { return line.ends_with(std::string(") ") + allowButton); }, 10s,
        from);
    if (!allow) {
        failure = "the confirmation alert has no allow button";
        return std::nullopt;
    }
    // atoi reads the leading number of the allow button's menu line.
    agent.process.write(std::to_string(std::atoi(allow->c_str())) + "\n");
    auto paired = viewer.waitForLine(Stream::out, [](std::string_view line) { return line.starts_with("paired "); },
                                     60s);
    // Both the viewer's paired line and an exit status of 0 are required; on failure the viewer's
    // whole transcript goes into `failure`.
    const auto status = viewer.wait(30s);
    if (!paired || status != 0) {
        failure = "kovra-viewer pair did not succeed:\n" + viewer.transcript();
        return std::nullopt;
    }
    return paired;
}

std::vector<std::string> viewerJoin(const Rendezvous& server, const std::filesystem::path& key,
                                    const std::vector<std::string>& options) {
    // `options` are appended after the key and the server.
    std::vector<std::string> argv{viewerBinary(), "join", "--key", key.string(), "--server", server.url};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace Kovra::E2e
