// The agent's screen pipeline at 1920×1080, measured the way a viewer meets it: real X11 capture
// (ScreenCapturer), our PeerSession on webrtcbin, and a decoding viewer in another process, so
// that the CPU figure is the sending side's alone. A painter in the viewer's process fills the
// screen with scrolling content at 60 frames per second and stamps a frame counter into its top
// left corner, which both sides read back to pair captured and decoded pictures. Then the same
// content goes through a plain `ximagesrc ! videoconvert ! x264enc` pipeline with the agent's
// encoder settings as the reference. Prints figures beside their targets; asserts nothing.
//   kovra_pipeline_bench [seconds=10] [sessions=50]
// Runs on the test desktop: scripts/bench.

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "media/FrameConverter.h"
#include "media/ScreenCapturer.h"
#include "media/linux/X11ScreenSource.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "session/SessionPlatform.h"
#include "tests/support/JsonLinesProcess.h"
#include "tests/support/x11/BusyScreen.h"
#include "tools/viewer/ViewerPeer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <gst/gst.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

using namespace Kovra;
using Kovra::Testing::JsonLinesProcess;
using Kovra::Testing::readMark;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds on the steady clock; the viewer process stamps with the same function and its times
// are subtracted from the agent's, which works because on Linux steady_clock reads the system-wide
// monotonic clock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// User plus system CPU time of the whole process, all threads together, in seconds; a difference
// divided by wall seconds gives the share of one core, which can exceed 1.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The parts of resident memory and the thread count, as printed by the kernel.
std::string memoryParts() {
    // Each status line starting with one of the four names contributes its first token, the unit
    // dropped, giving e.g. "RssAnon: 51200, RssFile: 20480, RssShmem: 0, Threads: 14" in the
    // file's own order.
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line))
        for (const char* name : {"RssAnon:", "RssFile:", "RssShmem:", "Threads:"})
            if (line.starts_with(name)) {
                std::istringstream fields(line.substr(std::strlen(name)));
                std::string value;
                fields >> value;
                out += (out.empty() ? "" : ", ") + std::string(name) + " " + value;
            }
    return out;
}

long residentKiB() {
    // VmRSS in kB; stol skips the spaces after the label and stops at " kB". Returns -1 when the
    // line is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

std::size_t heapInUseKiB() {
    // uordblks counts bytes in chunks handed out by malloc and hblkhd bytes in blocks it mapped
    // separately, so large allocations are included too; mallinfo2 is glibc's.
    const struct mallinfo2 info = mallinfo2();
    return (info.uordblks + info.hblkhd) / 1024;
}

// CPU seconds of each of this process's threads, by thread id (name, seconds).
std::map<int, std::pair<std::string, double>> threadCpu() {
    // Each directory under /proc/self/task is one thread, named by its thread id.
    std::map<int, std::pair<std::string, double>> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name sits between the first '(' and the last ')', since a thread name may itself
        // contain spaces or parentheses; the numbered fields are counted from the closing one.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // close + 2 skips ") ", so the first token read is field 3; fields 14 and 15 are user and
        // system time in clock ticks, divided by _SC_CLK_TCK to get seconds.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[std::stoi(entry.path().filename())] = {text.substr(open + 1, close - open - 1), (utime + stime) / tick};
    }
    return out;
}

// The busiest threads between two readings, as "name share, …".
std::string busiestThreads(const std::map<int, std::pair<std::string, double>>& before,
                           const std::map<int, std::pair<std::string, double>>& after, double window) {
    // A thread absent from before started during the window and counts from zero; one absent from
    // after has ended and is not listed. The share is CPU over wall time, e.g. 0.5 s in a 10 s
    // window prints 5.0 %.
    std::vector<std::pair<double, std::string>> used;
    for (const auto& [tid, entry] : after) {
        auto it = before.find(tid);
        const double spent = entry.second - (it != before.end() ? it->second.second : 0.0);
        if (spent > 0) used.emplace_back(spent / window, entry.first);
    }
    // Reverse iterators sort by share descending, the name breaking ties; only the six largest are
    // printed.
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (std::size_t i = 0; i < used.size() && i < 6; ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.1f %%", i ? ", " : "", used[i].second.c_str(), used[i].first * 100);
        text += item;
    }
    return text;
}

void copyText(const std::string& from, const std::string& to) {
    // Copies a file verbatim; used to keep /proc/self/smaps snapshots under a name taken from the
    // environment.
    std::ifstream in(from);
    std::ofstream(to) << in.rdbuf();
}

std::string loadAverage() {
    // The first two fields of /proc/loadavg, the one- and five-minute averages, printed as e.g.
    // "0.52 / 0.61".
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " / " + five;
}

double percentile(std::vector<double> values, double p) {
    // Empty input gives NAN, which ms and pct print as "-".
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Sorts its own copy, so the caller's order stays, then takes index floor(p/100 * n) clamped
    // to the last element: n = 20 and p = 95 picks index 19, the maximum; p = 50 picks index 10.
    const std::size_t index = std::min(values.size() - 1, std::size_t(p / 100.0 * double(values.size())));
    return values[index];
}

