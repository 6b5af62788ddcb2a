#include "RemoteAgentCore/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Kovra::UserDirectories {

std::filesystem::path home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') return {};
    return result->pw_dir;
}

std::filesystem::path dataHome() {
    // A relative value is invalid by the XDG rules and would make paths depend on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    const std::filesystem::path base = home();
    if (base.empty()) return {};
    return base / ".local/share";
}

std::filesystem::path configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    const std::filesystem::path base = home();
    if (base.empty()) return {};
    return base / ".config";
}

}  // namespace Kovra::UserDirectories
