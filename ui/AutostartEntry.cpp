#include "ui/AutostartEntry.h"

#include <unistd.h>

#include <sstream>
#include <system_error>

namespace Kovra::AutostartEntry {

std::filesystem::path path(const std::filesystem::path& configHome, std::string_view applicationId) {
    return configHome / "autostart" / (std::string(applicationId) + ".desktop");
}

std::string quotedExecArgument(std::string_view argument) {
    // The Exec key's own quoting: the whole argument in double quotes, so no reserved character
    // needs thought; inside them only these four carry a meaning.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // field codes: a literal percent sign is doubled
        quoted += c;
    }
    quoted += '"';
    // The key file's string escapes apply on top of that.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string content(std::string_view programPath) {
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Kovra\n"
                       "Exec=";
    text += quotedExecArgument(programPath);
    text += "\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

namespace {

bool executableFile(const std::filesystem::path& path) {
    std::error_code error;
    return path.is_absolute() && std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path programFromRunning(std::string_view exeTarget, std::string_view searchPath,
                                         const std::filesystem::path& installFolder) {
    constexpr std::string_view deleted = " (deleted)";
    if (!exeTarget.ends_with(deleted)) return std::filesystem::path(exeTarget);
    const std::filesystem::path old(exeTarget.substr(0, exeTarget.size() - deleted.size()));
    const auto name = old.filename();
    if (name.empty()) return {};
    while (!searchPath.empty()) {
        const auto colon = searchPath.find(':');
        const auto folder = searchPath.substr(0, colon);
        searchPath = colon == std::string_view::npos ? std::string_view{} : searchPath.substr(colon + 1);
        // An empty or relative entry means a folder relative to wherever the session starts: useless.
        if (folder.empty() || folder.front() != '/') continue;
        if (const auto candidate = std::filesystem::path(folder) / name; executableFile(candidate)) return candidate;
    }
    if (!installFolder.empty()) {
        if (const auto candidate = installFolder / name; executableFile(candidate)) return candidate;
    }
    if (executableFile(old)) return old;
    return {};
}

bool enabledIn(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    bool inMainGroup = false;
    bool enabled = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        auto value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Hidden" && value == "true") enabled = false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
    }
    return enabled;
}

}  // namespace Kovra::AutostartEntry
