#pragma once

// Pieces shared by the remote-control and dictation end-to-end tests: a paired agent and
// viewer on the test desktop, the viewer's "control <json>" lines, and a test window that
// presents itself as an application.

#include <nlohmann/json.hpp>

#include "E2eHarness.h"
#include "tests/support/x11/X11Probe.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra::E2e {

// The JSON of the viewer's "control <json>" line; nothing for any other line.
std::optional<nlohmann::json> controlMessage(std::string_view line);

// Waits for the first message from the computer at line `from` or later that `match`
// accepts; `from` moves past the line found (or past all lines read, on time-out).
std::optional<nlohmann::json> waitForControl(Process& viewer, std::size_t& from,
                                             const std::function<bool(const nlohmann::json&)>& match,
                                             Duration timeout);

// Every message from the computer so far, in order.
std::vector<nlohmann::json> controlMessages(const Process& viewer);

// A mapped test window of the probe that has the focus (asked for again when the window
// manager let a request pass); 0 when it cannot be had, with the reason in `failure`.
Window openFocusedWindow(Testing::X11Probe& probe, std::string& failure);

// Gives the probe's window the properties by which it is listed as an application of the
// test process: WM_CLASS (instance, class) and a square _NET_WM_ICON of one colour (ARGB).
void presentAsApplication(Testing::X11Probe& probe, Window window, const std::string& instance,
                          const std::string& className, std::uint32_t iconARGB, int iconSize = 16);

// A PNG's size and the pixel at its centre as non-premultiplied RGBA; nothing when it does not
// decode.
struct PngSummary {
    unsigned width = 0, height = 0;
    std::uint8_t centre[4] = {};
};
std::optional<PngSummary> decodePng(const std::string& bytes);

// The signed, 16-bit, mono samples of a tone, and a 16 kHz WAV file around them.
std::string tonePcm(double seconds, int sampleRate = 16000);
std::string wavFile(const std::string& pcm, int sampleRate = 16000);

// One agent in its own home, signed in to its own rendezvous server, with one paired viewer
// key; `join` starts a viewer session with it.
struct PairedAgent {
    explicit PairedAgent(const Environment& agentEnv = {});
    // Empty when set-up succeeded, otherwise what went wrong (with the agent's transcript).
    std::string failure;

    std::unique_ptr<Process> join(const std::vector<std::string>& options = {});
    std::filesystem::path path(const std::string& name) const { return home.path() / name; }

    TempHome home;
    Rendezvous server;
    std::unique_ptr<Agent> agent;
    std::filesystem::path key;
};

}  // namespace Kovra::E2e
