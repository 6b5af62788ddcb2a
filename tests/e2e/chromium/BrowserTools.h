#pragma once

// What the browser tests need besides this build: Debian's chromium, node, and playwright-core
// installed in the test's folder (scripts/install-deps provides all three). The tests fail,
// not skip, without them.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Kovra::Testing {

// Empty when everything is there, else what is missing.
inline std::string missingBrowserTools(const std::string& directory) {
    std::string missing;
    if (access("/usr/bin/chromium", X_OK) != 0) missing += " /usr/bin/chromium (Debian package chromium);";
    if (std::system("command -v node >/dev/null 2>&1") != 0) missing += " node;";
    if (!std::filesystem::exists(directory + "/node_modules/playwright-core/package.json"))
        missing += " playwright-core in " + directory + "/node_modules (npm ci there);";
    return missing;
}

}  // namespace Kovra::Testing
