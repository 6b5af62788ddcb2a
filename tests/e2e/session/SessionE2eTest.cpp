// The real kovra-agent, kovra-rendezvous and kovra-viewer on the test desktop: pairing, a whole
// session (screen, sound), and how sessions end (dead viewer, strangers, forged answers, a
// server that goes away and comes back).

#include "E2eHarness.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>

namespace Kovra::E2e {
namespace {

// The tone played into the desktop and the frequency the recording must show as dominant. It lies
// exactly on a 50 Hz analysis bin (100 + 50 × 18), so the result can be compared with plain
// equality.
constexpr double toneHz = 1000.0;
// Used both for the generated WAV and as the rate the viewer's recording must report; at this rate
// a 100 ms analysis block is 4800 samples.
constexpr int sampleRate = 48000;

// A window over the whole screen in one colour, above everything else.
class ColourWindow {
public:
    // Opens the display named by DISPLAY; if that fails, display_ stays null, so open() reports
    // false and the destructor does nothing.
    ColourWindow() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        // Override-redirect keeps the window manager from moving or decorating the window, so it
        // really covers the screen from 0,0.
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display_, screen);
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        // Waits until the server has mapped the window, so a capture taken right after already
        // shows it.
        XSync(display_, False);
    }
    ~ColourWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }
    // Only valid when open() is true. The colour is packed as 0xRRGGBB, e.g. (200, 30, 40) →
    // 0xC81E28. Setting the background alone repaints nothing, so the window is raised again and
    // cleared to that background, then synced so the new colour is on screen before the caller
    // goes on.
    void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        XSetWindowBackground(display_, window_, (unsigned long)r << 16 | (unsigned long)g << 8 | b);
        XRaiseWindow(display_, window_);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// Signed ints, so that near() can subtract channels without wrapping.
struct Rgb {
    int r, g, b;
};

// Reads the PNG through libpng's simplified API as 8-bit RGB, then samples points given as
// fractions of the image. It returns nullopt if the file cannot be opened or decoded, and sets
// width and height only on success.
std::optional<std::vector<Rgb>> pixelsAt(const std::string& path, const std::vector<std::pair<double, double>>& at,
                                         int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer for that format.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng pack rows at width × 3 bytes, which the index below relies on.
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) return std::nullopt;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    std::vector<Rgb> pixels;
    for (const auto& [fx, fy] : at) {
        // Maps a fraction onto 0…width−1 and truncates; on 1920×1080, (0.25, 0.25) becomes pixel
        // (479, 269).
        const auto x = static_cast<std::size_t>(fx * (width - 1));
        const auto y = static_cast<std::size_t>(fy * (height - 1));
        const auto* p = &buffer[(y * image.width + x) * 3];
        pixels.push_back({p[0], p[1], p[2]});
    }
    return pixels;
}

// Writes the low `bytes` bytes of value, least significant first; 48000 over 4 bytes gives 80 BB
// 00 00.
void writeLe(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 48 kHz stereo 16-bit WAV holding a sine tone.
void writeTone(const std::filesystem::path& path, double hz, double seconds) {
    // At 48 kHz, 40 seconds is 1,920,000 frames of 4 bytes each (two 16-bit channels).
    const auto frames = static_cast<std::uint32_t>(seconds * sampleRate);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk header and body
    // (8 + 16) and the data header (8) make 36, plus the sample bytes.
    writeLe(out, 36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    // fmt body: 16 bytes long, format 1 (integer PCM), 2 channels, the rate, bytes per second
    // (rate × 4), bytes per frame (4) and 16 bits per sample.
    writeLe(out, 16, 4);
    writeLe(out, 1, 2);
    writeLe(out, 2, 2);
    writeLe(out, sampleRate, 4);
    writeLe(out, sampleRate * 4, 4);
    writeLe(out, 4, 2);
    writeLe(out, 16, 2);
    out.write("data", 4);
    writeLe(out, frames * 4, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Half of full scale, so the peak is about ±16383. The same value goes to both channels,
        // and the cast to uint16 keeps the two's-complement bits for writeLe.
        const auto sample = static_cast<std::int16_t>(
            std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * hz * i / sampleRate)));
        writeLe(out, static_cast<std::uint16_t>(sample), 2);
        writeLe(out, static_cast<std::uint16_t>(sample), 2);
    }
}

