#pragma once

// Helpers for end-to-end tests that drive the real programs (kovra-agent, kovra-rendezvous,
// kovra-viewer) as child processes on the test desktop (scripts/with-test-desktop).
//
// Output of every child is read on a thread of its own as it comes, so a chatty process never
// blocks on a full pipe while the test waits on another one. Waiting also runs the default GLib
// main context, so D-Bus helpers of the test (stand-in watchers, monitors) keep working.
// KOVRA_E2E_ECHO=1 copies every child's lines to standard error as they come.

#include <sys/types.h>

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
using Duration = std::chrono::milliseconds;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Paths of the programs under test, fixed at build time.
const char* agentBinary();
const char* rendezvousBinary();
const char* viewerBinary();

// True inside scripts/with-test-desktop (display, session bus, keyring, sound server).
bool onTestDesktop();

// Runs the default GLib main context for a while (lets test-side D-Bus objects answer).
void pump(Duration duration);

// A user account of its own: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME in a fresh
// temporary folder, removed again at the end. The desktop's session bus (and so the keyring
// holding the agent's identity key) stays shared; paired devices and settings are per home.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    Environment environment() const;

private:
    std::filesystem::path path_;
};

enum class Stream { out, err };

// A child process with its standard input, output and error on pipes. Output is split into
// lines. The destructor stops a process still running (SIGTERM, then SIGKILL after 10 s).
class Process {
public:
    // argv[0] is the program's path; env entries are set on top of this process's environment.
    Process(std::vector<std::string> argv, const Environment& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write(std::string_view text);  // to standard input
    void closeInput();
    void signal(int signo);
    // SIGKILL and reap.
    void kill();
    // Waits for the exit: the exit code, or 128 + signal number; nothing on time-out.
    std::optional<int> wait(Duration timeout);
    bool running();

    // Lines read so far; `from` in the waits below is such a count (earlier lines are skipped).
    std::size_t lineCount(Stream stream) const;
    std::vector<std::string> lines(Stream stream) const;
    // The first line at index `from` or later that matches, waiting up to `timeout` for it.
    std::optional<std::string> waitForLine(Stream stream, const std::function<bool(std::string_view)>& match,
                                           Duration timeout, std::size_t from = 0);
    // Same, for a line containing `text`.
    std::optional<std::string> waitForLine(Stream stream, std::string_view text, Duration timeout,
                                           std::size_t from = 0);
    // Both streams, for failure messages.
    std::string transcript() const;

private:
    struct Shared;
    void reap(int options);

    std::string name_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

// kovra-rendezvous listening on `listen` (127.0.0.1:0 picks a port); `url` is what it announced.
class Rendezvous {
public:
    explicit Rendezvous(const std::string& listen = "127.0.0.1:0");
    std::string url;    // ws://127.0.0.1:PORT
    std::string listen; // 127.0.0.1:PORT, to start a server again on the same port
    Process process;
};

// kovra-agent with the terminal interface (or --ui gtk) in its own home.
class Agent {
public:
    Agent(const TempHome& home, const std::string& signalBase, const std::string& ui = "terminal",
          const Environment& extraEnv = {});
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
// Returns the viewer's "paired …" line; on failure, nothing and `failure` says why.
std::optional<std::string> pairViewer(Agent& agent, const Rendezvous& server, const std::filesystem::path& key,
                                      const std::string& name, std::string& failure);

// Arguments for `kovra-viewer join` against this server with this key (add the options).
std::vector<std::string> viewerJoin(const Rendezvous& server, const std::filesystem::path& key,
                                    const std::vector<std::string>& options);

}  // namespace Kovra::E2e
