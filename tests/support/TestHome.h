#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TestFolder.h"

#include <filesystem>

namespace Kovra::Testing {

// A user account of its own: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME in a fresh
// temporary folder, removed again at the end. The desktop's session bus (and so the keyring
// holding the agent's identity key) stays shared; paired devices and settings are per home.
class TestHome {
public:
    TestHome() : folder_("kovra-home") {
        for (const char* sub : {"config", "data", "cache"}) std::filesystem::create_directories(path() / sub);
    }

    const std::filesystem::path& path() const { return folder_.path(); }
    // For a child process started in this home.
    Environment environment() const {
        return {{"HOME", path().string()},
                {"XDG_CONFIG_HOME", (path() / "config").string()},
                {"XDG_DATA_HOME", (path() / "data").string()},
                {"XDG_CACHE_HOME", (path() / "cache").string()}};
    }

private:
    TestFolder folder_;
};

}  // namespace Kovra::Testing