// The left channel of a 16-bit PCM WAV, as samples in [-1, 1].
std::vector<double> readLeftChannel(const std::filesystem::path& path, int& rate) {
    // Loads the whole file and walks its RIFF chunks from offset 12, past "RIFF", the size and the
    // form type. The fmt chunk supplies the channel count and rate, and the first data chunk after
    // it is decoded. It returns no samples if the file is not RIFF, and rate is left untouched if
    // there is no fmt chunk.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes go through uint8_t so that a char with its high bit set does not sign-extend into the
    // upper bits.
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at]) |
                                          static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<double> samples;
    if (bytes.size() < 12 || std::string(bytes.data(), 4) != "RIFF") return samples;
    int channels = 0;
    // Each pass needs a full 8-byte chunk header (id and size) inside the file.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.data() + at, 4);
        std::size_t size = u32(at + 4);
        const std::size_t body = at + 8;
        // In the fmt body, the channel count sits at offset 2 and the sample rate at offset 4.
        if (id == "fmt " && body + 16 <= bytes.size()) {
            channels = static_cast<int>(u16(body + 2));
            rate = static_cast<int>(u32(body + 4));
        } else if (id == "data" && channels > 0) {
            // A writer stopped early may leave the size unset: take what is there.
            size = std::min(size == 0 ? bytes.size() : size, bytes.size() - body);
            // Steps one frame (2 × channels bytes, e.g. 4 for stereo) at a time and keeps only the
            // first sample of each frame, the left channel; dividing by 32768 maps it into [−1,
            // 1).
            for (std::size_t i = body; i + 2 * channels <= body + size; i += 2 * channels) {
                samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0);
            }
            // Only the first data chunk is read. A data chunk met before fmt has channels 0 and is
            // skipped like any other chunk.
            break;
        }
        // Chunks are padded to an even length, so a 17-byte chunk is followed by the next header
        // 18 bytes after its body.
        at = body + size + (size & 1);
    }
    return samples;
}

// Goertzel recurrence: a single-frequency DFT run over count samples. s[n] = x[n] + c·s[n−1] −
// s[n−2], and the return line is the squared magnitude at hz. At 48 kHz and 1000 Hz, c =
// 2cos(2π/48) ≈ 1.983. The power is not normalised, so values compare only between blocks of equal
// length.
double goertzelPower(const double* samples, std::size_t count, double hz, int rate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double previous = 0, previous2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double current = samples[i] + coefficient * previous - previous2;
        previous2 = previous;
        previous = current;
    }
    return previous2 * previous2 + previous * previous - coefficient * previous * previous2;
}

// loudBlocks counts the 100 ms blocks that passed the loudness gate; dominantHz stays 0 when none
// did.
struct ToneReport {
    std::size_t loudBlocks = 0;
    double dominantHz = 0;
};

// Over 100 ms blocks with sound in them: which frequency (50 Hz steps, 100 Hz to 8 kHz) carries
// the most power.
ToneReport analyseTone(const std::vector<double>& samples, int rate) {
    ToneReport report;
    // A tenth of a second of samples, e.g. 4800 at 48 kHz; a trailing partial block is never
    // analysed.
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    // 160 bins covering 100 Hz to 100 + 50 × 159 = 8050 Hz in 50 Hz steps.
    std::vector<double> power(160, 0.0);
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double energy = 0;
        for (std::size_t i = at; i < at + block; ++i) energy += samples[i] * samples[i];
        // Blocks with an RMS below 0.02 count as silence and are skipped. The written tone at
        // amplitude 0.5 has an RMS near 0.35, well above the gate.
        if (std::sqrt(energy / block) < 0.02) continue;
        ++report.loudBlocks;
        for (std::size_t k = 0; k < power.size(); ++k) {
            // Power is summed per bin over all loud blocks, so a steady tone builds up in its own
            // bin.
            power[k] += goertzelPower(&samples[at], block, 100.0 + 50.0 * k, rate);
        }
    }
    if (report.loudBlocks) {
        // Index of the strongest bin converted back to Hz; index 18 gives 1000 Hz. On a tie,
        // max_element keeps the lowest bin.
        report.dominantHz = 100.0 + 50.0 * (std::max_element(power.begin(), power.end()) - power.begin());
    }
    return report;
}

