// Input on the X11 backend: how long from a command handed to the injector until the X server
// has applied it (the pointer is there) and a window has received it, and how fast a 500-character
// text of ASCII and Turkish letters is typed into a window. Prints figures only; needs an X
// display with a window manager (scripts/with-test-desktop build/release/bench/kovra_input_bench).

#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/Unicode.h"
#include "input/InputInjector.h"
#include "input/linux/X11EventPoster.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using KeyCommand = Kovra::ControlCommand::KeyPress;

#include "X11BenchSupport.h"

using namespace Kovra;
using namespace Kovra::Testing;
using Clock = BenchClock;


int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("input bench: no X display; run it under scripts/with-test-desktop\n");
        return 0;
    }
    X11Probe probe;
    if (!probe.display) return 1;
    auto owned = std::make_unique<X11EventPoster>(*probe.queue);
    X11EventPoster* poster = owned.get();
    InputInjector injector(std::move(owned));
    const Window window = probe.openWindow(800, 600);
    if (!window) {
        std::printf("input bench: no test window\n");
        return 1;
    }
    WindowRecord& seen = probe.windows[window];
    const auto [left, top] = probe.origin(window);
    const DisplayRect bounds = poster->mainDisplayBounds();
    auto fraction = [&](int x, int y) {
        return ControlCommand::Move{x / (bounds.width - 1), y / (bounds.height - 1)};
    };

    // Moves inside the window: handle() itself, the server's pointer there, the window's MotionNotify.
    std::vector<double> handleTimes, serverTimes, windowTimes;
    for (int i = 0; i < 300; ++i) {
        const int x = left + 100 + (i % 2) * 300, y = top + 100 + (i % 3) * 100;
        probe.waitFor([] { return true; });  // drop what is queued
        seen.motions.clear();
        const auto start = Clock::now();
        injector.handle(ControlCommand{fraction(x, y)});
        handleTimes.push_back(micros(Clock::now() - start));
        if (!spinUntil(probe, [&] { return probe.pointer() == std::pair{x, y}; })) break;
        serverTimes.push_back(micros(Clock::now() - start));
        if (!spinUntilWindowSees(probe, [&] {
                return !seen.motions.empty() && seen.motions.back().x_root == x && seen.motions.back().y_root == y;
            })) {
            break;
        }
        windowTimes.push_back(micros(Clock::now() - start));
    }
    report("move: handle() returns", handleTimes);
    report("move: command to pointer applied by the server", serverTimes);
    report("move: command to MotionNotify in the window", windowTimes);

    // Clicks with a position: command to the ButtonRelease in the window.
    std::vector<double> clickTimes;
    for (int i = 0; i < 100; ++i) {
        const int x = left + 200 + (i % 2) * 100, y = top + 200;
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        seen.buttons.clear();
        const ControlCommand::Move at = fraction(x, y);
        const auto start = Clock::now();
        injector.handle(ControlCommand{ControlCommand::Click{ControlCommand::Button::left, at.x, at.y, 1}});
        if (!spinUntilWindowSees(probe, [&] { return seen.buttons.size() >= 2; })) break;
        clickTimes.push_back(micros(Clock::now() - start));
    }
    report("click at a position: command to ButtonRelease", clickTimes);

    // Keys: command to the KeyRelease in the window.
    const auto keyTimes = timeKeyReleases(probe, seen, [&](int i) {
        injector.handle(ControlCommand{KeyCommand{*Key::named(i % 2 ? "x" : "y"), {}}});
    });
    report("key: command to KeyRelease", keyTimes);

    // A 500-character text, ASCII and Turkish letters, typed twice: the first time the
    // Turkish letters need spare keycodes (one keymap change), the second time they are there.
    const std::string text = typingText();
    const std::size_t characters = Unicode::graphemeCount(text);
    for (int round = 1; round <= 2; ++round) {
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        seen.text.clear();
        const std::size_t changesBefore = poster->keymapChanges();
        const auto start = Clock::now();
        injector.typeText(text);
        const double handed = micros(Clock::now() - start);
        const bool all = spinUntilWindowSees(probe, [&] { return seen.text.size() >= text.size(); });
        const double received = micros(Clock::now() - start);
        std::printf("type %zu characters (round %d): typeText() %.1f ms, all in the window after %.1f ms "
                    "(%.0f characters/s), %s, keymap changes %zu\n",
                    characters, round, handed / 1000, received / 1000, characters / (received / 1e6),
                    all && seen.text == text ? "exact" : "NOT exact", poster->keymapChanges() - changesBefore);
    }
    return 0;
}
