/*
 * Turns what kovra-viewer prints and what the emulated link counts into measures of a run, and
 * drives one run through its steps. The constructor starts the rendezvous server and the link,
 * then forwards the server's port into both namespaces. After that the calls go in order:
 * startAgent, then join, then nextSecond or runToEnd, since each uses what the one before set up.
 * Each nextSecond appends a sample of the computer's sent bytes, and the rate helpers read those
 * samples in pairs.
 */
#include "LinkRun.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Kovra::E2e {

using Testing::LinkEmulator;
using Clock = std::chrono::steady_clock;

std::string Picture::describe() const {
    std::ostringstream out;
    out << frames << " pictures, " << framesPerSecond << " per second, longest gap " << longestGapMs
        << " ms, capture to decoded p95 " << latencyP95Ms << " ms";
    return out.str();
}

// Keeps only "frame AT LATENCY" lines. A latency of "na" leaves latencyMs empty, so that picture
// counts for rate and gaps but not for the percentiles.
std::vector<Frame> framesOf(const Testing::ChildProcess& viewer) {
    std::vector<Frame> frames;
    for (const auto& line : viewer.lines(Stream::out)) {
        if (!line.starts_with("frame ")) continue;
        std::istringstream fields(line.substr(6));
        std::string at, latency;
        fields >> at >> latency;
        Frame frame{std::stod(at), std::nullopt};
        if (latency != "na") frame.latencyMs = std::stod(latency);
        frames.push_back(frame);
    }
    return frames;
}

Picture pictureBetween(const std::vector<Frame>& frames, double fromMs, double toMs) {
    Picture picture;
    std::vector<double> latencies;
    // Starting from fromMs counts the wait before the first picture as a gap, and the line after
    // the loop adds the gap from the last picture to toMs. Frames at 10 100 and 10 400 ms in a 10
    // 000 to 11 000 window give gaps of 100, 300 and 600 ms: the longest is 600, and two are over
    // 200.
    double previous = fromMs;
    const auto gap = [&](double ms) {
        picture.longestGapMs = std::max(picture.longestGapMs, ms);
        if (ms > 200) ++picture.freezesOver200Ms;
    };
    for (const auto& frame : frames) {
        if (frame.atMs < fromMs || frame.atMs > toMs) continue;
        ++picture.frames;
        gap(frame.atMs - previous);
        previous = frame.atMs;
        if (frame.latencyMs) latencies.push_back(*frame.latencyMs);
    }
    gap(toMs - previous);
    picture.framesPerSecond = double(picture.frames) * 1000 / (toMs - fromMs);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // Upper median and nearest-rank 95th percentile. With 20 latencies, p50 is element 10 and
        // p95 is element min(19, 19) = 19, the largest; the min keeps the index in range.
        picture.latencyP50Ms = latencies[latencies.size() / 2];
        picture.latencyP95Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    } else {
        // With no latencies the percentiles are infinite, so a check such as latencyP95Ms < 400
        // fails instead of passing.
        picture.latencyP50Ms = picture.latencyP95Ms = INFINITY;
    }
    return picture;
}

int keyframesOf(const std::string& statsLine) {
    const auto at = statsLine.find("keyframes=");
    return at == std::string::npos ? -1 : std::atoi(statsLine.c_str() + at + 10);
}

double megabitsPerSecond(const SentSample& from, const SentSample& to) {
    // Bytes times eight, over milliseconds times a thousand, gives Mbit/s: 250 000 bytes in 1 000
    // ms is 2 000 000 / 1 000 000 = 2.
    return double(to.bytes - from.bytes) * 8 / ((to.atMs - from.atMs) * 1000);
}