// Each channel may differ by up to 40, so (190, 45, 30) still counts as near (200, 30, 40).
bool near(const Rgb& pixel, const Rgb& expected) {
    return std::abs(pixel.r - expected.r) <= 40 && std::abs(pixel.g - expected.g) <= 40 &&
           std::abs(pixel.b - expected.b) <= 40;
}

// One computer (agent in a home of its own, signed in to a fresh server) and one paired phone.
class SessionE2e : public ::testing::Test {
protected:
    // Order matters: the server must be up before the agent gets its URL, and pairing needs an
    // agent that is signed in with its setup window closed. Any failed ASSERT here stops the test
    // before its body runs.
    void SetUp() override {
        if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
        server.emplace();
        // An empty URL means the rendezvous server never became ready; its output explains why.
        ASSERT_FALSE(server->url.empty()) << server->process.transcript();
        agent.emplace(home, server->url);
        ASSERT_TRUE(agent->waitSignedIn(60s)) << agent->process.transcript();
        ASSERT_TRUE(agent->closeSetup(30s)) << agent->process.transcript();
        std::string failure;
        const auto paired = pairViewer(*agent, *server, phoneKey, phoneName, failure);
        ASSERT_TRUE(paired) << failure << "\n" << agent->process.transcript();
        // The match stops at " (" so that whatever the agent prints after the name does not need
        // to be known.
        ASSERT_TRUE(agent->process.waitForLine(Stream::err, "kovra: paired " + phoneName + " (", 10s))
            << agent->process.transcript();
    }

    // The agent's output is printed only when something failed, to keep passing runs quiet.
    void TearDown() override {
        if (HasFailure() && agent) std::cerr << agent->process.transcript();
    }

    // from is a line index on the agent's stderr. Passing the count taken before a step makes the
    // wait ignore matching lines logged earlier.
    std::optional<std::string> waitAgentLog(std::string_view text, Duration timeout, std::size_t from = 0) {
        return agent->process.waitForLine(Stream::err, text, timeout, from);
    }

    TempHome home;
    TempHome phone;  // the viewer's files
    // Initialised from phone, so phone must stay declared above it because members are built in
    // declaration order. Pairing leaves a "<key>.computers.json" beside this path, which later
    // tests copy.
    const std::filesystem::path phoneKey = phone.path() / "phone.key";
    const std::string phoneName = "Deniz'in iPhone'u";
    // Optional so both can be started only after the skip check and the server can be destroyed
    // and re-created mid-test. Declared before agent, so the agent is destroyed first.
    std::optional<Rendezvous> server;
    std::optional<Agent> agent;
};

