#pragma once

#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kovra {

// Where the web viewer's built files come from: the binary's own resources in the server, a
// map in tests.
class WebFileSource {
public:
    virtual ~WebFileSource() = default;
    // The bytes of the file at `name` ("index.html", "chunk-X.js"); they stay valid as long as
    // the source. Nothing for a name that is not one of the files.
    virtual std::optional<std::string_view> file(std::string_view name) const = 0;
};

// The HTTP answers for the web viewer, without any HTTP library: the transport hands over the
// parts of a request that matter and writes out the response as it is.
class WebAppSite {
public:
    struct Request {
        std::string method;                      // "GET", "HEAD", ...
        std::string path;                        // as sent, percent escapes and all, without the query
        std::optional<std::string> host;         // the Host header
        std::optional<std::string> ifNoneMatch;  // the If-None-Match header (lists joined by ", ")
        bool secure = false;                     // the request came over TLS
    };

    struct Response {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
        std::string_view body;  // the file's bytes (valid as long as the source) or a static text
        bool headOnly = false;  // a HEAD: the body's length is announced but nothing is sent
    };

    explicit WebAppSite(const WebFileSource& files) : files_(files) {}

    Response respond(const Request& request) const;

    // The Content-Security-Policy for a page loaded through `host` (nothing or an invalid one:
    // no WebSocket origin beyond 'self'). Only the scheme the page itself came by is named:
    // ws:// for http, wss:// for https (which could not open ws:// anyway).
    static std::string contentSecurityPolicy(const std::optional<std::string>& host, bool secure);
    // "text/html; charset=utf-8" and so on; application/octet-stream for an unknown extension.
    static std::string_view contentType(std::string_view name);
    // A host[:port] as the Host header may carry it: a DNS name, IPv4 or bracketed IPv6 address.
    static bool isValidHost(std::string_view host);
    // The strong validator of a file: a quoted hash of its bytes.
    static std::string entityTag(std::string_view content);

private:
    const WebFileSource& files_;
    // Tags by file name: the files never change while the source lives, so each is hashed once
    // instead of on every request. Used on the server's one thread only.
    mutable std::map<std::string, std::string, std::less<>> tags_;
};

}  // namespace Kovra
