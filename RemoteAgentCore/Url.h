#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kovra {

// An absolute URL of the form "scheme://host[:port][/path][?query]", kept as written: no
// case folding and no percent-decoding. IPv6 hosts keep their brackets ("[::1]"). User
// information and fragments are not accepted; neither is anything outside the URL character set.
struct Url {
    std::string scheme;
    std::string host;
    std::optional<int> port;
    std::string path;   // empty or starting with "/"
    std::string query;  // without the "?"

    static std::optional<Url> parse(std::string_view text);
    std::string toString() const;

    bool operator==(const Url&) const = default;
};

// Every byte outside the unreserved set (A–Z a–z 0–9 "-" "." "_" "~") as %XX, so that the value
// can be placed in a query item whatever it contains ("&", "=", "+", spaces, UTF-8).
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace Kovra