TEST_F(SessionE2e, PairedPhoneSeesTheScreenChangeAndHearsTheSound) {
    // Blue fills the screen first; it turns red only after the first frame, so only later pictures
    // can show red.
    ColourWindow screen;
    ASSERT_TRUE(screen.open());
    screen.fill(20, 60, 200);
    const auto tone = phone.path() / "tone.wav";
    writeTone(tone, toneHz, 40);
    // Plays the 40-second tone through the desktop's sound server for the agent to capture; the
    // tone outlasts the 12-second session.
    Process player({"/usr/bin/paplay", tone.string()});

    const auto png = phone.path() / "frame.png";
    const auto wav = phone.path() / "sound.wav";
    // The 8th picture comes well after the colour change below (an unchanged screen repeats its
    // picture every half second).
    Process viewer(viewerJoin(*server, phoneKey,
                              {"--loopback", "--seconds", "12", "--save-png", png.string(), "--save-png-after", "8",
                               "--audio", "--wav", wav.string()}));
    ASSERT_TRUE(viewer.waitForLine(Stream::out, "offer verified", 60s)) << viewer.transcript();
    const auto first = viewer.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("first-frame "); }, 60s);
    ASSERT_TRUE(first) << viewer.transcript();
    // Turning the screen red only now proves the session carries changes, not just the picture
    // taken at join.
    screen.fill(200, 30, 40);
    // The first frame reports the desktop's capture size, expected to be 1920×1080 on the test
    // desktop.
    EXPECT_TRUE(first->starts_with("first-frame 1920x1080 after ")) << *first;

    ASSERT_TRUE(viewer.waitForLine(Stream::out, "png " + png.string(), 60s)) << viewer.transcript();
    // The viewer stops by itself after --seconds 12 and must exit with status 0.
    const auto status = viewer.wait(60s);
    ASSERT_TRUE(status) << viewer.transcript();
    EXPECT_EQ(*status, 0) << viewer.transcript();
    // Already printed by the time the viewer exited, so a one-second wait is enough.
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended seconds", 1s)) << viewer.transcript();
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "channel-open audio", 1s)) << viewer.transcript();

    // The change on screen reached the phone (the points keep clear of the pointer, drawn in the
    // middle).
    int width = 0, height = 0;
    // Four points spread over the frame, kept away from the centre where the pointer is drawn.
    const auto pixels = pixelsAt(png.string(), {{0.25, 0.25}, {0.75, 0.3}, {0.3, 0.8}, {0.9, 0.9}}, width, height);
    ASSERT_TRUE(pixels) << "unreadable " << png;
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    for (std::size_t i = 0; i < pixels->size(); ++i) {
        const auto& pixel = (*pixels)[i];
        EXPECT_TRUE(near(pixel, {200, 30, 40}))
            << "point " << i << ": " << pixel.r << "," << pixel.g << "," << pixel.b;
    }
    // A copy outside the phone folder keeps the failing frame available for inspection.
    if (HasFailure()) std::filesystem::copy_file(png, std::filesystem::temp_directory_path() / "kovra-e2e-frame.png",
                                                 std::filesystem::copy_options::overwrite_existing);

    // The tone went out as Opus and decodes to the same tone.
    const auto packets = viewer.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("audio packets="); }, 1s);
    ASSERT_TRUE(packets) << viewer.transcript();
    // The number after "audio packets=" must exceed 100.
    EXPECT_GT(std::atoi(packets->c_str() + std::strlen("audio packets=")), 100) << *packets;
    int rate = 0;
    const auto samples = readLeftChannel(wav, rate);
    // The rate read from the recording's fmt chunk must match the rate the tone was written at.
    EXPECT_EQ(rate, sampleRate);
    const auto report = analyseTone(samples, rate);
    // 20 loud blocks means at least two seconds of recorded sound.
    EXPECT_GE(report.loudBlocks, 20u) << "samples: " << samples.size();
    // Exact equality holds only because the tone sits on a bin centre.
    EXPECT_EQ(report.dominantHz, toneHz);

    // The computer's side: notification and menu name the phone; the session ran peer to peer.
    EXPECT_TRUE(agent->process.waitForLine(Stream::out, "[notification] Kovra: " + phoneName + " bu Mac'e bağlandı", 1s));
    EXPECT_TRUE(agent->process.waitForLine(
        Stream::out, [&](std::string_view line) { return line == menuConnected(phoneName); }, 1s));
    EXPECT_TRUE(waitAgentLog("kovra: " + phoneName + " joined; starting session", 1s));
    EXPECT_TRUE(waitAgentLog("peer-to-peer connection established", 1s));
    EXPECT_TRUE(waitAgentLog("system audio on", 1s));
}

