#pragma once

// Shared by the benchmarks that measure against the real X server (they print, they assert nothing).

#include "tests/support/x11/X11Probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

}  // namespace Kovra::Testing
