// The session's control path on the X11 backend: how long from a command arriving on the
// control channel (the fake channel's delivery, as the WebRTC thread would hand it over) until
// the X server has applied it, and how fast a 500-character "text" command is typed into a
// window. Prints figures only; needs an X display with a window manager
// (scripts/with-test-desktop build/release/bench/kovra_control_bench).

#include "RemoteAgentCore/Unicode.h"
#include "input/linux/X11EventPoster.h"
#include "session/PeerSession.h"
#include "session/fake/FakePeerConnection.h"
#include "session/fake/FakeSessionAudioEncoder.h"
#include "session/fake/FakeSessionCapturer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "X11BenchSupport.h"

using namespace Kovra;
using namespace Kovra::Testing;
using Clock = BenchClock;


int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("control bench: no X display; run it under scripts/with-test-desktop\n");
        return 0;
    }
    X11Probe probe;
    if (!probe.display) return 1;
    std::shared_ptr<FakePeerConnection> peer;
    X11EventPoster* poster = nullptr;
    auto session = PeerSession::create(
        PeerSession::Environment{
            .queue = *probe.queue,
            .makePeer =
                [&](const PeerConnectionConfig& config) {
                    peer = std::make_shared<FakePeerConnection>(config);
                    return peer;
                },
            .makeCapturer = [](std::shared_ptr<VideoSink> sink) { return std::make_shared<FakeSessionCapturer>(sink); },
            .makeAudio = [] { return std::make_shared<FakeSessionAudioEncoder>(); },
            .stunHost = "",
            .control =
                {
                    .makeEventPoster =
                        [&]() -> std::unique_ptr<EventPoster> {
                            auto made = std::make_unique<X11EventPoster>(*probe.queue);
                            poster = made.get();
                            return made;
                        },
                    .inputTrusted = [&](bool) { return poster && poster->access().granted; },
                },
        },
        [](const std::string&) {}, [](const std::string& sdp) { return sdp; });
    auto control = peer->channel("control");
    control->changeState(DataChannelState::open);
    probe.waitFor([] { return true; }, std::chrono::milliseconds(0));

    const Window window = probe.openWindow(800, 600);
    if (!window) {
        std::printf("control bench: no test window\n");
        return 1;
    }
    WindowRecord& seen = probe.windows[window];
    const auto [left, top] = probe.origin(window);
    const DisplayRect bounds = poster->mainDisplayBounds();

    // Moves: the channel's delivery to the pointer applied by the server.
    std::vector<double> moveTimes;
    for (int i = 0; i < 300; ++i) {
        const int x = left + 100 + (i % 2) * 300, y = top + 100 + (i % 3) * 100;
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        const std::string command =
            nlohmann::json{{"t", "move"}, {"x", x / (bounds.width - 1)}, {"y", y / (bounds.height - 1)}}.dump();
        const auto start = Clock::now();
        control->receiveText(command);
        if (!spinUntil(probe, [&] { return probe.pointer() == std::pair{x, y}; })) break;
        moveTimes.push_back(micros(Clock::now() - start));
    }
    report("move: channel delivery to pointer applied by the server", moveTimes);

    // Keys: the channel's delivery to the KeyRelease in the window.
    const auto keyTimes = timeKeyReleases(probe, seen, [&](int i) {
        control->receiveText(i % 2 ? R"({"t":"key","k":"x"})" : R"({"t":"key","k":"y"})");
    });
    report("key: channel delivery to KeyRelease in the window", keyTimes);

    // A 500-character "text" command of ASCII and Turkish letters, twice (the second time the
    // Turkish letters already have their keycodes).
    const std::string text = typingText();
    const std::size_t characters = Unicode::graphemeCount(text);
    const std::string command = nlohmann::json{{"t", "text"}, {"s", text}}.dump();
    for (int round = 1; round <= 2; ++round) {
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        seen.text.clear();
        const auto start = Clock::now();
        control->receiveText(command);
        const bool all = spinUntilWindowSees(probe, [&] { return seen.text.size() >= text.size(); });
        const double received = micros(Clock::now() - start);
        std::printf("text command of %zu characters (round %d): all in the window after %.1f ms (%.0f characters/s), %s\n",
                    characters, round, received / 1000, characters / (received / 1e6),
                    all && seen.text == text ? "exact" : "NOT exact");
    }
    session->close();
    return 0;
}
