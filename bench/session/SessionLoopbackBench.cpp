// Runs viewer sessions one after another on 127.0.0.1 — our PeerSession on webrtcbin feeding a
// plain webrtcbin answerer — and prints figures: time to the offer and to the first picture
// at the viewer, the process's CPU while streaming, and resident memory after each session.
//   kovra_session_bench [sessions=4] [width=1920] [height=1080] [fps=60] [seconds=10] [threads=1] [decode=0]
//                       [warmup=1]
// With decode=0 the viewer only depayloads, so the CPU figure is the sender's (plus the
// synthetic picture generation, measured separately and printed).

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "tests/support/session/RecordingViewer.h"
#include "tests/support/session/SyntheticCapturer.h"

#include <glib.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

using namespace Kovra;
using namespace Kovra::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Discards every audio chunk and never registers a packet handler, so the sessions carry video
// only.
class NullEncoder final : public SessionAudioEncoder {
public:
    void encode(const PcmChunk&) override {}
    void setOnPacket(PacketHandler) override {}
};

long statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name)) return std::stol(line.substr(std::string(name).size()));
    // -1 when the field is absent.
    return -1;
}

long residentKiB() {
    return statusField("VmRSS:");
}

std::size_t heapInUseKiB() {
    const struct mallinfo2 info = mallinfo2();
    // Bytes handed out from arenas plus bytes in mmapped blocks, i.e. live heap, excluding free
    // space malloc keeps.
    return (info.uordblks + info.hblkhd) / 1024;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of every thread of the process; seconds and microseconds are summed
    // separately, then combined.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What it costs to make one synthetic picture (to subtract from the CPU figure).
double pictureCostMs(int width, int height) {
    // Drops each frame, so only the cost of generating it is measured.
    struct Sink final : VideoSink {
        void deliver(const VideoFrame&) override {}
    };
    // A private context means the three-second loop below runs only this capturer's work.
    GMainContext* context = g_main_context_new();
    double used = 0;
    int frames = 0;
    {
        GlibMainQueue queue(context);
        const double before = cpuSeconds();
        SyntheticCapturer capturer(queue, std::make_shared<Sink>(), {.width = width, .height = height, .framesPerSecond = 60});
        capturer.start([](auto) {});
        // A predicate that is never true turns runUntil into a fixed three-second run of the loop;
        // the benchmark uses this idiom for every wait.
        queue.runUntil([] { return false; }, 3s);
        capturer.stop();
        used = cpuSeconds() - before;
        frames = capturer.framesDelivered();
    }
    g_main_context_unref(context);
    // Zero frames yields 0 rather than a division by zero.
    return frames ? used * 1000 / frames : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[i] is read when present; atoi turns non-numeric text into 0.
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int sessions = arg(1, 4), width = arg(2, 1920), height = arg(3, 1080), fps = arg(4, 60);
    const int streamSeconds = arg(5, 10), threads = arg(6, 1);
    const bool decode = arg(7, 0) != 0;
    const bool warmUp = arg(8, 1) != 0;
    if (warmUp) GstPeerConnection::warmUp();

    // KOVRA_BENCH_TRACE=1 prints the session's log lines with their time since start.
    static Clock::time_point traceStart = Clock::now();
    // Tracing is on when the variable is set at all, whatever its value.
    const bool trace = std::getenv("KOVRA_BENCH_TRACE") != nullptr;
    setLogSink([trace](const std::string& line) {
        // Drops everything up to and including the first space of the log line before printing it
        // behind the elapsed time.
        if (trace) std::fprintf(stderr, "%8.3f %s", seconds(Clock::now() - traceStart), line.c_str() + line.find(' ') + 1);
    });
    GMainContext* context = g_main_context_new();
    auto queue = std::make_unique<GlibMainQueue>(context);
    std::printf("loopback sessions: %dx%d at %d fps, x264 threads %d, viewer %s, DTLS warm-up %s\n", width, height,
                fps, threads, decode ? "decodes" : "depayloads only", warmUp ? "on" : "off");
    // As in the agent, the warm-up has long finished when the first viewer arrives.
    if (warmUp) queue->runUntil([] { return false; }, 3s);
    std::printf("rss before: %ld KiB\n", residentKiB());

    for (int n = 1; n <= sessions; ++n) {
        std::shared_ptr<PeerSession> session;
        std::shared_ptr<SyntheticCapturer> capturer;
        std::optional<Clock::time_point> offered;
        auto answerer = std::make_unique<RecordingViewer>(*queue, answersTo(session), decode);
        const auto started = Clock::now();
        // Resetting the trace origin per session makes trace times comparable to the printed offer
        // and picture times.
        traceStart = started;
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = *queue,
                .makePeer = [&](const PeerConnectionConfig& config) {
                    // Each peer is confined to loopback and uses the requested encoder thread
                    // count.
                    return std::make_shared<GstPeerConnection>(
                        *queue, config, GstPeerConnection::Options{.loopbackOnly = true, .encoderThreads = threads});
                },
                .makeCapturer = [&](std::shared_ptr<VideoSink> sink) {
                    // The capturer is also kept here so the measurement window can read
                    // framesDelivered.
                    capturer = std::make_shared<SyntheticCapturer>(
                        *queue, std::move(sink),
                        SyntheticCapturer::Options{.width = width, .height = height, .framesPerSecond = fps});
                    return capturer;
                },
                .makeAudio = [] { return std::make_shared<NullEncoder>(); },
                .stunHost = "",
            },
            [&](const std::string& text) {
                const auto message = nlohmann::json::parse(text);
                // Each message the session sends is parsed as JSON and routed by its "type":
                // offers go to the answerer, ICE candidates are added to it, and any other type is
                // ignored.
                if (trace) std::fprintf(stderr, "%8.3f server got %s\n", seconds(Clock::now() - traceStart), std::string(message.at("type")).c_str());
                if (message.at("type") == "offer") {
                    // The offer time is recorded on arrival, before the answerer processes it.
                    offered = Clock::now();
                    answerer->takeOffer(message.at("sdp"));
                } else if (message.at("type") == "ice") {
                    answerer->addCandidate(message.at("sdpMLineIndex").get<std::uint32_t>(), message.at("candidate"));
                }
            },
            [](const std::string& sdp) { return SignalMessage::offer(sdp); });
        session->start();

        // Waits up to 30 s for the viewer's first decoded picture; false means the timeout hit.
        const bool flowing = queue->runUntil([&] { return answerer->seen().decodedFrames > 0; }, 30s);
        const auto firstPicture = Clock::now();
        if (trace) std::fprintf(stderr, "%8.3f first picture\n", seconds(firstPicture - started));
        if (!flowing) {
            std::printf("session %d: no picture within 30 s\n", n);
            return 1;
        }
        // Settle, then measure a steady window.
        queue->runUntil([] { return false; }, 2s);
        const int picturesBefore = answerer->seen().decodedFrames;
        const int framesBefore = capturer->framesDelivered();
        const double cpuBefore = cpuSeconds();
        const auto windowStart = Clock::now();
        // Only the first session streams for the requested seconds; later ones use a 3-second
        // window.
        queue->runUntil([] { return false; }, std::chrono::seconds(n == 1 ? streamSeconds : 3));
        const double window = seconds(Clock::now() - windowStart);
        // CPU seconds per wall second, i.e. a fraction of one core: 1.5 s of CPU in a 3 s window
        // gives 0.5, printed as 50 %.
        const double cpu = (cpuSeconds() - cpuBefore) / window;
        const double receivedFps = (answerer->seen().decodedFrames - picturesBefore) / window;
        const double pushedFps = (capturer->framesDelivered() - framesBefore) / window;

        // The session is closed before the capturer and viewer are dropped, and the 300 ms run
        // below lets queued teardown tasks finish before memory is read.
        session->close();
        session.reset();
        capturer.reset();
        answerer.reset();
        queue->runUntil([] { return false; }, 300ms);
        // Returns free heap pages to the system, so the RSS printed next shows what is still held.
        malloc_trim(0);  // the viewer's pipeline too
        std::printf(
            "session %d: offer after %.3f s, first picture at viewer %.3f s after start; %.1f fps pushed, %.1f fps "
            "received; process CPU %.0f %% of one core; after teardown: rss %ld KiB, heap in use %zu KiB, threads %ld, "
            "pictures still held %d\n",
            n, seconds(*offered - started), seconds(firstPicture - started), pushedFps, receivedFps, cpu * 100,
            residentKiB(), heapInUseKiB(), statusField("Threads:"), SyntheticCapturer::livePictures());
    }
    // Resident memory that is free inside malloc's arenas is fragmentation, not a leak.
    const struct mallinfo2 info = mallinfo2();
    // arena counts bytes malloc got from the system without mmap; fordblks is the free part of
    // them.
    std::printf("malloc arenas %zu KiB, of which free %zu KiB\n", info.arena / 1024, info.fordblks / 1024);
    const double pictureMs = pictureCostMs(width, height);
    std::printf("synthetic picture generation: %.2f ms CPU per picture (%.0f %% of one core at %d fps)\n", pictureMs,
                pictureMs * fps / 10, fps);
    // The queue is destroyed before the context it runs on is released.
    queue.reset();
    g_main_context_unref(context);
    return 0;
}
