// The real agent and kovra-viewer over emulated links (scripts/netlab): links of 1, 2, 4 and 8
// Mbit/s with 30 ms each way and 1 % loss, and a step from 8 to 2 Mbit/s during a session; with
// the agent's rate control and with the video at a fixed 6 Mbit/s. For each: the decoded frame
// rate, freezes over 200 ms per minute, capture to decoded p50/p95, the sent rate against the
// link's, and the time until the sent rate stays within the link. Prints; asserts nothing.
//   kovra_network_bench [seconds per run=40]
// Needs root; runs on the test desktop: scripts/with-test-desktop.

#include "tests/e2e/netlab/LinkRun.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace Kovra::E2e;
using Kovra::Testing::LinkSettings;

namespace {

struct Link {
    const char* name;
    double mbit;
    std::optional<double> stepToMbit;  // the link narrows to this halfway through
};

std::string tcRate(double mbit) { return std::to_string(static_cast<int>(mbit * 1000)) + "kbit"; }

// When, counted from `fromMs`, the sent rate came within the link for good (each second of the
// rest of the run at most 5 % over it).
std::optional<double> settledAfter(const LinkRun& run, double fromMs, double linkMbit) {
    std::optional<double> settled;
    for (std::size_t i = 1; i < run.sent.size(); ++i) {
        if (run.sent[i].atMs <= fromMs) continue;
        if (megabitsPerSecond(run.sent[i - 1], run.sent[i]) > 1.05 * linkMbit) {
            settled.reset();
        } else if (!settled) {
            settled = run.sent[i - 1].atMs - fromMs;
        }
    }
    return settled;
}

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 40;
    const Link links[] = {{"1 Mbit/s", 1, {}}, {"2 Mbit/s", 2, {}}, {"4 Mbit/s", 4, {}}, {"8 Mbit/s", 8, {}},
                          {"8 -> 2 Mbit/s", 8, 2}};
    std::printf("network benchmark: %d s per run, 30 ms each way, 1 %% loss, a busy 1080p screen\n", seconds);
    std::printf("%-8s %-14s %7s %12s %8s %8s %10s %10s %10s\n", "video", "link", "fps", "freezes/min", "p50 ms",
                "p95 ms", "sent Mb/s", "sent/link", "settled s");
    for (const char* mode : {"adaptive", "fixed"}) {
        LinkRun run;
        if (!run.error.empty()) {
            std::fprintf(stderr, "network benchmark: %s\n", run.error.c_str());
            return 1;
        }
        if (const auto failure = run.startAgent(mode); !failure.empty()) {
            std::fprintf(stderr, "network benchmark: %s\n%s", failure.c_str(), run.transcripts().c_str());
            return 1;
        }
        run.screen.setPainting(true);
        for (const Link& link : links) {
            run.link->set(LinkSettings{.rate = tcRate(link.mbit), .lossPercent = 1.0, .delayMs = 30});
            if (const auto failure = run.join(seconds); !failure.empty()) {
                std::printf("%-8s %-14s %s\n", mode, link.name, failure.c_str());
                continue;
            }
            const double stepAt = link.stepToMbit ? seconds * 1000.0 / 2 : 0;
            while (run.nextSecond()) {
                if (link.stepToMbit && stepAt > 0 && run.sinceJoinMs() >= stepAt &&
                    run.sent.size() >= 2 && run.sent[run.sent.size() - 2].atMs < stepAt) {
                    run.link->set({.rate = tcRate(*link.stepToMbit)});
                }
            }
            // Measured after the first 10 s (or from the step on), to the end.
            const double from = link.stepToMbit ? stepAt : 10'000;
            const double to = run.sent.empty() ? from : run.sent.back().atMs;
            const double linkMbit = link.stepToMbit.value_or(link.mbit);
            const auto picture = pictureBetween(framesOf(*run.viewer), from, to);
            const double sentMbit = run.meanSentFrom(from);
            const auto settled = settledAfter(run, link.stepToMbit ? stepAt : 0, linkMbit);
            if (picture.frames == 0) {
                std::printf("%-8s %-14s %7s %12s %8s %8s %10s %10s %10s   (no picture after %.0f s)\n", mode,
                            link.name, "0", "-", "-", "-", fixed(sentMbit, 2).c_str(),
                            fixed(sentMbit / linkMbit, 2).c_str(), settled ? fixed(*settled / 1000, 1).c_str() : "never",
                            from / 1000);
                run.viewer.reset();
                continue;
            }
            std::printf("%-8s %-14s %7s %12s %8s %8s %10s %10s %10s\n", mode, link.name,
                        fixed(picture.framesPerSecond, 1).c_str(),
                        fixed(picture.freezesOver200Ms * 60'000.0 / std::max(1.0, to - from), 1).c_str(),
                        fixed(picture.latencyP50Ms, 0).c_str(), fixed(picture.latencyP95Ms, 0).c_str(),
                        fixed(sentMbit, 2).c_str(), fixed(sentMbit / linkMbit, 2).c_str(),
                        settled ? fixed(*settled / 1000, 1).c_str() : "never");
            std::fflush(stdout);
            run.viewer.reset();
        }
    }
    return 0;
}
