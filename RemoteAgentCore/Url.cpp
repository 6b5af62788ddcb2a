#include "RemoteAgentCore/Url.h"

namespace Kovra {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Characters allowed in a component, plus well-formed %XX escapes.
template <typename Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' needs two more characters: "a%4" has size 3 with '%' at 1, and 1 + 2 >= 3
            // rejects it.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Skips the two hex digits so the loop resumes after the escape.
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool pathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool queryChar(char c) { return pathChar(c) || c == '?'; }
bool regNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (const char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool validIPLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    bool colon = false;
    for (const char c : inside) {
        if (c == ':') colon = true;
        else if (!isHex(c) && c != '.') return false;
    }
    return colon;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // The first "://" ends the scheme; text without it is not an absolute URL and gives nothing.
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    Url url;
    const std::string_view scheme = text.substr(0, separator);
    if (!validScheme(scheme)) return std::nullopt;
    url.scheme = scheme;

    std::string_view rest = text.substr(separator + 3);
    // Any '#' after the scheme rejects the text, since fragments are not accepted.
    if (rest.find('#') != std::string_view::npos) return std::nullopt;
    std::string_view query;
    bool hasQuery = false;
    // The query is cut off before the path is looked for, so "a.b?x=/y" has host "a.b", empty path
    // and query "x=/y".
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
        hasQuery = true;
    }
    std::string_view authority = rest;
    std::string_view path;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    // Rejecting '@' rules out user information before the host is split.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        // close - 1 is the length between the brackets; the host keeps both brackets.
        if (close == std::string_view::npos || !validIPLiteral(authority.substr(1, close - 1))) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            hasPort = true;
        }
    } else {
        // regNameChar excludes ':', so a second colon, as in "h:1:2", fails on the port digits.
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            hasPort = true;
        }
        if (!validComponent(host, regNameChar)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    url.host = host;

    // "host:" with nothing after the colon means the default port.
    if (hasPort && !port.empty()) {
        // At most five digits bounds the value by 99999, so the int cannot overflow and "65536"
        // fails the range check; "080" is accepted as 80.
        if (port.size() > 5) return std::nullopt;
        int value = 0;
        for (const char c : port) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 65535) return std::nullopt;
        // Set only when digits were given, so for "host:" toString writes the URL without the
        // colon.
        url.port = value;
    }

    // The path is empty or starts with '/', because it was split at the first slash.
    if (!validComponent(path, pathChar)) return std::nullopt;
    url.path = path;
    if (hasQuery) {
        if (!validComponent(query, queryChar)) return std::nullopt;
        url.query = query;
    }
    return url;
}

std::string Url::toString() const {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "literal" + temporary.
    std::string text = scheme;
    text += "://";
    text += host;
    if (port) {
        text += ':';
        text += std::to_string(*port);
    }
    text += path;
    if (!query.empty()) {
        text += '?';
        text += query;
    }
    return text;
}

std::string percentEncodeQueryValue(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // Cast so the shifts see 0 to 255 instead of a negative char; a space becomes %20 and
            // the UTF-8 bytes C3 A9 of "é" become %C3%A9.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace Kovra
