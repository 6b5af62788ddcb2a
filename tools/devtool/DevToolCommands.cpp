/*
 * Implements the developer tool's subcommands as a table mapping each name to an argument range, a
 * usage text and a handler. run checks the name and argument count, calls the handler, and turns
 * the Rejected exception a handler throws into an error reason with exit status 1, while usage
 * mistakes give status 2. Handlers wrap library calls for keys, signatures, signed texts, pairing,
 * message parsing, capture sizes and dictation helpers, printing hex, Base64url or single-line
 * JSON so that each result is one line.
 */
#include "tools/devtool/DevToolCommands.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/AudioPacket.h"
#include "RemoteAgentCore/CaptureSize.h"
#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/DictationAudio.h"
#include "RemoteAgentCore/DictationCleanup.h"
#include "RemoteAgentCore/H264Levels.h"
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/SignalMessage.h"

namespace Kovra::DevTool {

namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// Thrown by handlers and helpers to abort a subcommand with a reason; run catches it and reports
// exit status 1.
struct Rejected {
    std::string reason;
};

// Appends the line feed, so a subcommand built on it prints exactly one line with status 0.
Result ok(std::string line) { return Result{std::move(line) + "\n", "", 0}; }

// Texts that may hold line feeds are printed as JSON strings so that one line stays one line.
std::string quoted(const std::string& text) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, and ensure_ascii
    // set to false leaves other characters unescaped.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpLine(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High nibble first, in lower case: byte 0xA5 becomes "a5".
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t value = 0;
        // Each pair must be read fully as two hex digits in either case; a sign or any other
        // character stops the parse early and is refused, so "0x" or "g1" fails.
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out.push_back(value);
    }
    return out;
}

std::optional<long long> parseInteger(std::string_view text) {
    long long value = 0;
    // The whole text must be the number: empty text, a leading plus, trailing characters or a
    // value beyond long long all give nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Bytes requireBase64URL(const std::string& text, const char* what) {
    auto bytes = dataFromBase64URL(text);
    if (!bytes) throw Rejected{std::string(what) + " is not Base64url"};
    return *bytes;
}

// Pointer coordinates are written only when the command carries them.
void putPosition(Json& out, const std::optional<double>& x, const std::optional<double>& y) {
    if (x) out["x"] = *x;
    if (y) out["y"] = *y;
}

Json modifierList(const std::set<Modifier>& modifiers) {
    Json list = Json::array();
    // Walks allModifiers instead of the set, so the list follows that fixed order.
    for (const Modifier m : allModifiers) {
        if (modifiers.count(m)) list.push_back(std::string(rawValue(m)));
    }
    return list;
}

// Flattens a control command into one JSON object: case comes first because ordered_json keeps
// insertion order, then the fields of whichever alternative the variant holds; an alternative with
// no branch here gets only case.
Json describe(const ControlCommand& command) {
    Json out;
    out["case"] = std::string(command.caseName());
    using C = ControlCommand;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Move>) {
                out["x"] = c.x;
                out["y"] = c.y;
            } else if constexpr (std::is_same_v<T, C::MoveBy> || std::is_same_v<T, C::Scroll>) {
                out["dx"] = c.dx;
                out["dy"] = c.dy;
            } else if constexpr (std::is_same_v<T, C::Down> || std::is_same_v<T, C::Up>) {
                out["button"] = std::string(C::rawValue(c.button));
                putPosition(out, c.x, c.y);
            } else if constexpr (std::is_same_v<T, C::Click>) {
                out["button"] = std::string(C::rawValue(c.button));
                putPosition(out, c.x, c.y);
                out["count"] = c.count;
            } else if constexpr (std::is_same_v<T, C::Text> || std::is_same_v<T, C::Debug>) {
                out["text"] = c.text;
            } else if constexpr (std::is_same_v<T, C::KeyPress>) {
                out["code"] = c.key.code;
                out["modifiers"] = modifierList(c.modifiers);
            } else if constexpr (std::is_same_v<T, C::Media>) {
                out["media"] = std::string(rawValue(c.key));
            } else if constexpr (std::is_same_v<T, C::LocalCursor> || std::is_same_v<T, C::ClipboardSync> ||
                                 std::is_same_v<T, C::Audio>) {
                out["on"] = c.on;
            } else if constexpr (std::is_same_v<T, C::Dictation>) {
                // Start and End are named and any other phase is written as cancel; every phase
                // writes its id, and only End adds cleanup.
                std::visit(
                    [&](const auto& phase) {
                        using P = std::decay_t<decltype(phase)>;
                        if constexpr (std::is_same_v<P, DictationPhase::Start>) {
                            out["phase"] = "start";
                        } else if constexpr (std::is_same_v<P, DictationPhase::End>) {
                            out["phase"] = "end";
                        } else {
                            out["phase"] = "cancel";
                        }
                        out["id"] = phase.id;
                        if constexpr (std::is_same_v<P, DictationPhase::End>) out["cleanup"] = phase.cleanup;
                    },
                    c.phase.value);
            } else if constexpr (std::is_same_v<T, C::Clipboard>) {
                out["text"] = c.text;
                out["paste"] = c.paste;
            } else if constexpr (std::is_same_v<T, C::Swipe>) {
                out["phase"] = std::string(C::rawValue(c.phase));
                out["vertical"] = c.vertical;
                out["progress"] = c.progress;
                out["velocity"] = c.velocity;
            } else if constexpr (std::is_same_v<T, C::App>) {
                out["action"] = std::string(C::rawValue(c.action));
                out["pid"] = c.pid;
            } else if constexpr (std::is_same_v<T, C::Launch> || std::is_same_v<T, C::Icon>) {
                out["bundleID"] = c.bundleID;
            }
        },
        command.value);
    return out;
}