TEST_F(SessionE2e, AViewerThatVanishesEndsTheSession) {
    const auto firstFrame = [](std::string_view line) { return line.starts_with("first-frame "); };
    const auto ready = [](std::string_view line) { return line == menuReady; };
    // A phone gone quiet (frozen, its server connection still open): only the dead-peer watch
    // can tell, after 30 s without receiver reports.
    {
        // The first case freezes the viewer; the second kills it. Each case creates its own
        // viewer.
        Process viewer(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
        ASSERT_TRUE(viewer.waitForLine(Stream::out, firstFrame, 60s)) << viewer.transcript();
        ASSERT_TRUE(agent->process.waitForLine(
            Stream::out, [&](std::string_view line) { return line == menuConnected(phoneName); }, 10s));
        // Line counts taken before the freeze, so lines printed earlier cannot satisfy the waits
        // below.
        const auto from = agent->process.lineCount(Stream::err);
        const auto menuFrom = agent->process.lineCount(Stream::out);
        // SIGSTOP freezes the viewer without closing its sockets, so the server still sees it
        // connected.
        viewer.signal(SIGSTOP);
        // 45 s leaves margin over the 30-second silence the agent waits for.
        EXPECT_TRUE(waitAgentLog("webrtc: no receiver report from the peer while sending; peer gone", 45s, from));
        EXPECT_TRUE(waitAgentLog("ice state: 4", 5s, from));
        EXPECT_TRUE(waitAgentLog("session ended: ice_failed", 5s, from));
        // A zero timeout only checks lines already collected: with its server connection open, the
        // viewer is not reported as having left.
        EXPECT_FALSE(agent->process.waitForLine(Stream::err, "kovra: viewer left: ", 0ms, from));
        // The menu no longer names the phone.
        EXPECT_TRUE(agent->process.waitForLine(Stream::out, ready, 10s, menuFrom));
        // Ends the stopped viewer before the second case starts.
        viewer.kill();
    }
    // A phone whose process dies: the server sees its connection go and says so at once.
    {
        Process viewer(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
        ASSERT_TRUE(viewer.waitForLine(Stream::out, firstFrame, 60s)) << viewer.transcript();
        const auto from = agent->process.lineCount(Stream::err);
        const auto menuFrom = agent->process.lineCount(Stream::out);
        // Killing the process closes its server connection, which the agent hears about as
        // viewer_left.
        viewer.kill();
        EXPECT_TRUE(waitAgentLog("kovra: viewer left: viewer_left", 30s, from));
        EXPECT_TRUE(agent->process.waitForLine(Stream::out, ready, 10s, menuFrom));
    }
}

TEST_F(SessionE2e, StrangersAndForgedAnswersAreTurnedAway) {
    // A phone that knows the computer but was never paired with it.
    const auto stranger = phone.path() / "stranger.key";
    // The copied file lets the new key find the computer, while the key itself was never paired.
    std::filesystem::copy_file(phoneKey.string() + ".computers.json", stranger.string() + ".computers.json");
    {
        const auto from = agent->process.lineCount(Stream::err);
        Process viewer(viewerJoin(*server, stranger, {"--loopback", "--seconds", "60"}));
        EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended not_paired", 60s)) << viewer.transcript();
        // A refused join ends the viewer with status 1.
        EXPECT_EQ(viewer.wait(30s), 1) << viewer.transcript();
        const auto logged = waitAgentLog("kovra: unknown device ", 10s, from);
        ASSERT_TRUE(logged);
        EXPECT_TRUE(logged->ends_with(" tried to join")) << *logged;
        EXPECT_FALSE(agent->process.waitForLine(Stream::err, "joined; starting session", 0ms, from));
    }
    // The paired phone, but its answer is signed with another key.
    {
        const auto from = agent->process.lineCount(Stream::err);
        // The flag makes this viewer sign its answer with a key other than its paired one.
        Process viewer(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "60", "--forge-answer"}));
        EXPECT_TRUE(viewer.waitForLine(Stream::out, "answer sent forged", 60s)) << viewer.transcript();
        EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended bad_signature", 60s)) << viewer.transcript();
        EXPECT_EQ(viewer.wait(30s), 1) << viewer.transcript();
        EXPECT_TRUE(waitAgentLog("kovra: answer signature invalid; ending session", 10s, from));
        // The bad signature must stop the session before any peer connection forms.
        EXPECT_FALSE(agent->process.waitForLine(Stream::err, "peer-to-peer connection established", 0ms, from));
    }
}

