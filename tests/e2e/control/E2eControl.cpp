/*
 * Helpers behind the end-to-end tests: they pick the viewer's "control <json>" lines out of its
 * output and wait for one that matches, get a focused X test window and give it a class and an
 * icon, summarise a PNG, build a test tone and its WAV file, and set up an agent that is signed in
 * and paired with a viewer key. A PairedAgent must be constructed, and its failure checked to be
 * empty, before join is called, since join uses the key path set during pairing.
 */
#include "E2eControl.h"

#include <png.h>

#include <cmath>
#include <iostream>
#include <numbers>

namespace Kovra::E2e {

std::optional<nlohmann::json> controlMessage(std::string_view line) {
    constexpr std::string_view prefix = "control ";
    if (!line.starts_with(prefix)) return std::nullopt;
    // Parsing without exceptions turns malformed text into a discarded value instead of throwing;
    // a line that parses but is not an object, such as "control 42", is refused too.
    auto message = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    return message;
}

std::optional<nlohmann::json> waitForControl(Process& viewer, std::size_t& from,
                                             const std::function<bool(const nlohmann::json&)>& match,
                                             Duration timeout) {
    std::optional<nlohmann::json> found;
    // Counts the lines handed to the predicate from `from` on, so after a match it stands one past
    // the matched line: starting at 5, a match on the third line checked leaves index 8.
    std::size_t index = from;
    const auto line = viewer.waitForLine(
        Stream::out,
        [&](std::string_view text) {
            ++index;
            auto message = controlMessage(text);
            if (!message || !match(*message)) return false;
            found = std::move(message);
            return true;
        },
        timeout, from);
    // On time-out, every line read so far is skipped, so the next wait does not look at them
    // again.
    from = line ? index : viewer.lineCount(Stream::out);
    return found;
}

std::vector<nlohmann::json> controlMessages(const Process& viewer) {
    std::vector<nlohmann::json> messages;
    for (const auto& line : viewer.lines(Stream::out)) {
        if (auto message = controlMessage(line)) messages.push_back(std::move(*message));
    }
    return messages;
}

Window openFocusedWindow(Testing::X11Probe& probe, std::string& failure) {
    if (const Window window = probe.openWindow(400, 300)) return window;
    if (probe.windows.empty()) {
        failure = "no test window";
        return 0;
    }
    // Otherwise the window with the greatest id in probe.windows is taken as the one just opened,
    // and focus is asked for at most twice more.
    const Window window = probe.windows.rbegin()->first;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::cerr << "e2e: the test window has no focus yet; asking the window manager again\n";
        if (probe.focus(window)) return window;
    }
    const auto& record = probe.windows[window];
    failure = "the test window did not get the focus (mapped " + std::to_string(record.mapped) + ", focused " +
              std::to_string(record.focused) + ", active window " + std::to_string(probe.activeWindow()) +
              ", test window " + std::to_string(window) + ")";
    return 0;
}

void presentAsApplication(Testing::X11Probe& probe, Window window, const std::string& instance,
                          const std::string& className, std::uint32_t iconARGB, int iconSize) {
    // WM_CLASS holds two NUL-terminated strings back to back, and both NULs count in the length,
    // so "a" and "B" give 4 bytes.
    std::string classHint = instance + '\0' + className + '\0';
    XChangeProperty(probe.display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(classHint.data()), static_cast<int>(classHint.size()));
    // Xlib takes 32-bit properties as longs.
    std::vector<long> icon{iconSize, iconSize};
    // _NET_WM_ICON is width, height, then width×height ARGB pixels: the default 16 gives 2 + 256 =
    // 258 values, all of one colour.
    icon.resize(2 + static_cast<std::size_t>(iconSize * iconSize), static_cast<long>(iconARGB));
    XChangeProperty(probe.display, window, XInternAtom(probe.display, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    XSync(probe.display, False);
}

std::optional<PngSummary> decodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Setting RGBA after the header is read makes libpng convert whatever the file stores to 8-bit
    // non-premultiplied RGBA.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    PngSummary summary;
    summary.width = image.width;
    summary.height = image.height;
    // Byte offset of the pixel in the middle row and column: for 64×64 it is (32 × 64 + 32) × 4 =
    // 8320.
    const std::size_t centre = (std::size_t(image.height / 2) * image.width + image.width / 2) * 4;
    for (std::size_t i = 0; i < 4; ++i) summary.centre[i] = pixels.at(centre + i);
    return summary;
}

std::string tonePcm(double seconds, int sampleRate) {
    // At the default 16 kHz, 0.5 s gives 8000 samples and 16000 bytes.
    const auto samples = static_cast<std::size_t>(seconds * sampleRate);
    std::string pcm;
    pcm.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(
            std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / sampleRate)));
        // Bytes go low first, the little-endian order WAV uses; the unsigned cast keeps the
        // two's-complement bits of negative samples.
        const auto bits = static_cast<std::uint16_t>(value);
        pcm.push_back(static_cast<char>(bits & 0xff));
        pcm.push_back(static_cast<char>(bits >> 8));
    }
    return pcm;
}

std::string wavFile(const std::string& pcm, int sampleRate) {
    std::string wav;
    const auto text = [&](const char* chars) { wav.append(chars, 4); };
    const auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    const auto size = static_cast<std::uint32_t>(pcm.size());
    text("RIFF");
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk (8 + 16) and the
    // data header (8) make 36, so 16000 bytes of PCM give 16036.
    le(size + 36, 4);
    text("WAVE");
    text("fmt ");
    le(16, 4);
    le(1, 2);  // integer PCM
    le(1, 2);  // mono
    le(static_cast<std::uint32_t>(sampleRate), 4);
    le(static_cast<std::uint32_t>(sampleRate) * 2, 4);
    le(2, 2);
    le(16, 2);
    text("data");
    le(size, 4);
    return wav + pcm;
}

PairedAgent::PairedAgent(const Environment& agentEnv) {
    // An empty URL means the rendezvous server, built as a member before this body runs, did not
    // start.
    if (server.url.empty()) {
        failure = "kovra-rendezvous did not start:\n" + server.process.transcript();
        return;
    }
    agent = std::make_unique<Agent>(home, server.url, "terminal", agentEnv);
    if (!agent->waitSignedIn(60s) || !agent->closeSetup(30s)) {
        failure = "the agent did not sign in:\n" + agent->process.transcript();
        return;
    }
    key = home.path() / "viewer.key";
    std::string why;
    if (!pairViewer(*agent, server, key, "Kovra E2E", why)) failure = why + "\n" + agent->process.transcript();
}

std::unique_ptr<Process> PairedAgent::join(const std::vector<std::string>& options) {
    // Fixed options come first and the caller's are appended, such as --send-pcm with a WAV path.
    std::vector<std::string> all{"--loopback", "--stats-interval", "30"};
    all.insert(all.end(), options.begin(), options.end());
    return std::make_unique<Process>(viewerJoin(server, key, all), home.environment());
}

}  // namespace Kovra::E2e