// Unlike the signal builder, which writes a null sdpMid, this leaves the member out when there is
// none.
void putIce(Json& out, const std::string& candidate, const std::optional<std::string>& mid, std::int32_t index) {
    out["candidate"] = candidate;
    if (mid) out["sdpMid"] = *mid;
    out["sdpMLineIndex"] = index;
}

Json describe(const KovraAgentMessage& message) {
    Json out;
    out["case"] = std::string(message.caseName());
    using M = KovraAgentMessage;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Challenge>) {
                out["nonce"] = m.nonce;
            } else if constexpr (std::is_same_v<T, M::ViewerJoined>) {
                out["device"] = m.device;
            } else if constexpr (std::is_same_v<T, M::Answer>) {
                out["sdp"] = m.sdp;
                out["sig"] = m.sig;
                out["session"] = m.session;
            } else if constexpr (std::is_same_v<T, M::Ice>) {
                putIce(out, m.candidate, m.mid, m.index);
            } else if constexpr (std::is_same_v<T, M::Bye>) {
                if (m.reason) out["reason"] = *m.reason;
            } else if constexpr (std::is_same_v<T, M::PairRequest>) {
                out["request"] = m.request;
                out["key"] = m.key;
                out["name"] = m.name;
                // The pairing proof is printed under its wire name, mac.
                out["mac"] = m.proof;
            }
        },
        message.value);
    return out;
}

Json describe(const SignalMessage& message) {
    Json out;
    out["case"] = std::string(message.caseName());
    using M = SignalMessage;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Answer>) {
                out["sdp"] = m.sdp;
            } else if constexpr (std::is_same_v<T, M::Ice>) {
                putIce(out, m.candidate, m.mid, m.index);
            } else if constexpr (std::is_same_v<T, M::Bye>) {
                if (m.reason) out["reason"] = *m.reason;
            }
        },
        message.value);
    return out;
}

// a[0] is the subcommand and a[1] the kind, so a kind needing n fields needs n + 2 arguments in
// all: offer with MACID DEVICEID SESSION SDP makes 6.
std::string signedText(const Args& a) {
    static const std::map<std::string, std::pair<std::size_t, const char*>> shapes = {
        {"auth", {3, "ROLE MACID NONCE"}},
        {"allow", {2, "MACID DEVICEKEY"}},
        {"pair", {3, "MACID DEVICEKEY NAME"}},
        {"offer", {4, "MACID DEVICEID SESSION SDP"}},
        {"answer", {4, "MACID DEVICEID SESSION SDP"}},
    };
    // These two checks narrow run's 1 to 5 range to the exact count of the chosen kind, so the
    // indexing below stays within the arguments.
    if (a.size() < 2 || !shapes.count(a[1])) throw Rejected{"signed-text needs auth, allow, pair, offer or answer"};
    const auto& [count, usage] = shapes.at(a[1]);
    if (a.size() != count + 2) throw Rejected{"signed-text " + a[1] + " needs " + usage};
    if (a[1] == "auth") return authMessage(a[2], a[3], a[4]);
    if (a[1] == "allow") return allowMessage(a[2], a[3]);
    if (a[1] == "pair") return pairMessage(a[2], a[3], a[4]);
    if (a[1] == "offer") return offerMessage(a[2], a[3], a[4], a[5]);
    return answerMessage(a[2], a[3], a[4], a[5]);
}

