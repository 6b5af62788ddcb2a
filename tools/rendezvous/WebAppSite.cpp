/*
 * Answers the web viewer's HTTP requests from a WebFileSource without an HTTP library. respond
 * checks the method, turns the path into a file name, looks the file up and returns its bytes with
 * a strong ETag, or answers 304, 404 or 405. Every answer, errors included, carries the same
 * security headers. Its Content-Security-Policy names the page's own WebSocket origin only when
 * the Host header passes isValidHost. File names are checked segment by segment before the source
 * is asked, and each file's tag is computed once and kept in tags_, which respond fills even
 * though it is const.
 */
#include "tools/rendezvous/WebAppSite.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

#include "RemoteAgentCore/Kovra.h"

namespace Kovra {

namespace {

// Error bodies are string_views, so they point at these literals, which last for the whole
// program.
constexpr std::string_view notFoundText = "Not found\n";
constexpr std::string_view notAllowedText = "Method not allowed\n";
constexpr std::string_view plainText = "text/plain; charset=utf-8";

bool isAlphaNumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each segment of a built file's name: letters, digits, "-", "_" and ".", never starting with a
// dot. This turns away "..", hidden files and every percent escape before any lookup.
bool isFileName(std::string_view name) {
    // An empty name is refused here, so a path that is empty or lacks its leading slash always
    // ends in a 404.
    if (name.empty()) return false;
    std::size_t start = 0;
    // The loop runs once more after the last slash, so a trailing "/" leaves an empty last segment
    // and "docs/" is refused. For "a/b.js" the segments are "a" and then "b.js", and start ends at
    // 7, past the size of 6.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment.front() == '.') return false;
        for (const char c : segment) {
            if (!isAlphaNumeric(c) && c != '-' && c != '_' && c != '.') return false;
        }
        start = end + 1;
    }
    return true;
}

bool isPort(std::string_view text) {
    // Port 0 is refused here, unlike in the listen parser. Five digits at most keep value from
    // overflowing, and 99999 fails the 65535 check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool isDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!isAlphaNumeric(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

bool isBracketedIPv6(std::string_view text) {
    // Only the characters are checked, not the address's structure: hex digits, colons and dots
    // (for an embedded IPv4 tail), with 2 to 7 colons. "[::1]" passes with two colons; "[]" and
    // "[:]" fail on length.
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    int colons = 0;
    for (const char c : text.substr(1, text.size() - 2)) {
        if (c == ':') {
            ++colons;
        } else if (!isHexDigit(c) && c != '.') {
            return false;
        }
    }
    return colons >= 2 && colons <= 7;
}

// Splits the header on commas, trims spaces and tabs, drops a "W/" prefix and compares each item
// with the quoted tag, so W/"abc" matches the tag "abc" in quotes. A "*" matches any file.
bool matchesAny(std::string_view list, std::string_view tag) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        std::string_view item = list.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // If-None-Match compares weakly: "W/" makes no difference.
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool WebAppSite::isValidHost(std::string_view host) {
    std::string_view name = host;
    // A bracketed host must close at its first "]" and may only be followed by ":port", so
    // "[::1]:8080" splits into "[::1]" and ":8080".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return false;
        return isBracketedIPv6(name);
    }
    // Any other host splits at its first colon, so an unbracketed IPv6 address such as "::1"
    // leaves ":1" as the port and fails.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    return isDnsName(name);
}

std::string WebAppSite::contentSecurityPolicy(const std::optional<std::string>& host, bool secure) {
    std::string connect = "connect-src 'self'";
    // 'self' covers the page's own WebSocket origin only in newer browsers: name it.
    if (host && isValidHost(*host)) connect += std::string(secure ? " wss://" : " ws://") + *host;
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
           "media-src 'self' blob:; " +
           connect +
           "; manifest-src 'self'; worker-src 'self' blob:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

std::string_view WebAppSite::contentType(std::string_view name) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array types{
        Type{".html", "text/html; charset=utf-8"},
        Type{".js", "text/javascript; charset=utf-8"},
        Type{".css", "text/css; charset=utf-8"},
        Type{".svg", "image/svg+xml; charset=utf-8"},
        Type{".webmanifest", "application/manifest+json; charset=utf-8"},
        Type{".json", "application/json; charset=utf-8"},
        Type{".txt", "text/plain; charset=utf-8"},
        Type{".png", "image/png"},
        Type{".wasm", "application/wasm"},
    };
    // The first suffix that matches wins. No extension in the list ends with another, and names
    // are compared case-sensitively, so "INDEX.HTML" gets application/octet-stream.
    for (const Type& type : types) {
        if (name.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

std::string WebAppSite::entityTag(std::string_view content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // SHA-256 fills 32 of the EVP_MAX_MD_SIZE bytes and size says how many, and only those are
    // encoded. The tag is the quoted base64url text of the digest, so any change to a byte of the
    // file changes it.
    EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_sha256(), nullptr);
    // Built piece by piece: GCC 12 at -O3 warns (wrongly) on a chain of concatenations here.
    std::string tag = "\"";
    tag += base64URL(Bytes(digest.begin(), digest.begin() + size));
    tag += '"';
    return tag;
}

WebAppSite::Response WebAppSite::respond(const Request& request) const {
    Response response;
    // These headers are set before any branch, so the 405, 404 and 304 answers carry the same
    // policy headers as a 200.
    response.headers = {
        {"Content-Security-Policy", contentSecurityPolicy(request.host, request.secure)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        // Every load asks again (and mostly gets a 304), so a new version is there at once.
        {"Cache-Control", "no-cache"},
    };
    const bool head = request.method == "HEAD";
    // HEAD goes down the same path as GET, body included; headOnly tells the writer to leave the
    // body out.
    response.headOnly = head;
    if (request.method != "GET" && !head) {
        response.status = 405;
        response.headers.emplace_back("Allow", "GET, HEAD");
        response.headers.emplace_back("Content-Type", plainText);
        response.body = notAllowedText;
        return response;
    }

    std::string_view name;
    // "/" maps to "index.html" and "/app.js" to "app.js". Any other path leaves name empty, and
    // isFileName refuses it.
    if (request.path == "/") {
        name = "index.html";
    } else if (request.path.size() > 1 && request.path.front() == '/') {
        name = std::string_view(request.path).substr(1);
    }
    const auto content = isFileName(name) ? files_.file(name) : std::nullopt;
    if (!content) {
        response.status = 404;
        response.headers.emplace_back("Content-Type", plainText);
        response.body = notFoundText;
        return response;
    }

    // tags_ compares with std::less<>, so a string_view can look it up without building a string.
    // Only the first request for a file hashes it; later ones reuse the stored tag.
    auto known = tags_.find(name);
    if (known == tags_.end()) known = tags_.emplace(std::string(name), entityTag(*content)).first;
    const std::string& tag = known->second;
    response.headers.emplace_back("ETag", tag);
    // A 304 keeps the ETag and the security headers but gets no Content-Type and no body.
    if (request.ifNoneMatch && matchesAny(*request.ifNoneMatch, tag)) {
        response.status = 304;
        return response;
    }
    response.status = 200;
    response.headers.emplace_back("Content-Type", contentType(name));
    // body views the source's bytes, so the response must not outlive files_.
    response.body = *content;
    return response;
}

}  // namespace Kovra
