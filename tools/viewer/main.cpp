// kovra-viewer: a headless phone for testing and measuring a Kovra computer.
#include "tools/viewer/Viewer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* usage = R"(usage:
  kovra-viewer pair --key FILE [--name NAME] [--server URL] [--timeout S] LINK
  kovra-viewer join --key FILE [--server URL] [--mac ID] [options]
  kovra-viewer --help
  kovra-viewer --version

A headless phone: pairs with a Kovra computer and joins it through the rendezvous server,
printing machine-readable lines on standard output and diagnostics on standard error.

Common options:
  --key FILE        the device key (P-256); created with mode 0600 on first use, never printed.
                    Paired computers are kept in FILE.computers.json.
  --server URL      the rendezvous server as ws://HOST:PORT or wss://HOST:PORT (only scheme,
                    host and port are used); default wss://<h of the pairing link>.

pair LINK           LINK is the QR link kovra://pair?v=1&k=…&s=…&n=…&h=…
  --name NAME       the name the computer shows when it asks to confirm (default "Kovra Viewer")
  --timeout S       give up after S seconds without a result (default 300)
  Prints "paired <Mac ID> <name>" and exits 0; a refusal, a bad signature or a time-out prints
  an error and exits 1.

join                joins the paired computer, verifies its signed offer, answers it and
                    decodes the video.
  --mac ID          which paired computer (needed when several are paired)
  --seconds N       stop after N seconds
  --frames N        stop after N decoded pictures
  --save-png PATH   save one decoded picture as PNG (see --save-png-after)
  --save-png-after N  save the Nth decoded picture (default 1)
  --wav PATH        decode the computer's sound (audio channel, Opus) into a 48 kHz stereo WAV
  --audio           ask the computer for its sound ({"t":"audio","on":true}) once the control
                    channel opens
  --send-pcm WAV    dictate: send {"t":"dictate",…,"phase":"start"}, the WAV's samples
                    (16-bit PCM, mono, 16000 Hz) as binary control messages, 100 ms every
                    100 ms, then {"t":"dictate",…,"phase":"end"}
  --forge-answer    FOR TESTING ONLY: sign the answer with a throw-away key, so that the
                    computer must refuse it
  --loopback        gather ICE candidates on 127.0.0.1 too (single-machine tests)
  --stun HOST:PORT  a STUN server for ICE when the server hands out none (default none). The
                    ICE servers of the server's "authed" (STUN, and TURN over UDP or TCP with
                    their credentials) replace it whenever it sends them; stderr names them.
  --stats-interval S  seconds between "stats" lines (default 1)
  --frame-lines     a "frame" line for every decoded picture
  --jitter-ms N     receive jitter buffer in milliseconds (default 50)
  --offer-timeout S   give up when no offer arrives within S seconds (default 30)
  Standard input: control commands, one JSON object per line, sent as text on the "control"
  channel (queued until it opens).

Lines printed by join:
  joined <Mac ID>                    the server told the computer
  offer verified                     the offer's signature checks out against the paired key
  offer refused bad_signature        it does not; the viewer answers "bye" and exits 1
  answer sent                        (or "answer sent forged" with --forge-answer)
  channel-open <label>               a data channel opened ("control", "audio")
  ice-pair local=T/P A:N remote=T/P A:N
                                     ICE connected over this candidate pair: type (host,
                                     srflx, prflx, relay), protocol, address and port of
                                     each end
  first-frame WxH after N ms         the first decoded picture, N counted from the join
  resolution WxH                     the picture size changed
  frame T L                          with --frame-lines: a decoded picture, T ms after the
                                     join, L its latency as in "stats" (or "na")
  stats fps=F latency-ms=L frames=N keyframes=K
                                     every --stats-interval seconds; F over the interval, N
                                     and K (keyframes received) in all. L is the median over the interval of: this machine's
                                     wall clock when a picture left the decoder minus the
                                     sender's NTP wall-clock time for that picture's RTP time
                                     stamp (from its RTCP sender reports). The Kovra agent
                                     reports capture times, so L runs from capture to decoded
                                     (a GStreamer sender with default settings reports send
                                     times: L then leaves out capture and encoding). Meaningful
                                     only when both ends share one clock; "na" before the first
                                     sender report.
  control <json>                     each text message from the computer on "control"
  png <path>                         the picture was saved
  dictation <id> bytes=N             the dictation was sent
  audio packets=N gaps=G             at the end: audio packets received and sequence
                                     numbers missing between the first and the last
  ended <reason>                     seconds, frames, interrupted, a "bye" reason from the
                                     computer, bad_signature, timeout, ice_failed, failed,
                                     connection_lost