LinkRun::LinkRun() {
    if (!onTestDesktop()) {
        error = "needs the test desktop (scripts/with-test-desktop)";
        return;
    }
    // An empty reason means the emulator can be used; any other reason stops here, before anything
    // is started.
    error = LinkEmulator::unavailableReason();
    if (!error.empty()) return;
    server.emplace();
    if (server->url.empty()) {
        error = "the rendezvous server did not start:\n" + server->process.transcript();
        return;
    }
    // The port is what follows the last colon of the server's listen address. Both namespaces get
    // a loopback forward to it, so the server stays off the emulated link.
    const auto port = static_cast<std::uint16_t>(std::stoi(server->listen.substr(server->listen.rfind(':') + 1)));
    link.emplace();
    computerForward = link->forwardLoopback(Side::computer, port);
    phoneForward = link->forwardLoopback(Side::phone, port);
}

std::string LinkRun::startAgent(const std::string& videoRate) {
    agent.emplace(home, server->url, "terminal", Environment{}, std::vector<std::string>{"--video-rate", videoRate},
                  link->inside(Side::computer, {}));
    if (!agent->waitSignedIn(60s)) return "the agent did not sign in";
    if (!agent->closeSetup(30s)) return "the agent's setup did not close";
    std::string failure;
    if (!pairViewer(*agent, *server, phoneKey, "Netlab phone", failure)) return failure;
    return {};
}

std::string LinkRun::join(int seconds) {
    viewer = link->run(Side::phone, viewerJoin(*server, phoneKey,
                                               {"--frame-lines", "--jitter-ms", "300", "--seconds",
                                                std::to_string(seconds)}));
    // Clears what a previous join left, so the samples and statistics belong to this viewer only.
    statsFrom = 0;
    lastStats.clear();
    sent.clear();
    if (!viewer->waitForLine(Stream::out, "answer sent", 90s)) return "the viewer did not answer";
    joinedAt = Clock::now();
    return {};
}

double LinkRun::sinceJoinMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - joinedAt).count();
}

bool LinkRun::nextSecond() {
    // The viewer's statistics start with its first picture: until then (on a flooded link,
    // perhaps never) a second without a line is a second too.
    const auto line = viewer->waitForLine(
        Stream::out, [](std::string_view text) { return text.starts_with("stats ") || text.starts_with("ended "); },
        1500ms, statsFrom);
    // A second without a stats line still takes a sample while the viewer runs. The result is
    // false only on an "ended" line or once the viewer has exited.
    if (line && line->starts_with("ended ")) return false;
    if (!line && !viewer->running()) return false;
    if (line) {
        // Later waits start after the lines read so far, so the same stats line is not taken
        // twice.
        statsFrom = viewer->lineCount(Stream::out);
        lastStats = *line;
    }
    sent.push_back({sinceJoinMs(), link->bytesSent(Side::computer)});
    return true;
}

std::string LinkRun::runToEnd() {
    while (nextSecond()) {
    }
    // "ended seconds" tells that the viewer stopped at its --seconds limit and not for another
    // reason.
    if (!viewer->waitForLine(Stream::out, "ended seconds", 30s)) return "the viewer did not end as planned";
    return {};
}

std::string LinkRun::sentRates() const {
    std::ostringstream out;
    // One rate per pair of neighbouring samples, rounded to two decimals: n samples give n - 1
    // values.
    for (std::size_t i = 1; i < sent.size(); ++i)
        out << " " << std::round(megabitsPerSecond(sent[i - 1], sent[i]) * 100) / 100;
    return out.str();
}

double LinkRun::meanSentFrom(double fromMs) const {
    const auto first = std::find_if(sent.begin(), sent.end(), [&](const SentSample& s) { return s.atMs >= fromMs; });
    // NaN when fewer than two samples lie at or after fromMs, since a rate needs two.
    if (first == sent.end() || first + 1 >= sent.end()) return NAN;
    return megabitsPerSecond(*first, sent.back());
}

std::string LinkRun::transcripts() const {
    std::string out;
    if (agent) out += agent->process.transcript();
    if (viewer) out += viewer->transcript();
    return out;
}

}  // namespace Kovra::E2e
