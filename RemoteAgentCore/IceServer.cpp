/*
 * Turns JSON into IceServer records without throwing. Each check queries the type before calling
 * get, and the first malformed entry makes the whole list nothing rather than being skipped.
 */
#include "RemoteAgentCore/IceServer.h"

namespace Kovra {

namespace {

// A member that must be a string when present.
bool optionalStringMember(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    // A missing member is accepted and leaves out untouched; only a member that is present but not
    // a string fails.
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<IceServer> parseEntry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    IceServer server;
    const auto urls = entry.find("urls");
    if (urls == entry.end()) return std::nullopt;
    if (urls->is_string()) {
        server.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
        for (const auto& url : *urls) {
            if (!url.is_string()) return std::nullopt;
            server.urls.push_back(url.get<std::string>());
        }
    } else {
        return std::nullopt;
    }
    // An empty "urls" array is rejected, so each parsed server has at least one URL.
    if (server.urls.empty()) return std::nullopt;
    if (!optionalStringMember(entry, "username", server.username)) return std::nullopt;
    if (!optionalStringMember(entry, "credential", server.credential)) return std::nullopt;
    return server;
}

}  // namespace

std::optional<std::vector<IceServer>> IceServer::parseList(const nlohmann::json& value) {
    // An empty array is accepted and gives an empty list.
    if (!value.is_array()) return std::nullopt;
    std::vector<IceServer> servers;
    for (const auto& entry : value) {
        auto server = parseEntry(entry);
        if (!server) return std::nullopt;
        servers.push_back(std::move(*server));
    }
    return servers;
}

}  // namespace Kovra