// Two stages can fail: the text must decode as Base64url, and then the bytes must form a valid
// private scalar.
KovraKeyPair keyPairFrom(const std::string& privateText) {
    auto pair = KovraKeyPair::fromRawPrivateKey(requireBase64URL(privateText, "PRIVATE"));
    if (!pair) throw Rejected{"PRIVATE is not a P-256 private scalar"};
    return *pair;
}

int dimension(const std::string& text, const char* what) {
    const auto value = parseInteger(text);
    // Bounding to plus or minus one billion keeps the value inside int before the cast;
    // out-of-range input gets the same reason as text that is not a number.
    if (!value || *value < -1000000000 || *value > 1000000000) throw Rejected{std::string(what) + " is not an integer"};
    return static_cast<int>(*value);
}

// Argument counts exclude the subcommand name; usage is the text shown after the name in help and
// in errors.
struct Command {
    std::size_t minArgs;
    std::size_t maxArgs;
    const char* usage;
    std::function<Result(const Args&, const std::string&)> run;
};

const std::map<std::string, Command>& commands() {
    // Built once on first use; as a std::map it keeps names in byte order, which is the order help
    // lists them in.
    static const std::map<std::string, Command> table = {
        {"base64url-encode", {1, 1, "HEX", [](const Args& a, const std::string&) {
             const auto bytes = fromHex(a[1]);
             if (!bytes) throw Rejected{"HEX is not an even number of hex digits"};
             return ok(base64URL(*bytes));
         }}},
        {"base64url-decode", {1, 1, "TEXT", [](const Args& a, const std::string&) {
             return ok(toHex(requireBase64URL(a[1], "TEXT")));
         }}},
        {"id", {1, 1, "KEY", [](const Args& a, const std::string&) {
             const auto id = idOfKey(a[1]);
             if (!id) throw Rejected{"KEY is not a Base64url 65-byte uncompressed public key"};
             return ok(*id);
         }}},
        {"keygen", {0, 0, "", [](const Args&, const std::string&) {
             // Prints the new pair's private key in Base64url, then its public key and id, in that
             // member order because the JSON is ordered.
             const KovraKeyPair pair = KovraKeyPair::generate();
             Json out;
             out["private"] = base64URL(pair.rawPrivateKey());
             out["public"] = pair.publicKey();
             out["id"] = pair.id();
             return ok(dumpLine(out));
         }}},
        {"sign", {2, 2, "PRIVATE TEXT", [](const Args& a, const std::string&) {
             return ok(keyPairFrom(a[1]).sign(a[2]));
         }}},
        {"verify", {3, 3, "KEY TEXT SIGNATURE", [](const Args& a, const std::string&) {
             // Exit status is 0 whether or not the signature holds; the printed word carries the
             // answer.
             return ok(verify(a[1], a[2], a[3]) ? "true" : "false");
         }}},
        {"signed-text", {1, 5, "auth|allow|pair|offer|answer FIELD...", [](const Args& a, const std::string&) {
             // Signed texts may hold line feeds, for example from an SDP, so they print as one
             // JSON string.
             return ok(quoted(signedText(a)));
         }}},
        {"pair-proof", {4, 4, "SECRET MACID DEVICEKEY NAME", [](const Args& a, const std::string&) {
             // The secret arrives as Base64url and is decoded to raw bytes before the proof is
             // computed.
             return ok(pairProof(requireBase64URL(a[1], "SECRET"), a[2], a[3], a[4]));
         }}},
        {"pair-url", {4, 4, "MACKEY SECRET NAME HOST", [](const Args& a, const std::string&) {
             const auto url = pairingURL(a[1], requireBase64URL(a[2], "SECRET"), a[3], a[4]);
             if (!url) throw Rejected{"the pairing URL cannot be built from these values"};
             return ok(*url);
         }}},
        {"parse-command", {1, 1, "JSON", [](const Args& a, const std::string&) {
             const auto command = ControlCommand::parse(a[1]);
             if (!command) throw Rejected{"not a valid control command"};
             return ok(dumpLine(describe(*command)));
         }}},
        {"parse-server", {1, 1, "JSON", [](const Args& a, const std::string&) {
             // The agent's message vocabulary includes challenge and pair-request, which
             // parse-signal refuses.
             const auto message = KovraAgentMessage::parse(a[1]);
             if (!message) throw Rejected{"not a server message the agent accepts"};
             return ok(dumpLine(describe(*message)));
         }}},
        {"parse-signal", {1, 1, "JSON", [](const Args& a, const std::string&) {
             const auto message = SignalMessage::parse(a[1]);
             if (!message) throw Rejected{"not a signal message"};
             return ok(dumpLine(describe(*message)));
         }}},
        {"encode", {1, 1, "JSON-OBJECT", [](const Args& a, const std::string&) {
             // With exceptions off, bad JSON becomes a discarded value, which is refused here
             // along with arrays and scalars.
             const auto json = nlohmann::json::parse(a[1], nullptr, false);
             if (json.is_discarded() || !json.is_object()) throw Rejected{"not a JSON object"};
             return ok(KovraAgentMessage::encode(json));
         }}},
        {"raise-h264", {0, 0, "< SDP", [](const Args&, const std::string& input) {
             // The SDP comes from standard input and the result is printed as is, with no added
             // line feed, so the rewritten SDP keeps its own line endings.
             return Result{raiseH264Levels(input), "", 0};
         }}},
        {"capture-size", {2, 3, "W H [MAXW]", [](const Args& a, const std::string&) {
             // MAXW defaults to 1920 and must be positive, while W and H only have to pass the
             // integer range check.
             const int maxWidth = a.size() > 3 ? dimension(a[3], "MAXW") : 1920;
             if (maxWidth <= 0) throw Rejected{"MAXW must be positive"};
             const auto [w, h] = captureSize(dimension(a[1], "W"), dimension(a[2], "H"), maxWidth);
             return ok(std::to_string(w) + "x" + std::to_string(h));
         }}},
        {"strip-markers", {1, 1, "TEXT", [](const Args& a, const std::string&) {
             return ok(quoted(DictationCleanup::stripWhisperMarkers(a[1])));
         }}},
        {"sanitize", {2, 2, "ANSWER ORIGINAL", [](const Args& a, const std::string&) {
             return ok(quoted(DictationCleanup::sanitize(a[1], a[2])));
         }}},
        {"cleanup-prompt", {1, 1, "TEXT", [](const Args& a, const std::string&) {
             return ok(quoted(DictationCleanup::prompt(a[1])));
         }}},
        {"wav", {1, 2, "HEX [RATE]", [](const Args& a, const std::string&) {
             const auto pcm = fromHex(a[1]);
             if (!pcm) throw Rejected{"HEX is not an even number of hex digits"};
             long long rate = DictationAudio::sampleRate;
             if (a.size() > 2) {
                 const auto parsed = parseInteger(a[2]);
                 // Bounding RATE to 0 through 2147483647 lets the cast to uint32 below keep its
                 // value; without RATE the library's sample rate is used.
                 if (!parsed || *parsed < 0 || *parsed > 2147483647) throw Rejected{"RATE must be 0 to 2147483647"};
                 rate = *parsed;
             }
             return ok(toHex(DictationAudio::wav(*pcm, static_cast<std::uint32_t>(rate))));
         }}},
    };
    return table;
}

}  // namespace

