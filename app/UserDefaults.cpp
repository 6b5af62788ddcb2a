#include "app/UserDefaults.h"

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/UserDirectories.h"
#include "keystore/FileIO.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace Kovra {

namespace {
constexpr const char* setupDoneKey = "setupDone";
// Far more than the file ever holds; a larger file is not ours.
constexpr std::size_t sizeLimit = 64 * 1024;
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::standardFile() {
    const auto config = UserDirectories::configHome();
    if (config.empty()) return {};
    return config / "Kovra" / "defaults.json";
}

bool UserDefaults::setupDone() const {
    if (file_.empty()) return false;
    const auto read = FileIO::read(file_, sizeLimit);
    if (read.error || read.bytes.size() > sizeLimit) return false;
    const auto json = nlohmann::json::parse(read.bytes, nullptr, false);
    if (!json.is_object()) return false;
    const auto found = json.find(setupDoneKey);
    return found != json.end() && found->is_boolean() && found->get<bool>();
}

void UserDefaults::setSetupDone(bool done) {
    if (file_.empty()) {
        log("user defaults: no config folder");
        return;
    }
    // Keep whatever else a newer version may have stored next to the flag.
    nlohmann::json json = nlohmann::json::object();
    if (const auto read = FileIO::read(file_, sizeLimit); !read.error && read.bytes.size() <= sizeLimit) {
        auto existing = nlohmann::json::parse(read.bytes, nullptr, false);
        if (existing.is_object()) json = std::move(existing);
    }
    json[setupDoneKey] = done;

    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) {
        log("user defaults: " + error.message());
        return;
    }
    if (const auto written = FileIO::writeAtomically(file_, json.dump(2) + "\n", 0600)) {
        log("user defaults: " + written.message());
    }
}

}  // namespace Kovra