// ---- Child processes speak JSON lines ----------------------------------------------------------

std::mutex outputMutex;
void emit(const json& message) {
    // One JSON object per line on stdout, flushed at once so the other process reads it without
    // delay; the mutex keeps lines whole when the decoding thread and the main queue emit at the
    // same time.
    std::lock_guard lock(outputMutex);
    const std::string line = message.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ---- The viewer process -----------------------------------------------------------------------

int viewerMain() {
    gst_init(nullptr, nullptr);
    // A phone has its DTLS certificate long before it joins; so should this viewer, or its
    // first session would count the viewer's own key generation as the agent's join time.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    // The viewer runs its own context and queue; every command from the parent and every peer
    // event is handled there.
    GMainContext* context = g_main_context_new();
    auto queue = std::make_unique<GlibMainQueue>(context);
    // The painter lives in this process, so its drawing cost stays out of the agent's CPU figure.
    Kovra::Testing::BusyScreen painter;
    std::unique_ptr<ViewerPeer> answerer;
    std::mutex mutex;  // guards the session's records below
    bool firstSeen = false;
    std::map<int, std::int64_t> decoded;  // counter → first decoded
    bool quit = false;

    const auto handle = [&](const std::string& line) {
        // Parsed without exceptions: a line that is not JSON is dropped.
        const auto message = json::parse(line, nullptr, false);
        if (message.is_discarded()) return;
        const std::string type = message.value("type", "");
        if (type == "paint") {
            painter.setPainting(message.value("on", false));
        } else if (type == "session") {
            // Any previous peer is destroyed first; the records are cleared so the new session's
            // figures start empty and its first picture is announced again.
            answerer.reset();
            {
                std::lock_guard lock(mutex);
                firstSeen = false;
                decoded.clear();
            }
            ViewerPeer::Events events{
                .onAnswer = [](std::string sdp) { emit({{"type", "answer"}, {"sdp", sdp}}); },
                .onCandidate = [](std::uint32_t mline, std::string candidate) {
                    emit({{"type", "ice"}, {"mline", mline}, {"candidate", candidate}});
                },
            };
            // webrtcbin's own default jitter buffer, as in the figures taken before.
            ViewerPeer::Options options{.loopbackOnly = true, .jitterBufferMs = 200};
            // Stamped on the decoding thread, the moment the picture leaves the decoder.
            options.pictureTap = [&](const std::uint8_t* luma, int stride, int width, int height) {
                // Stamped before the mark is read, so reading it does not count as decoding time.
                const std::int64_t at = nowNs();
                const auto counter = readMark(luma, stride, width, height);
                bool first = false;
                {
                    std::lock_guard lock(mutex);
                    first = !firstSeen;
                    firstSeen = true;
                    // A picture without a readable mark still counts as the session's first
                    // picture; try_emplace keeps the first time each counter was decoded, so
                    // repeated pictures of a still screen do not move it.
                    if (counter) decoded.try_emplace(*counter, at);
                }
                // Emitted outside the lock; the parent takes this as the moment the session
                // joined.
                if (first) emit({{"type", "decoded"}, {"at", at}, {"width", width}, {"height", height}});
            };
            answerer = std::make_unique<ViewerPeer>(*queue, std::move(events), std::move(options));
        } else if (type == "offer") {
            // Offers and candidates arriving before any session message are ignored.
            if (answerer) answerer->takeOffer(message.at("sdp"));
        } else if (type == "ice") {
            if (answerer) answerer->addCandidate(message.at("mline").get<std::uint32_t>(), message.at("candidate"));
        } else if (type == "end") {
            answerer.reset();
            emit({{"type", "ended"}});
        } else if (type == "records") {
            // Returns decoded and painted times at or after since as [counter, time] pairs; since
            // comes from the agent's clock, so the comparison relies on both processes reading the
            // same steady clock.
            const std::int64_t since = message.value("since", std::int64_t(0));
            json out{{"type", "records"}, {"decoded", json::array()}, {"painted", json::array()}};
            {
                std::lock_guard lock(mutex);
                for (auto& [counter, at] : decoded)
                    if (at >= since) out["decoded"].push_back({counter, at});
            }
            for (auto& [counter, at] : painter.paintedSince(since)) out["painted"].push_back({counter, at});
            emit(out);
        } else if (type == "quit") {
            quit = true;
        }
    };
    // The commands come on standard input, read on a thread of their own; they are handled on
    // the main queue, where the peer's events arrive too.
    std::thread reader([&queue, &handle, &quit] {
        std::string line;
        while (std::getline(std::cin, line)) queue->post([&handle, line] { handle(line); });
        queue->post([&quit] { quit = true; });
    });
    // startViewer in the parent waits for this line before it sends anything.
    emit({{"type", "ready"}});
    queue->runUntil([&] { return quit; }, std::chrono::hours(24));
    // The peer goes while the queue still exists; the reader is joined before the queue is reset,
    // because it posts to the queue until its input ends.
    answerer.reset();
    // The parent closes our input once it has asked us to quit.
    reader.join();
    queue.reset();
    g_main_context_unref(context);
    return 0;
}

// ---- Probes around the encoder and at the network ----------------------------------------------

GstElement* findElement(GstElement* pipeline, const char* factoryName) {
    // Walks every element, nested bins included, and returns the first one made by the named
    // factory, or null. The iterator's reference is dropped by g_value_reset, so the element stays
    // valid only while the pipeline holds it.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    GstElement* found = nullptr;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), factoryName) == 0) found = element;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// When each picture entered and left x264enc, and when the last RTP packet carrying it was
// handed to the network. The encoder keeps pictures in order but shifts their time stamps by a
// constant (it keeps decoding times positive), so pictures are paired in order and the shift is
// taken off again before a sent packet is traced back to its capture.
struct Probes {
    std::mutex mutex;
    bool recording = false;
    std::deque<std::pair<GstClockTime, std::int64_t>> waiting;  // PTS in, time in
    std::vector<double> encodeMs;
    std::optional<GstClockTimeDiff> shift;  // PTS out - PTS in
    std::map<GstClockTime, std::int64_t> sentLast;  // PTS in → last packet out
    int encoded = 0;

    // Drops the figures and the pictures in flight, but leaves shift and the recording flag as
    // they are.
    void clear() {
        std::lock_guard lock(mutex);
        waiting.clear();
        encodeMs.clear();
        sentLast.clear();
        encoded = 0;
    }

    static GstPadProbeReturn beforeEncoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Probes*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // Pictures are queued even while not recording, so the in-order pairing in afterEncoder
        // stays aligned.
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
        std::lock_guard lock(self->mutex);
        self->waiting.emplace_back(GST_BUFFER_PTS(buffer), nowNs());
        return GST_PAD_PROBE_OK;
    }

    // Pairs each encoded picture with the oldest one queued at the input, e.g. input PTS 1.000 s
    // with output PTS 1.000 s plus the encoder's shift; the shift is refreshed on every picture
    // and the encode time kept only while recording.
    static GstPadProbeReturn afterEncoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Probes*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
        const std::int64_t now = nowNs();
        std::lock_guard lock(self->mutex);
        // An output with nothing queued cannot be paired and is passed on unrecorded.
        if (self->waiting.empty()) return GST_PAD_PROBE_OK;
        const auto [ptsIn, at] = self->waiting.front();
        self->waiting.pop_front();
        self->shift = GstClockTimeDiff(GST_BUFFER_PTS(buffer)) - GstClockTimeDiff(ptsIn);
        if (!self->recording) return GST_PAD_PROBE_OK;
        ++self->encoded;
        self->encodeMs.push_back(double(now - at) / 1e6);
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn atNetwork(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Probes*>(data);
        const std::int64_t now = nowNs();
        std::lock_guard lock(self->mutex);
        // Nothing can be traced back until afterEncoder has seen one picture and set the shift.
        if (!self->recording || !self->shift) return GST_PAD_PROBE_OK;
        // Subtracting the shift turns a packet's PTS back into the input PTS used as the key; each
        // later packet of the same picture overwrites the time, so the map ends holding the last
        // one.
        auto note = [&](GstBuffer* buffer) {
            if (GST_BUFFER_PTS_IS_VALID(buffer))
                self->sentLast[GstClockTime(GstClockTimeDiff(GST_BUFFER_PTS(buffer)) - *self->shift)] = now;
        };
        // nicesink may receive packets singly or as lists; attachNetwork registers the probe for
        // both.
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
        } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
            note(buffer);
        }
        return GST_PAD_PROBE_OK;
    }

    // Adds the two probes on x264enc's pads with this as their data, so the Probes object must
    // outlive the pipeline's streaming; false when the pipeline has no x264enc.
    bool attachEncoder(GstElement* pipeline) {
        GstElement* encoder = findElement(pipeline, "x264enc");
        if (!encoder) return false;
        GstPad* sink = gst_element_get_static_pad(encoder, "sink");
        GstPad* src = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, beforeEncoder, this, nullptr);
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, afterEncoder, this, nullptr);
        // The probes stay on the pads after the pad references taken above are released.
        gst_object_unref(sink);
        gst_object_unref(src);
        return true;
    }

    // The network elements exist once the transport is up. Returns where "sent" is observed.
    std::string attachNetwork(GstElement* pipeline) {
        GstElement* nice = findElement(pipeline, "nicesink");
        if (!nice) return "";
        GstPad* pad = gst_element_get_static_pad(nice, "sink");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), atNetwork,
                          this, nullptr);
        gst_object_unref(pad);
        return "nicesink";
    }
};

