#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agent's settings that outlive a run: <config home>/Kovra/agent.conf, a GLib key file.
// Command-line flags override it for one run; `--save` writes them into it.
namespace Kovra::AgentSettingsFile {

// Each setting is either given (by the file or a flag) or left to its built-in default.
struct Values {
    std::optional<std::string> signalBase;      // [agent] signal-base, --signal-base
    std::optional<std::string> stunHost;        // [agent] stun-host, --stun-host ("" for none)
    std::optional<std::string> dictationModel;  // [dictation] model, --dictation-model
    std::optional<std::string> whisperURL;      // [dictation] whisper-url, --whisper-url
    std::optional<std::string> generateURL;     // [dictation] generate-url, --generate-url

    bool operator==(const Values&) const = default;
};

struct Setting {
    const char* group;
    const char* key;
    const char* flag;
    std::optional<std::string> Values::*member;
    // What a valid value is, for error messages ("a ws:// or wss:// URL with a host").
    const char* expected;
    bool (*valid)(std::string_view value);
};

// Every setting, in the file's order.
const std::vector<Setting>& settings();
// The setting a flag ("--signal-base") sets; nullptr for any other.
const Setting* settingForFlag(std::string_view flag);

// The rendezvous base as the agent accepts it: a URL with a host.
bool validSignalBase(std::string_view value);

// <config home>/Kovra/agent.conf; empty when the user has no config home.
std::filesystem::path standardFile();

// The file's valid values. A missing file gives none, silently. An unreadable or malformed file,
// and each bad value, is logged as "settings: " with the file, the key and the default kept
// (taken from `defaults`, "built-in" when it has none); the rest still counts.
Values load(const std::filesystem::path& file, const Values& defaults);

// `over` where given, else `under`.
Values merge(const Values& over, const Values& under);

// The first given value that is not valid, as a message naming its flag; nullopt when all are.
std::optional<std::string> invalidFlag(const Values& given);

// Writes the given values into the file, keeping its other keys and its comments; the file is
// replaced atomically (folder created on demand). Nothing is written when a value is not valid
// or the existing file cannot be read or parsed. Returns the reason on failure.
std::optional<std::string> save(const std::filesystem::path& file, const Values& given);

}  // namespace Kovra::AgentSettingsFile