TEST_F(SessionE2e, AStrangerJoiningAgainAndAgainLeavesThePairedPhonesSessionAlone) {
    const auto firstFrame = [](std::string_view line) { return line.starts_with("first-frame "); };
    const auto ended = [](std::string_view line) { return line.starts_with("ended "); };
    // A self-made key that knows the computer's Mac ID.
    const auto stranger = phone.path() / "stranger.key";
    std::filesystem::copy_file(phoneKey.string() + ".computers.json", stranger.string() + ".computers.json");

    Process paired(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
    ASSERT_TRUE(paired.waitForLine(Stream::out, firstFrame, 60s)) << paired.transcript();
    const auto errFrom = agent->process.lineCount(Stream::err);
    // The computer refuses it once; for the next minute the server turns it away by itself.
    for (const char* reason : {"ended not_paired", "ended not_allowed", "ended not_allowed"}) {
        Process viewer(viewerJoin(*server, stranger, {"--loopback", "--seconds", "60"}));
        EXPECT_TRUE(viewer.waitForLine(Stream::out, reason, 60s)) << viewer.transcript();
        EXPECT_EQ(viewer.wait(30s), 1) << viewer.transcript();
    }
    // A zero timeout checks the output so far: the paired viewer has printed no end line.
    EXPECT_FALSE(paired.waitForLine(Stream::out, ended, 0ms)) << paired.transcript();
    EXPECT_FALSE(agent->process.waitForLine(Stream::err, "session ended: ", 0ms, errFrom));
    EXPECT_FALSE(agent->process.waitForLine(Stream::err, "answer signature invalid", 0ms, errFrom));
    // Still running: it ends only by the signal, with success.
    paired.signal(SIGTERM);
    EXPECT_EQ(paired.wait(30s), 0) << paired.transcript();
    EXPECT_TRUE(paired.waitForLine(Stream::out, "ended interrupted", 0ms)) << paired.transcript();
}

TEST_F(SessionE2e, ASecondPhoneTakesTheSessionOver) {
    const auto firstFrame = [](std::string_view line) { return line.starts_with("first-frame "); };
    const auto otherKey = phone.path() / "other.key";
    const std::string otherName = "Can'ın iPhone'u";
    std::string failure;
    // A second phone is paired inside the test, so the agent now knows two.
    ASSERT_TRUE(pairViewer(*agent, *server, otherKey, otherName, failure)) << failure;

    Process first(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
    ASSERT_TRUE(first.waitForLine(Stream::out, firstFrame, 60s)) << first.transcript();
    const auto from = agent->process.lineCount(Stream::out);
    const auto errFrom = agent->process.lineCount(Stream::err);
    Process second(viewerJoin(*server, otherKey, {"--loopback", "--seconds", "300"}));
    // The first viewer is told it was replaced once the second joins.
    EXPECT_TRUE(first.waitForLine(Stream::out, "ended replaced", 60s)) << first.transcript();
    EXPECT_TRUE(second.waitForLine(Stream::out, "offer verified", 60s)) << second.transcript();
    EXPECT_TRUE(second.waitForLine(Stream::out, firstFrame, 60s)) << second.transcript();

    EXPECT_TRUE(waitAgentLog("kovra: " + otherName + " joined; starting session", 1s, errFrom));
    EXPECT_TRUE(agent->process.waitForLine(Stream::out, "[notification] Kovra: " + otherName + " bu Mac'e bağlandı",
                                           1s, from));
    EXPECT_TRUE(agent->process.waitForLine(
        Stream::out, [&](std::string_view line) { return line == menuConnected(otherName); }, 10s, from));
    // The replaced session was closed, not ended with a reason of its own.
    EXPECT_FALSE(agent->process.waitForLine(Stream::err, "session ended: ", 0ms, errFrom));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(30s), 0) << second.transcript();
}

TEST_F(SessionE2e, ARemovedPhoneLosesItsSessionAndComesBackOnlyByPairingAgain) {
    const auto firstFrame = [](std::string_view line) { return line.starts_with("first-frame "); };
    Process viewer(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
    ASSERT_TRUE(viewer.waitForLine(Stream::out, firstFrame, 60s)) << viewer.transcript();

    // Removed from the menu while its session is live.
    auto from = agent->process.lineCount(Stream::out);
    const auto errFrom = agent->process.lineCount(Stream::err);
    // The agent menu is driven through its terminal interface: the item opens an alert whose
    // buttons are printed as numbered lines.
    ASSERT_TRUE(agent->choose(phoneName + " — kaldır…", 10s)) << agent->process.transcript();
    ASSERT_TRUE(agent->process.waitForLine(Stream::out, "[alert] “" + phoneName + "” kaldırılsın mı?", 10s, from));
    const auto remove = agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line.ends_with(") Kaldır"); }, 10s, from);
    ASSERT_TRUE(remove);
    // atoi reads the leading number of a line like "3) Kaldır", and typing it presses that button.
    agent->process.write(std::to_string(std::atoi(remove->c_str())) + "\n");
    EXPECT_TRUE(waitAgentLog("kovra: removed " + phoneName, 10s, errFrom));
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended revoked", 30s)) << viewer.transcript();
    EXPECT_TRUE(agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line == "   Henüz yok"; }, 10s, from));
    // Passing from makes only a fresh signed-in state after the removal count.
    EXPECT_TRUE(agent->waitSignedIn(10s, from));

    // It can no longer join.
    {
        Process refused(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "60"}));
        // The removed key is refused with not_allowed, so its pairing is gone.
        EXPECT_TRUE(refused.waitForLine(Stream::out, "ended not_allowed", 30s)) << refused.transcript();
        EXPECT_EQ(refused.wait(30s), 1);
    }

    // Pairing again, declined on the computer: still out.
    from = agent->process.lineCount(Stream::out);
    ASSERT_TRUE(agent->choose(menuAddPhone, 10s));
    const auto link = agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("kovra://pair?"); }, 30s, from);
    ASSERT_TRUE(link);
    {
        // Pairs by the link, as a phone would; it must fail with status 1 once the computer
        // declines.
        Process pairing({viewerBinary(), "pair", "--key", phoneKey.string(), "--name", phoneName, "--server",
                         server->url, "--timeout", "60", *link});
        const auto decline = agent->process.waitForLine(
            Stream::out, [](std::string_view line) { return line.ends_with(") Reddet"); }, 60s, from);
        ASSERT_TRUE(decline) << agent->process.transcript();
        agent->process.write(std::to_string(std::atoi(decline->c_str())) + "\n");
        EXPECT_EQ(pairing.wait(60s), 1) << pairing.transcript();
        EXPECT_TRUE(waitAgentLog("kovra: pairing declined for " + phoneName, 10s, errFrom));
    }

    // Paired again and allowed: it joins as before.
    std::string failure;
    ASSERT_TRUE(pairViewer(*agent, *server, phoneKey, phoneName, failure)) << failure;
    // --frames 3 ends the viewer after three frames with status 0.
    Process again(viewerJoin(*server, phoneKey, {"--loopback", "--frames", "3"}));
    EXPECT_TRUE(again.waitForLine(Stream::out, firstFrame, 60s)) << again.transcript();
    EXPECT_EQ(again.wait(60s), 0) << again.transcript();
}