// ---- The reference pipeline (its own process) --------------------------------------------------

int referenceMain(int seconds) {
    gst_init(nullptr, nullptr);
    // The agent's encoder settings (GstPeerConnection), fed the plain way.
    GError* error = nullptr;
    // The x264enc settings mirror the agent's; fakesink sync=false takes pictures as fast as they
    // come, so only capture, conversion and encoding cost CPU.
    GstElement* pipeline = gst_parse_launch(
        "ximagesrc show-pointer=true use-damage=false ! video/x-raw,framerate=60/1 ! videoconvert ! video/x-raw,format=I420 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate=6000 key-int-max=120 vbv-buf-capacity=200 threads=1 ! "
        "video/x-h264,profile=constrained-baseline ! fakesink sync=false",
        &error);
    if (!pipeline) {
        // The parent takes any reply other than exit or error as this run's result, so the error
        // field reaches it.
        emit({{"type", "reference"}, {"error", error ? error->message : "?"}});
        return 1;
    }
    Probes probes;
    probes.attachEncoder(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Two seconds of start-up are discarded before recording begins.
    std::this_thread::sleep_for(2s);
    probes.clear();
    {
        // recording is read on the streaming threads, so it is set under the probes' mutex.
        std::lock_guard lock(probes.mutex);
        probes.recording = true;
    }
    const double before = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    // Share of one core over the window, for the whole reference process.
    const double cpu = (cpuSeconds() - before) / window;
    json out{{"type", "reference"}, {"cpu", cpu}, {"rssKiB", residentKiB()}};
    {
        std::lock_guard lock(probes.mutex);
        probes.recording = false;
        out["fps"] = probes.encoded / window;
        out["encodeP50"] = percentile(probes.encodeMs, 50);
        out["encodeP95"] = percentile(probes.encodeMs, 95);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // One line carrying cpu, rssKiB, fps and the encode percentiles, read back in agentMain
    // through refNumber.
    emit(out);
    return 0;
}

// ---- The agent side ----------------------------------------------------------------------------

class NullEncoder final : public SessionAudioEncoder {
public:
    // Audio is dropped and no packet handler is kept, so the session sends no audio.
    void encode(const PcmChunk&) override {}
    void setOnPacket(PacketHandler) override {}
};

// Sits between the capturer and the connection: notes each picture's counter and capture time.
class CounterTap final : public VideoSink {
public:
    explicit CounterTap(std::shared_ptr<VideoSink> next) : next_(std::move(next)) {}
    // Reads the painter's counter from the luma plane before forwarding; every frame with a buffer
    // is counted, only marked ones are stored, and try_emplace keeps the first capture time per
    // counter.
    void deliver(const VideoFrame& frame) override {
        if (frame.buffer) {
            const auto counter = readMark(frame.buffer->y(), frame.buffer->strideY(), frame.buffer->width(),
                                          frame.buffer->height());
            std::lock_guard lock(mutex_);
            ++frames_;
            if (counter) captured_.try_emplace(*counter, frame.timestampNs);
        }
        next_->deliver(frame);
    }
    // The copy is taken under the same lock deliver holds.
    std::map<int, std::int64_t> capturedSince(std::int64_t since) {
        std::lock_guard lock(mutex_);
        std::map<int, std::int64_t> out;
        for (auto& [counter, at] : captured_)
            if (at >= since) out.emplace(counter, at);
        return out;
    }
    int frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::shared_ptr<VideoSink> next_;
    std::mutex mutex_;
    std::map<int, std::int64_t> captured_;
    int frames_ = 0;
};

// One window's figures; the NAN defaults print as "-" when a figure was never measured.
struct Figures {
    double cpu = NAN;
    double capturedFps = NAN, encodedFps = NAN, decodedFps = NAN;
    std::vector<double> encodeMs, captureToSent, captureToDecoded, paintToDecoded;
    long rssKiB = 0;
    std::string threads;
};

std::int64_t traceStartNs = 0;

void trace(const std::string& what) {
    if (std::getenv("KOVRA_BENCH_TRACE"))
        std::fprintf(stderr, "%8.3f %s\n", double(nowNs() - traceStartNs) / 1e9, what.c_str());
}

struct Bench {
    // The queue is built on this context, so the context is released last, in the destructor.
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    std::unique_ptr<JsonLinesProcess> viewer;
    bool viewerReady = false;
    std::optional<json> records;
    bool viewerEnded = false;

    std::shared_ptr<PeerSession> session;
    std::shared_ptr<GstPeerConnection> peer;
    std::shared_ptr<CounterTap> tap;
    std::int64_t sessionStartNs = 0;
    std::optional<std::int64_t> firstDecodedNs;
    Probes probes;
    std::string sentAt;

    // The session and the viewer process go while the queue that serves them is still alive.
    ~Bench() {
        session.reset();
        viewer.reset();
        queue.reset();
        g_main_context_unref(context);
    }

    void idle(std::chrono::nanoseconds d) {
        // The predicate never holds, so the queue runs for the whole duration, handling viewer
        // messages and session events meanwhile.
        queue->runUntil([] { return false; }, d);
    }

    void startViewer() {
        // Starts this same executable in viewer mode; its JSON lines arrive on the queue and are
        // dispatched by type.
        viewer = std::make_unique<JsonLinesProcess>(*queue, std::vector<std::string>{"/proc/self/exe", "viewer"}, [this](json m) {
            const std::string type = m.value("type", "");
            if (type == "ready") viewerReady = true;
            else if (type == "answer") {
                trace("answer arrived");
                // Answers and candidates arriving after endSession has dropped the session are
                // ignored.
                if (session) session->handle(SignalMessage{SignalMessage::Answer{m.at("sdp")}});
            } else if (type == "ice") {
                if (session)
                    session->handle(SignalMessage{SignalMessage::Ice{m.at("candidate"), std::nullopt, m.at("mline").get<std::int32_t>()}});
            } else if (type == "decoded") {
                trace("first picture decoded");
                // Only the first decoded report of a session is kept.
                if (!firstDecodedNs) firstDecodedNs = m.at("at").get<std::int64_t>();
            } else if (type == "records") {
                records = m;
            } else if (type == "ended") {
                viewerEnded = true;
            }
        });
        // Waits up to 30 s; agentMain checks viewerReady afterwards.
        queue->runUntil([&] { return viewerReady; }, 30s);
    }

    void paint(bool on) { viewer->send({{"type", "paint"}, {"on", on}}); }

    // Starts a session and waits for its first decoded picture; false when none came.
    bool startSession(bool withProbes) {
        // Cleared first, so the previous session's picture cannot end the wait below.
        firstDecodedNs.reset();
        // Sent before the session exists, so this line precedes the offer on the viewer's input
        // and its answerer is ready when the offer arrives.
        viewer->send({{"type", "session"}});
        sessionStartNs = nowNs();
        traceStartNs = sessionStartNs;
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = *queue,
                .makePeer = [&](const PeerConnectionConfig& config) {
                    // Encoder probes are added as the peer is built, before any picture reaches
                    // x264enc.
                    peer = std::make_shared<GstPeerConnection>(*queue, config, GstPeerConnection::Options{.loopbackOnly = true});
                    if (withProbes) probes.attachEncoder(peer->pipeline());
                    return peer;
                },
                .makeCapturer = [&](std::shared_ptr<VideoSink> sink) {
                    // The tap is placed in front of the session's sink, so each captured picture
                    // is noted before it is encoded.
                    tap = std::make_shared<CounterTap>(std::move(sink));
                    return makeDesktopSessionCapturer(*queue, tap);
                },
                .makeAudio = [] { return std::make_shared<NullEncoder>(); },
                .stunHost = "",
            },
            [this](const std::string& text) {
                // Outgoing signalling: offers and candidates go to the viewer, the candidate's
                // sdpMLineIndex renamed to mline; other message types are dropped.
                const auto m = json::parse(text);
                if (m.at("type") == "offer") trace("offer sent");
                if (m.at("type") == "offer") viewer->send({{"type", "offer"}, {"sdp", m.at("sdp")}});
                else if (m.at("type") == "ice")
                    viewer->send({{"type", "ice"}, {"mline", m.at("sdpMLineIndex")}, {"candidate", m.at("candidate")}});
            },
            [](const std::string& sdp) { return SignalMessage::offer(sdp); });
        session->onEnded = [](const std::string& reason) {
            // Any end other than a close is reported on stderr.
            if (reason != "closed") std::fprintf(stderr, "bench: session ended: %s\n", reason.c_str());
        };
        session->start();
        // Up to 20 s for the viewer's first decoded picture; the time from sessionStartNs to it is
        // the join time.
        const bool decoded = queue->runUntil([&] { return firstDecodedNs.has_value(); }, 20s);
        // nicesink exists only once the transport is up, so the network probe waits for the first
        // picture; sentAt stays empty when nicesink is not found.
        if (decoded && withProbes) sentAt = probes.attachNetwork(peer->pipeline());
        return decoded;
    }

    // viewerEnded is cleared before the end command, so an earlier reply cannot satisfy the wait;
    // the viewer gets up to 10 s to answer.
    void endSession() {
        if (session) session->close();
        session.reset();
        peer.reset();
        tap.reset();
        viewerEnded = false;
        viewer->send({{"type", "end"}});
        queue->runUntil([&] { return viewerEnded; }, 10s);
    }

    // Streams for `seconds` and collects the figures of that window.
    Figures measure(int seconds) {
        probes.clear();
        {
            std::lock_guard lock(probes.mutex);
            probes.recording = true;
        }
        // The tap's count before the window; the difference over the window's seconds is the
        // capture rate.
        const int framesBefore = tap->frames();
        const std::int64_t since = nowNs();
        const double cpuBefore = cpuSeconds();
        const auto threadsBefore = threadCpu();
        idle(std::chrono::seconds(seconds));
        // Measured wall time rather than the requested seconds, so the rates use the real window.
        const double window = double(nowNs() - since) / 1e9;
        Figures f;
        f.cpu = (cpuSeconds() - cpuBefore) / window;
        f.threads = busiestThreads(threadsBefore, threadCpu(), window);
        f.rssKiB = residentKiB();
        f.capturedFps = (tap->frames() - framesBefore) / window;
        std::map<GstClockTime, std::int64_t> sent;
        {
            std::lock_guard lock(probes.mutex);
            probes.recording = false;
            f.encodedFps = probes.encoded / window;
            f.encodeMs = probes.encodeMs;
            sent = probes.sentLast;
        }
        // Buffer times are running times anchored at capture: capture time = PTS + base time.
        const GstClockTime base = gst_element_get_base_time(peer->pipeline());
        // E.g. PTS 5.000 s with base time 100.000 s and the last packet at 100.008 s gives 8 ms.
        for (auto& [pts, at] : sent) f.captureToSent.push_back(double(at - std::int64_t(pts + base)) / 1e6);

        records.reset();
        // The viewer returns only records at or after since, so pictures from before the window
        // stay out.
        viewer->send({{"type", "records"}, {"since", since}});
        queue->runUntil([&] { return records.has_value(); }, 10s);
        if (records) {
            const auto captured = tap->capturedSince(since);
            std::map<int, std::int64_t> painted;
            for (auto& entry : (*records)["painted"]) painted[entry[0].get<int>()] = entry[1].get<std::int64_t>();
            // Every marked picture decoded in the window counts toward the decoded rate, paired or
            // not.
            f.decodedFps = double((*records)["decoded"].size()) / window;
            // Each decoded counter is paired with the agent's capture time and the painter's paint
            // time for the same counter; a counter missing on either side is skipped for that
            // figure.
            for (auto& entry : (*records)["decoded"]) {
                const int counter = entry[0].get<int>();
                const std::int64_t at = entry[1].get<std::int64_t>();
                if (auto it = captured.find(counter); it != captured.end())
                    f.captureToDecoded.push_back(double(at - it->second) / 1e6);
                if (auto it = painted.find(counter); it != painted.end())
                    f.paintToDecoded.push_back(double(at - it->second) / 1e6);
            }
        }
        return f;
    }
};

