#pragma once

// Shared by the benchmarks that measure against the real X server (they print, they assert nothing).

#include "RemoteAgentCore/Unicode.h"
#include "tests/support/x11/X11Probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>

namespace Kovra::Testing {

using BenchClock = std::chrono::steady_clock;

inline double micros(BenchClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline void report(const char* what, std::vector<double> samples) {
    if (samples.empty()) {
        std::printf("%-56s no samples\n", what);
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    std::printf("%-56s n=%zu  p50 %8.1f us  p95 %8.1f us  max %8.1f us\n", what, samples.size(), at(0.5), at(0.95),
                samples.back());
}

// Runs the main queue without blocking until the condition holds; false after five seconds.
inline bool spinUntil(X11Probe& probe, const std::function<bool()>& done) {
    const auto limit = BenchClock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (BenchClock::now() > limit) return false;
        g_main_context_iteration(probe.context, FALSE);
    }
    return true;
}

// spinUntil for what a window receives: its queued events are read on every turn.
inline bool spinUntilWindowSees(X11Probe& probe, const std::function<bool()>& done) {
    return spinUntil(probe, [&] {
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        return done();
    });
}

// 100 key presses, alternately "x" and "y", each timed from press(i) until the window's
// KeyRelease; stops at the first that never arrives.
inline std::vector<double> timeKeyReleases(X11Probe& probe, WindowRecord& seen, const std::function<void(int)>& press) {
    std::vector<double> times;
    for (int i = 0; i < 100; ++i) {
        probe.waitFor([] { return true; }, std::chrono::milliseconds(0));
        const int before = seen.keyReleases;
        const auto start = BenchClock::now();
        press(i);
        if (!spinUntilWindowSees(probe, [&] { return seen.keyReleases > before; })) break;
        times.push_back(micros(BenchClock::now() - start));
    }
    return times;
}

// 500 characters of ASCII and Turkish letters: the Turkish ones need spare keycodes the first
// time they are typed.
inline std::string typingText() {
    std::string text;
    const char* words[] = {"Merhaba ", "dünya ", "çiçek ", "ağaç ", "şöyle ", "ılık ", "İstanbul ", "Günaydın ",
                           "ÖĞRETMEN ", "Şişli ", "kovra ", "yazı "};
    for (std::size_t i = 0; Unicode::graphemeCount(text) < 500; ++i) text += words[i % std::size(words)];
    while (Unicode::graphemeCount(text) > 500) text.pop_back();
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
    return text;
}

}  // namespace Kovra::Testing
