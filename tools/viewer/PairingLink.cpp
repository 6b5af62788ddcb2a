/*
 * Parses and checks pairing links and derives the viewer's WebSocket endpoint. parse splits the
 * query on '&', percent-decodes each name and value, and keeps the first of each name. It then
 * demands v=1, a key that idOfKey accepts, a 32-byte Base64url secret and a nonempty host.
 * viewerEndpoint starts from either an override URL or the link's host and replaces the path and
 * query.
 */
#include "tools/viewer/PairingLink.h"

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/Url.h"

#include <map>

namespace Kovra {

namespace {

// Gives the value of one hex digit in either case; -1 marks anything else so that callers can
// reject it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters, so text ending in "%4" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 × 16 + 15 = 47, a slash.
        out.push_back(char(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<PairingLink> PairingLink::parse(std::string_view text) {
    const auto url = Url::parse(text);
    // The link must have no port and no path; everything it carries is in the query.
    if (!url || url->scheme != "kovra" || url->host != "pair" || url->port || !url->path.empty()) return std::nullopt;
    std::map<std::string, std::string> items;
    std::string_view query = url->query;
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view item = query.substr(0, end);
        // The last item has no '&' after it and empties the rest. Splitting happens before
        // decoding, so an escaped "%26" stays inside its value.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const auto equals = item.find('=');
        // Items without '=' are skipped, not refused.
        if (equals == std::string_view::npos) continue;
        auto name = percentDecode(item.substr(0, equals));
        auto value = percentDecode(item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        items.try_emplace(*name, *value);  // the first of repeated items counts
    }
    auto item = [&](const char* name) -> std::optional<std::string> {
        const auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    };
    // A missing v yields nullopt, which never equals "1", so it is refused too.
    if (item("v") != "1") return std::nullopt;
    PairingLink link;
    const auto key = item("k"), secret = item("s"), host = item("h");
    if (!key || !secret || !host || host->empty()) return std::nullopt;
    const auto id = idOfKey(*key);
    const auto secretBytes = dataFromBase64URL(*secret);
    if (!id || !secretBytes || secretBytes->size() != 32) return std::nullopt;
    link.macKey = *key;
    link.macID = *id;
    link.secret = *secretBytes;
    // The name is optional and defaults to empty.
    link.name = item("n").value_or("");
    link.host = *host;
    return link;
}

std::optional<std::string> viewerEndpoint(const std::optional<std::string>& serverOverride, const std::string& host) {
    Url endpoint;
    if (serverOverride) {
        const auto url = Url::parse(*serverOverride);
        if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty()) return std::nullopt;
        endpoint = *url;
    } else {
        if (host.empty()) return std::nullopt;
        const auto url = Url::parse("wss://" + host);
        // The link's host must be bare: a host that carries a port, a path or a query is refused.
        if (!url || url->port || !url->path.empty() || !url->query.empty()) return std::nullopt;
        endpoint = *url;
    }
    // Any path or query of the override is dropped; its scheme, host and port remain.
    endpoint.path = "/v2/viewer";
    endpoint.query.clear();
    return endpoint.toString();
}

}  // namespace Kovra