TEST_F(SessionE2e, AServerThatGoesAwayEndsTheSessionAndTheAgentSignsInAgainWhenItReturns) {
    Process viewer(viewerJoin(*server, phoneKey, {"--loopback", "--seconds", "300"}));
    ASSERT_TRUE(viewer.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("first-frame "); }, 60s))
        << viewer.transcript();
    ASSERT_TRUE(agent->process.waitForLine(
        Stream::out, [&](std::string_view line) { return line == menuConnected(phoneName); }, 10s));

    // Kept so the new server can listen on the same address, which the agent still has as its URL.
    const auto listen = server->listen;
    const auto errFrom = agent->process.lineCount(Stream::err);
    const auto outFrom = agent->process.lineCount(Stream::out);
    // Destroying the Rendezvous stops the server under the running session.
    server.reset();  // SIGTERM, waited for
    ASSERT_TRUE(waitAgentLog("signaling disconnected: ", 30s, errFrom));
    // The session went with the connection: the menu no longer names the phone.
    EXPECT_TRUE(agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line == "Kovra — Sunucuya bağlanıyor…"; }, 10s, outFrom));
    EXPECT_TRUE(viewer.waitForLine(Stream::out, "ended ", 60s)) << viewer.transcript();
    // Only waits for the viewer to end; its status is not checked.
    viewer.wait(30s);

    // Back on the same port: the agent signs in again by itself and takes phones again.
    server.emplace(listen);
    // If the port could not be reused, the agent could not reach the new server.
    ASSERT_EQ(server->listen, listen) << server->process.transcript();
    // The long timeout leaves room for the agent to retry the connection on its own.
    ASSERT_TRUE(waitAgentLog("kovra: signed in", 90s, errFrom));
    EXPECT_TRUE(agent->waitSignedIn(10s, outFrom));
    Process again(viewerJoin(*server, phoneKey, {"--loopback", "--frames", "3"}));
    EXPECT_TRUE(again.waitForLine(Stream::out, "offer verified", 60s)) << again.transcript();
    EXPECT_TRUE(again.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("first-frame "); }, 60s))
        << again.transcript();
    EXPECT_EQ(again.wait(60s), 0) << again.transcript();
}

