#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Kovra {

// The secrets file could not be read; code() and what() carry the system's error.
class AgentConfigReadError : public std::system_error {
public:
    using std::system_error::system_error;
};

// The secrets file is not one JSON object with the string members "agent_secret" and
// "signal_base". The message never quotes the file's content.
class AgentConfigDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file decoded but its values are unusable.
class AgentConfigError : public std::exception {
public:
    enum Case { invalid };

    explicit AgentConfigError(Case value = invalid) : value_(value) {}
    Case value() const { return value_; }
    const char* what() const noexcept override { return "invalid agent configuration"; }
    bool operator==(const AgentConfigError& other) const { return value_ == other.value_; }

private:
    Case value_;
};

// An agent secret with the signaling base it is meant for, read from the secrets file.
struct AgentConfig {
    std::string agentSecret;  // "agent_secret": Bearer token the signaling server expects
    std::string signalBase;   // "signal_base": base URL of the signaling server

    bool operator==(const AgentConfig&) const = default;

    // The base with the path component "agent" appended, only for the schemes "ws" and "wss"
    // exactly.
    std::optional<std::string> agentURL() const;

    // $XDG_DATA_HOME/VelmorRemote/secrets.json, worked out once.
    static std::filesystem::path defaultPath();

    // Throws AgentConfigReadError, AgentConfigDecodeError, or AgentConfigError(invalid) when the
    // secret is shorter than 32 characters (grapheme clusters) or agentURL() is absent. Nothing
    // is ever filled in from defaults.
    static AgentConfig load(const std::filesystem::path& path);
};

}  // namespace Kovra

template <>
struct std::hash<Kovra::AgentConfigError> {
    std::size_t operator()(const Kovra::AgentConfigError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.value()));
    }
};