std::string helpText() {
    std::string text =
        "usage: kovra-devtool SUBCOMMAND [ARGS]\n"
        "       kovra-devtool --version\n"
        "A '-' in place of a text argument reads it verbatim from standard input.\n"
        "Texts that may hold line feeds (signed-text, strip-markers, sanitize, cleanup-prompt)\n"
        "are printed as JSON strings. Rejected input: a reason on stderr, exit status 1.\n\n";
    for (const auto& [name, command] : commands()) {
        text += "  " + name;
        // A subcommand without arguments has an empty usage and prints as the bare name.
        if (*command.usage) text += std::string(" ") + command.usage;
        text += "\n";
    }
    return text;
}

Result run(const Args& args, const std::string& input) {
    // No arguments is a usage error: the help text still goes to the output, but with status 2,
    // while asking for help gives 0.
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        return Result{helpText(), "", args.empty() ? 2 : 0};
    }
    const auto it = commands().find(args[0]);
    // An unknown name gives status 2, the same as a wrong argument count.
    if (it == commands().end()) return Result{"", "unknown subcommand '" + args[0] + "' (try: kovra-devtool help)", 2};
    const Command& command = it->second;
    // Counts only the arguments after the subcommand: "sign K T" gives 2, which fits sign's range
    // of 2 to 2.
    const std::size_t given = args.size() - 1;
    if (given < command.minArgs || given > command.maxArgs) {
        return Result{"", "usage: kovra-devtool " + args[0] + " " + command.usage, 2};
    }
    // Only Rejected is caught; it becomes status 1 with its reason as the error text.
    try {
        return command.run(args, input);
    } catch (const Rejected& rejected) {
        return Result{"", rejected.reason, 1};
    }
}

}  // namespace Kovra::DevTool
