#pragma once

// Helpers for end-to-end tests that drive the real programs (kovra-agent, kovra-rendezvous,
// kovra-viewer) as child processes on the test desktop (scripts/with-test-desktop).
//
// Output of every child is read on a thread of its own as it comes, so a chatty process never
// blocks on a full pipe while the test waits on another one. Waiting also runs the default GLib
// main context, so D-Bus helpers of the test (stand-in watchers, monitors) keep working.
// KOVRA_E2E_ECHO=1 copies every child's lines to standard error as they come.

#include "tests/support/ChildProcess.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestHome.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Kovra::E2e {

using namespace std::chrono_literals;
using Testing::Duration;
using Testing::Environment;
using Testing::pump;

using Testing::Stream;
using Process = Testing::ChildProcess;
using TempHome = Testing::TestHome;
using Rendezvous = Testing::RendezvousProcess;

// Paths of the programs under test, fixed at build time.
const char* agentBinary();
using Testing::rendezvousBinary;
const char* viewerBinary();

// True inside scripts/with-test-desktop (display, session bus, keyring, sound server).
bool onTestDesktop();

// kovra-agent with the terminal interface (or --ui gtk) in its own home; `arguments` go after
// the agent's own, `launcher` before the program (e.g. `ip netns exec NAME`).
class Agent {
public:
    Agent(const TempHome& home, const std::string& signalBase, const std::string& ui = "terminal",
          const Environment& extraEnv = {}, const std::vector<std::string>& arguments = {},
          const std::vector<std::string>& launcher = {});
    Process process;

    // Waits for the menu's status line "Kovra — Hazır" (signed in).
    bool waitSignedIn(Duration timeout, std::size_t from = 0);
    // The number the last printed menu gives the item with this title (0: none).
    int menuNumber(const std::string& title) const;
    // Closes the setup window shown at first launch (terminal interface) so the menu takes input.
    bool closeSetup(Duration timeout);
    // Waits until the menu offers the item, then chooses it.
    bool choose(const std::string& title, Duration timeout);
};

// The agent's menu texts.
inline constexpr const char* menuReady = "Kovra — Hazır";
inline constexpr const char* menuAddPhone = "iPhone ekle…";
inline constexpr const char* allowButton = "İzin ver";
inline std::string menuConnected(const std::string& device) { return "Kovra — " + device + " bağlı"; }

// Pairs a new viewer key with the agent: opens pairing from the agent's menu, runs
// `kovra-viewer pair` with the printed link and allows the phone on the agent.
// Returns the viewer's "paired …" line; on failure, nothing and `failure` says why. `launcher`
// goes before the viewer's command line.
std::optional<std::string> pairViewer(Agent& agent, const Rendezvous& server, const std::filesystem::path& key,
                                      const std::string& name, std::string& failure,
                                      const std::vector<std::string>& launcher = {});

// Arguments for `kovra-viewer join` against this server with this key (add the options).
std::vector<std::string> viewerJoin(const Rendezvous& server, const std::filesystem::path& key,
                                    const std::vector<std::string>& options);

}  // namespace Kovra::E2e
