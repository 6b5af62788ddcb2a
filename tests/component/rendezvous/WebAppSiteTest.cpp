/*
 * Tests the web app site against an in-memory file source, sending each request through
 * WebAppSite::respond. The tests check which paths and methods are served and the security and
 * caching headers on every answer. They also cover If-None-Match revalidation against a
 * content-hash ETag, the content type chosen by extension, and the Content-Security-Policy, whose
 * connect-src names the request's host only when that host is well formed. MapFiles can be edited
 * between requests, which shows that the ETag follows the current bytes.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tools/rendezvous/WebAppSite.h"

using namespace Kovra;

namespace {

// Looks files up by exact name; the returned view points into the map's string, so it stays valid
// only until that entry changes.
class MapFiles final : public WebFileSource {
public:
    std::optional<std::string_view> file(std::string_view name) const override {
        const auto found = files.find(std::string(name));
        if (found == files.end()) return std::nullopt;
        return std::string_view(found->second);
    }
    // Keys are whole file names without a leading slash.
    std::map<std::string, std::string> files{
        {"index.html", "<!doctype html><title>Kovra</title>"},
        {"app.js", "console.log(1)"},
        {"chunk-AB12.js", "export{}"},
        {"icons/icon.svg", "<svg/>"},
        // The source may hold such names; the site never serves them.
        {".hidden", "secret"},
        {"%2e%2e", "escaped"},
    };
};

// Returns the first header whose name matches exactly, case included, or nullopt, so tests can
// also assert that a header is absent.
std::optional<std::string> header(const WebAppSite::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

WebAppSite::Request get(std::string path) {
    WebAppSite::Request request;
    request.method = "GET";
    request.path = std::move(path);
    // This is the host that the Content-Security-Policy test later expects in connect-src.
    request.host = "127.0.0.1:8080";
    return request;
}

class WebAppSiteTest : public ::testing::Test {
protected:
    MapFiles files;
    WebAppSite site{files};
};

TEST_F(WebAppSiteTest, ServesOnlyTheListedFilesByTheirExactNames) {
    struct Case {
        const char* path;
        int status;
        const char* file;  // whose bytes come back on a 200
    };
    // "/" is the only alias, for index.html; any other path must be a slash plus an exact file
    // name. Paths are not normalised: doubled or trailing slashes, dot segments, percent escapes,
    // other letter case and trailing characters all give 404. "/%2e%2e" and "/.hidden" are refused
    // too, though the source holds files with those names.
    const Case cases[] = {
        {"/", 200, "index.html"},
        {"/index.html", 200, "index.html"},
        {"/app.js", 200, "app.js"},
        {"/chunk-AB12.js", 200, "chunk-AB12.js"},
        {"/icons/icon.svg", 200, "icons/icon.svg"},
        {"/nope", 404, nullptr},
        {"/v2/nope", 404, nullptr},
        {"/APP.JS", 404, nullptr},
        {"", 404, nullptr},
        {"app.js", 404, nullptr},
        {"//app.js", 404, nullptr},
        {"/app.js/", 404, nullptr},
        {"/icons//icon.svg", 404, nullptr},
        {"/icons/", 404, nullptr},
        {"/../etc/passwd", 404, nullptr},
        {"/%2e%2e/", 404, nullptr},
        {"/%2e%2e", 404, nullptr},
        {"/./app.js", 404, nullptr},
        {"/icons/../app.js", 404, nullptr},
        {"/.hidden", 404, nullptr},
        {"/app%2Ejs", 404, nullptr},
        {"/app.js\n", 404, nullptr},
        {"/app.js;x", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = site.respond(get(c.path));
        EXPECT_EQ(response.status, c.status);
        // On a 200 the body is the source's bytes and the ETag is their tag; a 404 gets a fixed
        // plain-text body and no ETag.
        if (c.file) {
            EXPECT_EQ(response.body, files.files.at(c.file));
            EXPECT_EQ(header(response, "ETag"), WebAppSite::entityTag(files.files.at(c.file)));
        } else {
            EXPECT_EQ(response.body, "Not found\n");
            EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(header(response, "ETag"));
        }
    }
}

TEST_F(WebAppSiteTest, HeadAnnouncesTheBodyAndOtherMethodsAreRefused) {
    struct Case {
        const char* method;
        int status;
        bool headOnly;
    };
    // Methods are matched case-sensitively, so "get" and the empty method are refused like POST.
    const Case cases[] = {
        {"GET", 200, false}, {"HEAD", 200, true},    {"POST", 405, false},  {"PUT", 405, false},
        {"DELETE", 405, false}, {"OPTIONS", 405, false}, {"get", 405, false}, {"", 405, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto request = get("/app.js");
        request.method = c.method;
        const auto response = site.respond(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headOnly, c.headOnly);
        // HEAD gets the same status and body as GET and differs only in headOnly.
        if (c.status == 200) {
            EXPECT_EQ(response.body, files.files.at("app.js"));  // its length is what HEAD announces
        } else {
            // Each 405 lists the accepted methods in Allow.
            EXPECT_EQ(header(response, "Allow"), "GET, HEAD");
            EXPECT_EQ(response.body, "Method not allowed\n");
        }
    }
    // An unknown path is a 405 too for a method we never allow.
    auto post = get("/nope");
    post.method = "POST";
    // The method is checked before the path, so an unknown path gives 405 here rather than 404.
    EXPECT_EQ(site.respond(post).status, 405);
}

TEST_F(WebAppSiteTest, EveryAnswerCarriesTheSecurityAndCachingHeaders) {
    auto head = get("/");
    head.method = "HEAD";
    auto post = get("/");
    post.method = "POST";
    auto revalidate = get("/");
    revalidate.ifNoneMatch = WebAppSite::entityTag(files.files.at("index.html"));
    // Covers a 200, a 404, a HEAD, a 405 and a 304, each of which must carry the same four
    // headers.
    for (const auto& request : {get("/"), get("/nope"), head, post, revalidate}) {
        SCOPED_TRACE(request.method + " " + request.path);
        const auto response = site.respond(request);
        // The expected policy is the non-secure one for the host that get() sets.
        EXPECT_EQ(header(response, "Content-Security-Policy"),
                  WebAppSite::contentSecurityPolicy(std::string("127.0.0.1:8080"), false));
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(response, "Referrer-Policy"), "no-referrer");
        EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
    }
}

TEST_F(WebAppSiteTest, AMatchingValidatorGivesNotModifiedWithoutABody) {
    const std::string tag = WebAppSite::entityTag(files.files.at("app.js"));
    struct Case {
        std::string ifNoneMatch;
        int status;
    };
    // If-None-Match is a comma-separated list with optional spaces or tabs. A listed tag, its weak
    // W/ form or "*" gives 304; an unquoted tag, extra characters, an empty header or another
    // file's tag leave 200.
    const Case cases[] = {
        {tag, 304},
        {"W/" + tag, 304},
        {"\"other\", " + tag, 304},
        {"\"other\",\t" + tag + " ", 304},
        {"*", 304},
        {"\"other\"", 200},
        {tag.substr(1, tag.size() - 2), 200},  // unquoted
        {tag + "x", 200},
        {"", 200},
        {WebAppSite::entityTag(files.files.at("index.html")), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch);
        auto request = get("/app.js");
        request.ifNoneMatch = c.ifNoneMatch;
        const auto response = site.respond(request);
        EXPECT_EQ(response.status, c.status);
        // The ETag is sent on both 200 and 304.
        EXPECT_EQ(header(response, "ETag"), tag);
        // A 304 carries neither a body nor a Content-Type.
        if (c.status == 304) {
            EXPECT_TRUE(response.body.empty());
            EXPECT_FALSE(header(response, "Content-Type"));
        }
    }
}

TEST_F(WebAppSiteTest, TheValidatorIsAStrongHashOfTheContent) {
    const std::string before = WebAppSite::entityTag(files.files.at("app.js"));
    // The tag is a quoted string, as HTTP entity tags are.
    EXPECT_EQ(before.front(), '"');
    EXPECT_EQ(before.back(), '"');
    EXPECT_EQ(before.size(), 2u + 43u);  // Base64url of 32 bytes
    // The tag depends on the bytes alone, so a separate string with the same content gets the same
    // tag.
    EXPECT_EQ(before, WebAppSite::entityTag(std::string(files.files.at("app.js"))));
    EXPECT_NE(before, WebAppSite::entityTag(files.files.at("chunk-AB12.js")));

    // A new version of the file no longer matches what the browser kept.
    files.files["app.js"] = "console.log(2)";
    auto request = get("/app.js");
    request.ifNoneMatch = before;
    // The tag the browser kept no longer matches, so the new body comes back with a new tag.
    const auto response = site.respond(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "console.log(2)");
    EXPECT_NE(header(response, "ETag"), before);
}

TEST(WebAppSite, ContentTypesByExtension) {
    // Only the whole extension decides: a bare "js" and ".jsx" fall back to
    // application/octet-stream. Text types carry charset=utf-8, while PNG and WebAssembly do not.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"chunk-XYZ.js", "text/javascript; charset=utf-8"},
        {"app.css", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml; charset=utf-8"},
        {"manifest.webmanifest", "application/manifest+json; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"icon-192.png", "image/png"},
        {"decoder.wasm", "application/wasm"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.tar", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"app.jsx", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(WebAppSite::contentType(name), type) << name;
}

TEST(WebAppSite, ConnectSourceNamesTheRequestsOwnHostOnlyWhenItIsValid) {
    struct Case {
        std::optional<std::string> host;
        bool secure;
        const char* connect;
    };
    // Accepted hosts are hostnames and IPv4 addresses with an optional port, plus bracketed IPv6
    // addresses; secure picks wss, otherwise ws. Anything else leaves just 'self'. That covers no
    // host, characters that could end the directive, empty or out-of-range ports (0, 65536), extra
    // colons, empty or hyphen-led labels and a trailing dot. It also covers user info, bad
    // brackets, bare IPv6 and a 64-character label.
    const Case cases[] = {
        {"127.0.0.1:8080", false, "connect-src 'self' ws://127.0.0.1:8080;"},
        {"127.0.0.1:8443", true, "connect-src 'self' wss://127.0.0.1:8443;"},
        {"localhost", false, "connect-src 'self' ws://localhost;"},
        {"kovra.example.org:443", true, "connect-src 'self' wss://kovra.example.org:443;"},
        {"my-pc.local", true, "connect-src 'self' wss://my-pc.local;"},
        {"[::1]:8443", true, "connect-src 'self' wss://[::1]:8443;"},
        {"[fe80::1]", false, "connect-src 'self' ws://[fe80::1];"},
        {std::nullopt, false, "connect-src 'self';"},
        {"", false, "connect-src 'self';"},
        {"evil; script-src *", false, "connect-src 'self';"},
        {"a b", false, "connect-src 'self';"},
        {"host'", false, "connect-src 'self';"},
        {"host:", false, "connect-src 'self';"},
        {"host:0", false, "connect-src 'self';"},
        {"host:65536", false, "connect-src 'self';"},
        {"host:12a", false, "connect-src 'self';"},
        {"host:80:80", false, "connect-src 'self';"},
        {"-host", false, "connect-src 'self';"},
        {"a..b", false, "connect-src 'self';"},
        {"host.", false, "connect-src 'self';"},
        {"user@host", false, "connect-src 'self';"},
        {"[::1", false, "connect-src 'self';"},
        {"[::1]x", false, "connect-src 'self';"},
        {"[::1]:", false, "connect-src 'self';"},
        {"[g::1]", false, "connect-src 'self';"},
        {"[]", false, "connect-src 'self';"},
        {"::1", false, "connect-src 'self';"},
        {std::string(64, 'a') + ".org", false, "connect-src 'self';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        const std::string policy = WebAppSite::contentSecurityPolicy(c.host, c.secure);
        // find rather than equality, because connect-src sits in the middle of the policy.
        EXPECT_NE(policy.find(c.connect), std::string::npos) << policy;
        // The rest of the policy never depends on the request.
        EXPECT_EQ(policy.substr(0, policy.find("connect-src")),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
                  "media-src 'self' blob:; ");
        EXPECT_TRUE(policy.ends_with("; manifest-src 'self'; worker-src 'self' blob:; base-uri 'none'; "
                                     "form-action 'none'; frame-ancestors 'none'"))
            << policy;
    }
}

}  // namespace
