/*
 * Reads and writes the agent's settings file as a GLib key file, driven by one table of settings.
 * Each entry gives a setting's group, key, command-line flag, Values member, expected form and
 * validator. load keeps only values that pass validation and logs the others against the defaults.
 * merge overlays one Values on another member by member. save validates first, then rewrites the
 * existing file so its other keys and comments remain, changing only the values given. Throughout,
 * an unset optional member means "not given".
 */
#include "app/AgentSettingsFile.h"

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/Url.h"
#include "RemoteAgentCore/UserDirectories.h"
#include "agent/KovraAgent.h"
#include "keystore/FileIO.h"

#include <glib.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace Kovra::AgentSettingsFile {

namespace {

// Far more than the file ever holds; a larger file is not ours.
constexpr std::size_t sizeLimit = 64 * 1024;

// Lets unique_ptr release the key file through GLib's reference count.
struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Requires valid UTF-8 with no C0 control characters or DEL. Bytes from 0x80 up pass, since they
// belong to multibyte sequences already validated.
bool printable(std::string_view value) {
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return false;
    for (const unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool validStunHost(std::string_view value) {
    // Empty switches STUN off; otherwise a host name or an address, as a URL would carry it.
    if (value.empty()) return true;
    // Round-trip check: the value must come back unchanged as the host of a stun URL, so anything
    // the parser splits off the host fails the comparison.
    const auto url = Url::parse("stun://" + std::string(value));
    return url && url->host == value;
}

bool validModel(std::string_view value) { return !value.empty() && printable(value); }

bool validHttpURL(std::string_view value) {
    const auto url = Url::parse(value);
    return url && !url->host.empty() && (url->scheme == "http" || url->scheme == "https");
}

std::string inQuotes(std::string_view value) { return "\"" + std::string(value) + "\""; }

}  // namespace

// A base is valid exactly when the agent can build an endpoint from it.
bool validSignalBase(std::string_view value) { return KovraAgent::endpoint(value, "-").has_value(); }

const std::vector<Setting>& settings() {
    // Built once, on first use. Its order sets the order of load's log lines and which invalid
    // flag invalidFlag reports first.
    static const std::vector<Setting> all{
        {"agent", "signal-base", "--signal-base", &Values::signalBase, "a URL with a host, such as wss://host",
         validSignalBase},
        {"agent", "stun-host", "--stun-host", &Values::stunHost, "a host name or address, or empty for none",
         validStunHost},
        {"dictation", "model", "--dictation-model", &Values::dictationModel, "a model name", validModel},
        {"dictation", "whisper-url", "--whisper-url", &Values::whisperURL, "an http:// or https:// URL",
         validHttpURL},
        {"dictation", "generate-url", "--generate-url", &Values::generateURL, "an http:// or https:// URL",
         validHttpURL},
    };
    return all;
}

const Setting* settingForFlag(std::string_view flag) {
    for (const auto& setting : settings()) {
        if (flag == setting.flag) return &setting;
    }
    return nullptr;
}

std::filesystem::path standardFile() {
    const auto config = UserDirectories::configHome();
    // With no config home, the path is empty; load then returns no values and save reports that
    // there is no config folder.
    if (config.empty()) return {};
    return config / "Kovra" / "agent.conf";
}

namespace {

// The parsed file; nullptr with the reason when there is none to use. A missing file is an
// empty key file with no reason.
KeyFile open(const std::filesystem::path& file, std::string& reason) {
    KeyFile keys(g_key_file_new());
    const auto read = FileIO::read(file, sizeLimit);
    // A missing file gives an empty key file, so load finds no values and save creates the file.
    if (read.error == std::errc::no_such_file_or_directory) return keys;
    if (read.error) {
        reason = read.error.message();
        return nullptr;
    }
    // A file over the limit is refused rather than parsed.
    if (read.bytes.size() > sizeLimit) {
        reason = "larger than " + std::to_string(sizeLimit) + " bytes";
        return nullptr;
    }
    GError* error = nullptr;
    // Keeps comments and translations, so a later save writes them back.
    const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_data(keys.get(), read.bytes.data(), read.bytes.size(), flags, &error)) {
        reason = error->message;
        g_error_free(error);
        return nullptr;
    }
    return keys;
}

}  // namespace

Values load(const std::filesystem::path& file, const Values& defaults) {
    Values values;
    // An empty path yields no values, which leaves every setting to the defaults.
    if (file.empty()) return values;
    std::string reason;
    const auto keys = open(file, reason);
    if (!keys) {
        log("settings: " + file.string() + ": " + reason + "; using the defaults");
        return values;
    }
    for (const auto& setting : settings()) {
        // An absent key stays unset without any log line.
        if (!g_key_file_has_key(keys.get(), setting.group, setting.key, nullptr)) continue;
        GError* error = nullptr;
        gchar* raw = g_key_file_get_string(keys.get(), setting.group, setting.key, &error);
        std::optional<std::string> value;
        // raw is null when reading fails; value then stays unset and the entry falls through to
        // the log line.
        if (raw) value = raw;
        g_free(raw);
        if (error) g_error_free(error);
        if (value && setting.valid(*value)) {
            values.*setting.member = std::move(value);
            continue;
        }
        // The defaults are used only for the message. The member stays unset, so a merge with the
        // defaults supplies the value.
        const auto& fallback = defaults.*setting.member;
        log("settings: [" + std::string(setting.group) + "] " + setting.key + " in " + file.string() + " is " +
            (value ? inQuotes(*value) : std::string("not a readable string")) + ", not " + setting.expected +
            "; using the default " + (fallback ? inQuotes(*fallback) : std::string("(built-in)")));
    }
    return values;
}

// Set members of `over` win one by one; for example, a signal-base flag over a file that sets only
// stun-host yields both values.
Values merge(const Values& over, const Values& under) {
    Values merged = under;
    for (const auto& setting : settings()) {
        if (over.*setting.member) merged.*setting.member = over.*setting.member;
    }
    return merged;
}

std::optional<std::string> invalidFlag(const Values& given) {
    for (const auto& setting : settings()) {
        const auto& value = given.*setting.member;
        if (value && !setting.valid(*value)) {
            return std::string(setting.flag) + ": " + inQuotes(*value) + " is not " + setting.expected;
        }
    }
    return std::nullopt;
}

std::optional<std::string> save(const std::filesystem::path& file, const Values& given) {
    if (file.empty()) return "no config folder";
    // Validates before opening the file, so an invalid flag writes nothing.
    if (auto invalid = invalidFlag(given)) return invalid;
    std::string reason;
    const auto keys = open(file, reason);
    if (!keys) return file.string() + ": " + reason + "; left as it is";
    for (const auto& setting : settings()) {
        if (const auto& value = given.*setting.member) {
            // Unset members leave any existing key in the file untouched.
            g_key_file_set_string(keys.get(), setting.group, setting.key, value->c_str());
        }
    }
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
    const std::string text(data, length);
    g_free(data);

    std::error_code error;
    // Creates the parent folder, then writes the file atomically with owner-only permissions. Any
    // error comes back as text; nullopt means the file was saved.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return file.parent_path().string() + ": " + error.message();
    if (const auto written = FileIO::writeAtomically(file, text, 0600)) return file.string() + ": " + written.message();
    return std::nullopt;
}

}  // namespace Kovra::AgentSettingsFile
