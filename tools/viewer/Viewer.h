#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Kovra {

// A headless phone: pairs with a computer through the rendezvous server and joins it as a
// viewer, printing what it sees as machine-readable lines.
namespace Viewer {

// Where the viewer's lines go: results on `line` (stdout in the tool), diagnostics on `error`
// (stderr). Neither ever receives the device key.
struct Output {
    std::function<void(const std::string&)> line;
    std::function<void(const std::string&)> error;
};

struct PairOptions {
    std::string keyFile;
    std::string name = "Kovra Viewer";
    std::optional<std::string> server;  // ws:// or wss:// base; default wss://<h of the link>
    std::string url;                    // the pairing link
    // The user confirms on the computer, which can take a while.
    std::chrono::seconds timeout{300};
    // SIGINT and SIGTERM end the run (the tool); in-process callers may keep their own.
    bool watchSignals = true;
};

struct JoinOptions {
    std::string keyFile;
    std::optional<std::string> server;
    std::optional<std::string> mac;  // needed when more than one computer is paired
    std::optional<double> seconds;
    std::optional<int> frames;
    std::string pngPath;
    int pngAfterFrames = 1;
    std::string wavPath;
    bool audio = false;
    std::string sendPcmPath;
    bool forgeAnswer = false;
    bool loopback = false;
    std::string stunServer;  // host:port
    double statsInterval = 1.0;
    // A "frame" line for every decoded picture (for measuring freezes and latency percentiles).
    bool frameLines = false;
    unsigned jitterBufferMs = 50;
    // How long to wait for the computer's offer, counted from the start of the run.
    std::chrono::seconds offerTimeout{30};
    bool watchSignals = true;
    // Control commands, one JSON object per line; -1 for none.
    int commandFd = -1;
};

// Both run the GLib main loop of the calling thread until done and return the exit status.
int pair(const PairOptions& options, const Output& output);
int join(const JoinOptions& options, const Output& output);

}  // namespace Viewer

}  // namespace Kovra