TEST_F(SessionE2e, APairingWindowLeftOpenAcrossAServerRestartStillPairs) {
    auto from = agent->process.lineCount(Stream::out);
    ASSERT_TRUE(agent->choose(menuAddPhone, 10s));
    // The link is taken before the restart and used only after it.
    const auto link = agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("kovra://pair?"); }, 30s, from);
    ASSERT_TRUE(link);

    // The new server knows nothing of the window: the agent announces it again after signing in.
    const auto listen = server->listen;
    const auto errFrom = agent->process.lineCount(Stream::err);
    server.reset();
    ASSERT_TRUE(waitAgentLog("signaling disconnected: ", 30s, errFrom));
    server.emplace(listen);
    ASSERT_EQ(server->listen, listen) << server->process.transcript();
    // Once signed in again, the agent must re-announce the still-open pairing window to the new
    // server.
    ASSERT_TRUE(waitAgentLog("kovra: signed in", 90s, errFrom));

    const auto otherKey = phone.path() / "other.key";
    const std::string otherName = "Can'ın iPhone'u";
    from = agent->process.lineCount(Stream::out);
    Process pairing({viewerBinary(), "pair", "--key", otherKey.string(), "--name", otherName, "--server",
                     server->url, "--timeout", "60", *link});
    // Button lines look like "N) <label>"; the Allow button's label comes from allowButton.
    const auto allow = agent->process.waitForLine(
        Stream::out, [](std::string_view line) { return line.ends_with(std::string(") ") + allowButton); }, 60s,
        from);
    ASSERT_TRUE(allow) << pairing.transcript();
    agent->process.write(std::to_string(std::atoi(allow->c_str())) + "\n");
    EXPECT_TRUE(pairing.waitForLine(Stream::out, "paired ", 60s)) << pairing.transcript();
    EXPECT_EQ(pairing.wait(30s), 0) << pairing.transcript();
    // errFrom dates from before the restart, so the pairing confirmation is looked for in
    // everything logged since then.
    EXPECT_TRUE(waitAgentLog("kovra: paired " + otherName + " (", 10s, errFrom));
}

}  // namespace
}  // namespace Kovra::E2e
