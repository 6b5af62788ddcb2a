/*
 * Turns a list of ICE server entries into the URL forms the agent accepts. The result holds at
 * most one STUN server, any number of TURN servers with their credentials embedded, and a reason
 * line for each URL it drops. parseHostPort checks and normalises the part after the scheme and
 * gives every result an explicit port; from() applies the per-scheme rules on top.
 */
#include "session/IceServerUrls.h"

#include "RemoteAgentCore/Url.h"

#include <optional>
#include <string_view>

namespace Kovra {

namespace {

// Used when a URL names no port.
constexpr std::string_view defaultPort = "3478";

struct HostPort {
    std::string hostPort;   // "host:port", port defaulted
    std::string_view query;  // after "?", may be empty
};

// "host", "host:port", "[v6]" or "[v6]:port" with an optional "?query"; nothing when the host
// is empty, the port is not a number in range, or there are characters a URL cannot carry.
std::optional<HostPort> parseHostPort(std::string_view rest) {
    HostPort out;
    // The query is split off before the character check, so nothing after "?" is checked here;
    // from() limits TURN queries to two exact strings.
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        out.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        // Rejects control bytes, space, non-ASCII bytes and characters that delimit other URL
        // parts, such as "@" before a host.
        if (byte <= ' ' || byte >= 0x7F || c == '/' || c == '@' || c == '#' || c == '%') return std::nullopt;
    }
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        // close == 1 is the empty "[]". The address inside the brackets is not checked further.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            // Example: "[::1]x" fails here, while "[::1]:5349" gives the port "5349".
            if (!after.starts_with(':')) return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so an unbracketed IPv6 address leaves a port containing
        // colons, which the digit check rejects.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // A trailing colon, as in "host:", is an error rather than a request for the default port.
        if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (port.empty()) {
        port = defaultPort;
    } else {
        // Six or more digits are refused before the loop, so value stays at most 99999 and cannot
        // overflow.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Example: "0" and "70000" fail, "host:5349" stays as it is, and "host" becomes
        // "host:3478".
        if (value == 0 || value > 65535) return std::nullopt;
    }
    out.hostPort = std::string(host) + ":" + std::string(port);
    return out;
}

}  // namespace

IceServerUrls IceServerUrls::from(const std::vector<IceServer>& servers) {
    IceServerUrls out;
    for (const IceServer& server : servers) {
        for (const std::string& url : server.urls) {
            // Each skip records the URL followed by its reason, for example "stuns:x: no TLS relay
            // here; use TURN over TCP instead".
            const auto skip = [&](std::string_view why) { out.skipped.push_back(url + ": " + std::string(why)); };
            if (url.starts_with("stun:")) {
                const auto parsed = parseHostPort(std::string_view(url).substr(5));
                // STUN accepts no query at all.
                if (!parsed || !parsed->query.empty()) {
                    skip("not a STUN URL this agent can read");
                } else if (!out.stunServer.empty()) {
                    skip("only one STUN server is used");
                } else {
                    out.stunServer = "stun://" + parsed->hostPort;
                }
            } else if (url.starts_with("turn:")) {
                const auto parsed = parseHostPort(std::string_view(url).substr(5));
                if (!parsed) {
                    skip("not a TURN URL this agent can read");
                } else if (!server.username || !server.credential || server.username->empty()) {
                    skip("TURN without credentials");
                } else if (!parsed->query.empty() && parsed->query != "transport=udp" && parsed->query != "transport=tcp") {
                    skip("TURN over UDP or TCP only");
                } else {
                    // Escaped, so "expiry:id" keeps its colon and a Base64 password its "+/=".
                    std::string turn = "turn://" + percentEncodeQueryValue(*server.username) + ":" +
                                       percentEncodeQueryValue(*server.credential) + "@" + parsed->hostPort;
                    // The accepted query is appended unchanged.
                    if (!parsed->query.empty()) turn += "?" + std::string(parsed->query);
                    out.turnServers.push_back(std::move(turn));
                }
            } else if (url.starts_with("turns:") || url.starts_with("stuns:")) {
                skip("no TLS relay here; use TURN over TCP instead");
            } else {
                skip("not a STUN or TURN URL");
            }
        }
    }
    return out;
}

}  // namespace Kovra