Exit status: 0 after --seconds, --frames, SIGINT/SIGTERM or the computer's "mac_closed";
1 otherwise.
)";

[[noreturn]] void badUsage(const std::string& message) {
    std::cerr << "kovra-viewer: " << message << "\n(see kovra-viewer --help)\n";
    std::exit(2);
}

double number(const std::string& option, const char* value) {
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (!end || *end || end == value || !(parsed >= 0)) badUsage(option + " needs a non-negative number");
    return parsed;
}

int whole(const std::string& option, const char* value) {
    const double parsed = number(option, value);
    if (parsed != double(int(parsed)) || parsed < 1) badUsage(option + " needs a whole number of at least 1");
    return int(parsed);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) badUsage("a subcommand is needed");
    const std::string command = argv[1];
    if (command == "--version") {
        std::puts("kovra-viewer " KOVRA_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (command != "pair" && command != "join") badUsage("unknown subcommand " + command);

    Kovra::Viewer::PairOptions pair;
    Kovra::Viewer::JoinOptions join;
    std::string key;
    std::optional<std::string> server;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) badUsage(option + " needs a value");
            return argv[++i];
        };
        const bool isJoin = command == "join";
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (option == "--key") {
            key = value();
        } else if (option == "--server") {
            server = value();
        } else if (!isJoin && option == "--name") {
            pair.name = value();
        } else if (!isJoin && option == "--timeout") {
            pair.timeout = std::chrono::seconds(whole(option, value()));
        } else if (isJoin && option == "--mac") {
            join.mac = value();
        } else if (isJoin && option == "--seconds") {
            join.seconds = number(option, value());
        } else if (isJoin && option == "--frames") {
            join.frames = whole(option, value());
        } else if (isJoin && option == "--save-png") {
            join.pngPath = value();
        } else if (isJoin && option == "--save-png-after") {
            join.pngAfterFrames = whole(option, value());
        } else if (isJoin && option == "--wav") {
            join.wavPath = value();
        } else if (isJoin && option == "--audio") {
            join.audio = true;
        } else if (isJoin && option == "--send-pcm") {
            join.sendPcmPath = value();
        } else if (isJoin && option == "--forge-answer") {
            join.forgeAnswer = true;
        } else if (isJoin && option == "--loopback") {
            join.loopback = true;
        } else if (isJoin && option == "--stun") {
            join.stunServer = value();
        } else if (isJoin && option == "--stats-interval") {
            join.statsInterval = number(option, value());
        } else if (isJoin && option == "--frame-lines") {
            join.frameLines = true;
        } else if (isJoin && option == "--jitter-ms") {
            join.jitterBufferMs = unsigned(whole(option, value()));
        } else if (isJoin && option == "--offer-timeout") {
            join.offerTimeout = std::chrono::seconds(whole(option, value()));
        } else if (!option.empty() && option[0] == '-') {
            badUsage("unknown option " + option + " for " + command);
        } else {
            positional.push_back(option);
        }
    }
    if (key.empty()) badUsage("--key FILE is needed");

    const Kovra::Viewer::Output output{
        .line = [](const std::string& line) { std::fprintf(stdout, "%s\n", line.c_str()); },
        .error = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
    };
    if (command == "pair") {
        if (positional.size() != 1) badUsage("pair needs exactly one pairing link");
        pair.keyFile = key;
        pair.server = server;
        pair.url = positional[0];
        return Kovra::Viewer::pair(pair, output);
    }
    if (!positional.empty()) badUsage("join takes no arguments besides options");
    join.keyFile = key;
    join.server = server;
    join.commandFd = isatty(STDIN_FILENO) ? -1 : STDIN_FILENO;
    return Kovra::Viewer::join(join, output);
}