// What one grab and one conversion cost, through the capturer's own parts.
std::pair<std::vector<double>, std::vector<double>> captureCost(int frames) {
    std::vector<double> grabMs, convertMs;
    // A separate X11 source outside any session, so grab and conversion are timed without encoding
    // around them.
    auto screen = makeX11ScreenSource();
    auto opened = screen->open();
    // When no source opens, both lists come back empty and print as "-".
    if (!std::holds_alternative<ScreenSource::Size>(opened)) return {};
    const auto size = std::get<ScreenSource::Size>(opened);
    const auto [width, height] = captureSize(size.width, size.height, ScreenCapturer::maxWidth);
    FrameConverter converter;
    std::shared_ptr<I420Buffer> held;
    for (int i = 0; i < frames; ++i) {
        // Waits up to 20 ms for the screen to change before each grab; a grab that returns no
        // picture is skipped, so fewer than frames samples may result.
        screen->waitForChange(20ms, true);
        const auto t0 = Clock::now();
        auto picture = screen->grab(true);
        const auto t1 = Clock::now();
        if (!picture) continue;
        // held keeps the last converted buffer alive until the next conversion replaces it.
        held = converter.convert(*picture, width, height);
        const auto t2 = Clock::now();
        grabMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        convertMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    screen->close();
    return {grabMs, convertMs};
}

std::string ms(double v) {
    char text[32];
    // For NAN the format has no conversion, so only "-" is printed and v is ignored.
    std::snprintf(text, sizeof text, std::isnan(v) ? "-" : "%.1f ms", v);
    return text;
}

std::string mb(long kib) {
    char text[32];
    // KiB to MB with one decimal; a negative difference prints as negative.
    std::snprintf(text, sizeof text, "%.1f MB", double(kib) / 1024);
    return text;
}

std::string pct(double v) {
    char text[32];
    // Takes a fraction and prints a percentage, e.g. 0.034 prints "3.4 %".
    std::snprintf(text, sizeof text, std::isnan(v) ? "-" : "%.1f %%", v * 100);
    return text;
}

void row(const std::string& what, const std::string& agent, const std::string& reference, const std::string& target) {
    std::printf("  %-44s %-22s %-18s %s\n", what.c_str(), agent.c_str(), reference.c_str(), target.c_str());
}

int agentMain(int seconds, int sessions) {
    GstPeerConnection::warmUp();
    // KOVRA_BENCH_TRACE=1 prints the session's log lines with their time since the session began.
    setLogSink([](const std::string& line) {
        if (std::getenv("KOVRA_BENCH_TRACE"))
            std::fprintf(stderr, "%8.3f %s", double(nowNs() - traceStartNs) / 1e9, line.c_str() + line.find(' ') + 1);
    });
    Bench bench;
    bench.startViewer();
    if (!bench.viewerReady) {
        std::printf("viewer process did not start\n");
        return 1;
    }
    std::printf("pipeline benchmark: 1920x1080, %d s windows, %d sessions for memory; CPU figures are of the sending "
                "process only (viewer and painter run in another process); load average %s\n",
                seconds, sessions, loadAverage().c_str());
    std::fflush(stdout);

    // 1. Capture and conversion on their own, with the screen changing.
    bench.paint(true);
    bench.idle(1s);
    auto [grabMs, convertMs] = captureCost(120);

    // 2. A session with changing content.
    const long rssBefore = residentKiB();
    // The first session carries the encoder and network probes; the later ones in step 5 do not.
    if (!bench.startSession(true)) {
        std::printf("no decoded picture within 20 s\n");
        return 1;
    }
    const double joinMs = double(*bench.firstDecodedNs - bench.sessionStartNs) / 1e6;
    // Two seconds for the stream to settle before the changing window is measured.
    bench.idle(2s);
    const Figures moving = bench.measure(seconds);

    // 3. The same session on a still screen.
    bench.paint(false);
    // Three seconds for the last changing pictures to drain before the still window.
    bench.idle(3s);
    const Figures still = bench.measure(seconds);
    bench.endSession();

    // 4. The reference pipeline, changing and still.
    auto reference = [&](bool painting) {
        bench.paint(painting);
        bench.idle(1s);
        std::optional<json> result;
        {
            JsonLinesProcess child(*bench.queue, {"/proc/self/exe", "reference", std::to_string(seconds)}, [&](json m) {
                const std::string type = m.value("type", "");
                if (type != "exit" && type != "error") result = m;
            });
            bench.queue->runUntil([&] { return result.has_value(); }, std::chrono::seconds(seconds + 30));
        }
        return result.value_or(json{{"error", "no result"}});
    };
    const json refMoving = reference(true);
    const json refStill = reference(false);

    // 5. Many sessions in one process (still screen, to keep the run short).
    std::vector<double> joins{joinMs};
    // Memory growth is counted from after the first session, so that session's one-time
    // allocations stay out of it.
    long rssAfterFirst = 0;
    std::size_t heapAfterFirst = 0;
    std::string partsAfterFirst;
    struct RssAt {
        int session;
        long rss, rssTrimmed;
    };
    std::vector<RssAt> rssAt;
    int failed = 0;
    for (int n = 1; n <= sessions; ++n) {
        // Sessions without probes on a still screen; one that shows no picture within 20 s counts
        // as failed and adds no join time.
        if (bench.startSession(false)) joins.push_back(double(*bench.firstDecodedNs - bench.sessionStartNs) / 1e6);
        else ++failed;
        bench.idle(300ms);
        bench.endSession();
        bench.idle(100ms);
        if (n == 1) {
            rssAfterFirst = residentKiB();
            heapAfterFirst = heapInUseKiB();
            partsAfterFirst = memoryParts();
            // KOVRA_BENCH_SMAPS names a file prefix; the map after the first session is written
            // with ".1" appended, the one after the last with ".n".
            if (const char* dump = std::getenv("KOVRA_BENCH_SMAPS")) copyText("/proc/self/smaps", std::string(dump) + ".1");
        }
        // Sampled after session 1, every tenth and the last; the reading after malloc_trim shows
        // how much glibc could hand back, and the trim also lowers the readings that follow.
        if (n == 1 || n % 10 == 0 || n == sessions) {
            const long rss = residentKiB();
            malloc_trim(0);
            rssAt.push_back({n, rss, residentKiB()});
        }
    }
    const long rssAfterAll = residentKiB();
    if (const char* dump = std::getenv("KOVRA_BENCH_SMAPS")) copyText("/proc/self/smaps", std::string(dump) + ".n");
    const std::size_t heapAfterAll = heapInUseKiB();
    // The viewer's loop ends on this message.
    bench.viewer->send({{"type", "quit"}});

    auto refNumber = [](const json& r, const char* key) {
        // NAN when the reference failed or left the key out, so its cells print as "-".
        return r.contains(key) && r[key].is_number() ? r[key].get<double>() : NAN;
    };
    std::printf("\n%-46s %-22s %-18s %s\n", "", "agent", "reference", "target");
    std::printf("changing content (scrolling, 60 fps painted)\n");
    // The reference rarely keeps up with 60 frames per second on a busy machine: compare the
    // cost of the same number of frames.
    const double refPerFrame = refNumber(refMoving, "cpu") / refNumber(refMoving, "fps");
    row("CPU (share of one core)", pct(moving.cpu), pct(refNumber(refMoving, "cpu")), "");
    row("CPU at the agent's frame rate", pct(moving.cpu), pct(refPerFrame * moving.encodedFps),
        "<= 0.8x reference (" + pct(0.8 * refPerFrame * moving.encodedFps) + ")");
    row("frames captured / encoded / decoded per s",
        std::to_string(int(std::lround(moving.capturedFps))) + " / " + std::to_string(int(std::lround(moving.encodedFps))) +
            " / " + std::to_string(int(std::lround(moving.decodedFps))),
        std::to_string(int(std::lround(refNumber(refMoving, "fps")))) + " encoded", "");
    // Share of a core times 1000 over frames per second is CPU milliseconds per frame, e.g. 0.30
    // at 60 fps gives 5.0 ms.
    row("CPU per encoded frame", ms(moving.cpu * 1000 / moving.encodedFps),
        ms(refNumber(refMoving, "cpu") * 1000 / refNumber(refMoving, "fps")), "");
    row("grab per frame p50 / p95", ms(percentile(grabMs, 50)) + " / " + ms(percentile(grabMs, 95)), "", "");
    row("convert per frame p50 / p95", ms(percentile(convertMs, 50)) + " / " + ms(percentile(convertMs, 95)), "", "");
    row("encode per frame p50 / p95", ms(percentile(moving.encodeMs, 50)) + " / " + ms(percentile(moving.encodeMs, 95)),
        ms(refNumber(refMoving, "encodeP50")) + " / " + ms(refNumber(refMoving, "encodeP95")), "");
    row("capture -> packet sent p50 / p95",
        ms(percentile(moving.captureToSent, 50)) + " / " + ms(percentile(moving.captureToSent, 95)), "", "p50 <= 10 ms");
    row("capture -> decoded at viewer p50 / p95",
        ms(percentile(moving.captureToDecoded, 50)) + " / " + ms(percentile(moving.captureToDecoded, 95)), "",
        "p50 <= 50 ms");
    row("painted -> decoded at viewer p50 / p95",
        ms(percentile(moving.paintToDecoded, 50)) + " / " + ms(percentile(moving.paintToDecoded, 95)), "", "");
    row("resident memory while streaming", std::to_string(moving.rssKiB / 1024) + " MB",
        std::isnan(refNumber(refMoving, "rssKiB")) ? "" : std::to_string(long(refNumber(refMoving, "rssKiB")) / 1024) + " MB",
        "");
    std::printf("  busiest threads: %s\n", moving.threads.c_str());
    std::printf("still screen\n");
    row("CPU (share of one core)", pct(still.cpu), pct(refNumber(refStill, "cpu")), "<= 3 %");
    row("encode per (repeated) frame p50 / p95", ms(percentile(still.encodeMs, 50)) + " / " + ms(percentile(still.encodeMs, 95)),
        "", "");
    row("frames captured / encoded per s",
        std::to_string(int(std::lround(still.capturedFps))) + " / " + std::to_string(int(std::lround(still.encodedFps))),
        std::to_string(int(std::lround(refNumber(refStill, "fps")))) + " encoded", "");
    std::printf("  busiest threads: %s\n", still.threads.c_str());
    std::printf("sessions\n");
    row("join -> first decoded frame, first session", ms(joinMs), "", "<= 1000 ms");
    row("join -> first decoded p50 / p95 (" + std::to_string(joins.size()) + " sessions)",
        ms(percentile(joins, 50)) + " / " + ms(percentile(joins, 95)), "", "<= 1000 ms");
    row("resident memory before the first session", std::to_string(rssBefore / 1024) + " MB", "", "");
    // With zero sessions the reading after session 1 is never taken and stays 0, so this row then
    // shows the whole resident size.
    row("memory growth, session 1 -> " + std::to_string(sessions),
        mb(rssAfterAll - rssAfterFirst),
        "", "<= 10 MB");
    std::printf("  resident after session (and after one more malloc_trim):");
    // Each sample prints resident MB before and, in parentheses, after the extra malloc_trim.
    for (auto& at : rssAt) std::printf(" %d: %ld (%ld) MB;", at.session, at.rss / 1024, at.rssTrimmed / 1024);
    std::printf(" heap in use %zu -> %zu KiB; sessions without a picture: %d\n", heapAfterFirst, heapAfterAll, failed);
    std::printf("  after session 1: %s; after session %d: %s\n", partsAfterFirst.c_str(), sessions, memoryParts().c_str());
    std::printf("notes: capture time = the frame's time stamp, taken after grab and convert; packet sent = last RTP "
                "packet of the frame at the %s; the reference is ximagesrc use-damage=false ! videoconvert ! x264enc "
                "(same settings) ! fakesink in its own process\n",
                bench.sentAt.c_str());
    std::printf("load average at the end: %s (2 cores; anything above ~1.5 means the figures include waiting "
                "for the CPU)\n",
                loadAverage().c_str());
    if (refMoving.contains("error")) std::printf("reference failed: %s\n", refMoving["error"].dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Child modes are chosen by the first argument before the display check; reference mode needs
    // its seconds argument as well.
    if (argc > 1 && std::string(argv[1]) == "viewer") return viewerMain();
    if (argc > 2 && std::string(argv[1]) == "reference") return referenceMain(std::atoi(argv[2]));
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "kovra_pipeline_bench: needs an X display; run it through scripts/bench\n");
        return 2;
    }
    // Non-numeric or non-positive seconds fall back to 10 and negative sessions to 50; zero
    // sessions skips the repeated-session loop.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 50;
    return agentMain(seconds > 0 ? seconds : 10, sessions >= 0 ? sessions : 50);
}
