#include "RemoteAgentCore/AgentConfig.h"

#include "RemoteAgentCore/Unicode.h"
#include "RemoteAgentCore/Url.h"
#include "RemoteAgentCore/UserDirectories.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Kovra {

namespace {

constexpr std::size_t minimumSecretLength = 32;

std::string readFile(const std::filesystem::path& path) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        const int error = errno;
        throw AgentConfigReadError(error, std::generic_category(), path.string());
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, count);
        if (count < sizeof buffer) break;
    }
    if (std::ferror(file.get())) {
        const int error = errno != 0 ? errno : EIO;
        throw AgentConfigReadError(error, std::generic_category(), path.string());
    }
    return text;
}

std::string stringMember(const nlohmann::json& json, const char* name) {
    const auto found = json.find(name);
    if (found == json.end()) throw AgentConfigDecodeError(std::string("missing key \"") + name + "\"");
    if (!found->is_string()) throw AgentConfigDecodeError(std::string("\"") + name + "\" is not a string");
    return found->get<std::string>();
}

}  // namespace

std::optional<std::string> AgentConfig::agentURL() const {
    auto url = Url::parse(signalBase);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) return std::nullopt;
    if (url->path.empty() || url->path.back() != '/') url->path += '/';
    url->path += "agent";
    return url->toString();
}

std::filesystem::path AgentConfig::defaultPath() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path base = UserDirectories::dataHome();
        return base.empty() ? base : base / "VelmorRemote/secrets.json";
    }();
    return path;
}

AgentConfig AgentConfig::load(const std::filesystem::path& path) {
    const std::string text = readFile(path);
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // The parser's own message quotes the text around the fault, which may be the secret.
        throw AgentConfigDecodeError("malformed JSON at byte " + std::to_string(error.byte));
    }
    if (!json.is_object()) throw AgentConfigDecodeError("not a JSON object");
    AgentConfig config{stringMember(json, "agent_secret"), stringMember(json, "signal_base")};
    if (Unicode::graphemeCountAtMost(config.agentSecret, minimumSecretLength - 1) || !config.agentURL()) {
        throw AgentConfigError(AgentConfigError::invalid);
    }
    return config;
}

}  // namespace Kovra
