#include "tools/viewer/ViewerStore.h"

#include "RemoteAgentCore/Kovra.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kovra {

namespace {

std::string errnoText(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes the whole text to a new file with the given mode; fails if the file exists.
bool writeNew(const std::filesystem::path& path, const std::string& text, mode_t mode, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = errnoText("cannot create", path);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errnoText("cannot write", path);
            ::close(fd);
            return false;
        }
        written += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = errnoText("cannot write", path);
        return false;
    }
    return true;
}

}  // namespace

ViewerStore::ViewerStore(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

std::filesystem::path ViewerStore::computersFile() const {
    return std::filesystem::path(keyFile_.string() + ".computers.json");
}

std::optional<KovraKeyPair> ViewerStore::loadOrCreateKey(std::string& error) const {
    std::ifstream in(keyFile_);
    if (!in) {
        if (errno != ENOENT) {
            error = errnoText("cannot read", keyFile_);
            return std::nullopt;
        }
        // First use: a fresh key that only its owner can read.
        KovraKeyPair key = KovraKeyPair::generate();
        if (!writeNew(keyFile_, base64URL(key.rawPrivateKey()) + "\n", 0600, error)) return std::nullopt;
        return key;
    }
    std::string text;
    std::getline(in, text);
    const auto raw = dataFromBase64URL(text);
    const auto key = raw ? KovraKeyPair::fromRawPrivateKey(*raw) : std::nullopt;
    if (!key) error = "the key file " + keyFile_.string() + " does not hold a device key";
    return key;
}

std::vector<PairedComputer> ViewerStore::computers() const {
    std::ifstream in(computersFile());
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto json = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!json.is_array()) return {};
    std::vector<PairedComputer> result;
    for (const auto& entry : json) {
        if (!entry.is_object()) continue;
        auto text = [&](const char* key) {
            const auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        PairedComputer computer{text("id"), text("key"), text("name"), text("host")};
        // A record whose key does not name its id is not ours to trust.
        if (computer.id.empty() || idOfKey(computer.key) != computer.id) continue;
        result.push_back(std::move(computer));
    }
    return result;
}

bool ViewerStore::saveComputer(const PairedComputer& computer, std::string& error) const {
    auto list = computers();
    std::erase_if(list, [&](const PairedComputer& c) { return c.id == computer.id; });
    list.push_back(computer);
    nlohmann::json json = nlohmann::json::array();
    for (const auto& c : list) json.push_back({{"host", c.host}, {"id", c.id}, {"key", c.key}, {"name", c.name}});
    const auto path = computersFile();
    const std::filesystem::path temporary = path.string() + ".tmp";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    if (!writeNew(temporary, json.dump(2) + "\n", 0600, error)) return false;
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errnoText("cannot replace", path);
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

}  // namespace Kovra
