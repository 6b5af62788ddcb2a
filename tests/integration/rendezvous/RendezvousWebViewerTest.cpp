// The real kovra-rendezvous serving the web viewer it was built with, asked over plain sockets
// (so that paths go out exactly as written) and, for TLS, with libsoup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestFolder.h"

using Kovra::Testing::RendezvousProcess;
using Kovra::Testing::TestFolder;

namespace {

// The build folder comes from a build definition, so the replies are checked against the exact
// bytes and the GResource list that the build produced for the server.
const std::filesystem::path webBuild = KOVRA_WEB_BUILD_DIR;

// The parsed result of one raw HTTP exchange. If the connection or parsing fails, status stays 0
// and headers stays empty, so the assertions that follow fail instead of reading garbage.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Lookups go by exact key, so callers must pass lower-case names. A missing header reads as an
    // empty string, which lets tests compare it with an expected value directly.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

std::string lower(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::uint16_t portOf(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// One request on its own connection, read to the end.
Reply fetch(std::uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& headers = {}, const std::string& host = "") {
    Reply reply;
    // Each call opens a fresh connection, so a request never shares state with an earlier one on
    // the same socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ADD_FAILURE() << "no socket";
        return reply;
    }
    // Only a limit for a broken server; the read ends when the server closes.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        ::close(fd);
        return reply;
    }
    // The request is written by hand so the target goes out unaltered. Host defaults to the
    // address actually dialled, and callers can replace it to see how the server treats odd
    // values. Connection: close makes the server end the stream, which is how the read loop knows
    // the reply is complete.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " +
                          (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                          "\r\nConnection: close\r\n";
    for (const auto& line : headers) request += line + "\r\n";
    // Only POST announces an empty body, so the server does not wait for one. The other methods
    // send no length at all.
    if (method == "POST") request += "Content-Length: 0\r\n";
    request += "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[16384];
    // Reads until recv returns 0 when the server closes, or -1 on error or after the 20 s receive
    // limit. Either way, whatever has arrived is parsed.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);

    // The head ends at the first blank line. Without one, the reply counts as incomplete and the
    // raw bytes go into the failure message.
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no complete answer to " << method << " " << target << ": " << raw;
        return reply;
    }
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK", offset 9 is the first digit of the code. atoi reads 200 and stops at
    // the space. The length check makes sure those three digits are there.
    if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        // getline splits on the newline only, so the carriage return of each CRLF has to be
        // removed by hand.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are stripped from the value. If a name repeats, the later line
        // overwrites the earlier one in the map.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[lower(line.substr(0, colon))] = value;
    }
    // The body is everything after the blank line, taken as-is, so it can be compared byte for
    // byte with the file on disk.
    reply.body = raw.substr(end + 4);
    return reply;
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exactly as stored. A file that cannot be opened yields an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files the build compiled into the server, from its GResource list.
std::vector<std::string> builtFiles() {
    const std::string xml = readFile(webBuild / "kovra-web.gresource.xml");
    std::vector<std::string> names;
    // Captures the text between each pair of file tags. These names are relative to the dist
    // folder, and the tests use them both as URL paths and as file paths.
    const std::regex file("<file>([^<]+)</file>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), file); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

std::string expectedType(const std::string& name) {
    const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".webmanifest", "application/manifest+json; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".wasm", "application/wasm"},
    };
    // The first suffix that matches wins. An unknown extension returns a sentence that no header
    // can equal, so the comparison fails and names the file.
    for (const auto& [extension, type] : types) {
        if (name.ends_with(extension)) return type;
    }
    return "(a file type the server does not know: " + name + ")";
}

std::string policyFor(const std::string& connect) {
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
           "media-src 'self' blob:; connect-src 'self'" +
           connect +
           "; manifest-src 'self'; worker-src 'self' blob:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

// Members are built in declaration order: server starts first, then port is read from the address
// it announced. Every test gets its own fresh server process.
class RendezvousWebViewerTest : public ::testing::Test {
protected:
    RendezvousProcess server;
    std::uint16_t port = portOf(server.url);
    std::string index = readFile(webBuild / "dist" / "index.html");
};

TEST_F(RendezvousWebViewerTest, ThePageComesWithItsPolicyAndCachingHeaders) {
    const Reply page = fetch(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, index);
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-security-policy"), policyFor(" ws://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    // The ETag must be a quoted 43-character token made only of letters, digits, '-' and '_'.
    EXPECT_TRUE(std::regex_match(page.header("etag"), std::regex("\"[A-Za-z0-9_-]{43}\"")))
        << page.header("etag");

    // A Host the policy cannot name safely leaves only 'self'.
    const Reply odd = fetch(port, "GET", "/", {}, "evil.example;script-src *");
    EXPECT_EQ(odd.header("content-security-policy"), policyFor(""));
}

TEST_F(RendezvousWebViewerTest, EveryBuiltFileIsServedWithItsType) {
    const auto names = builtFiles();
    // This keeps the loop from passing with nothing checked when the resource list is missing,
    // since readFile then returns empty and no names are found.
    ASSERT_GE(names.size(), 4u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Reply reply = fetch(port, "GET", "/" + name);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, readFile(webBuild / "dist" / name));
        EXPECT_EQ(reply.header("content-type"), expectedType(name));
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("cache-control"), "no-cache");
        EXPECT_FALSE(reply.header("etag").empty());
    }
}

TEST_F(RendezvousWebViewerTest, RequestsOutsideTheAppGetNoFile) {
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    // 404 covers unknown paths, traversal attempts, paths that name build folders, a trailing
    // slash after a file and a dotfile. 405 covers every method other than GET and HEAD.
    const Case cases[] = {
        {"GET", "/nope", 404},
        {"GET", "/v2/nope", 404},
        {"GET", "/../etc/passwd", 404},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404},
        {"GET", "/dist/index.html", 404},
        {"GET", "/kovra/web/index.html", 404},
        {"GET", "/index.html/", 404},
        {"GET", "/.package-lock.json", 404},
        {"HEAD", "/nope", 404},
        {"POST", "/", 405},
        {"PUT", "/app.js", 405},
        {"DELETE", "/index.html", 405},
        {"OPTIONS", "/", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply reply = fetch(port, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        // Error replies must be short plain text, never an HTML page such as the app's index.
        EXPECT_EQ(reply.body.find("<html"), std::string::npos);
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
    }
    // The transport removes dot segments (escaped ones too) before the site sees the path, so this
    // one is the page itself and never anything above it.
    const Reply dots = fetch(port, "GET", "/%2e%2e/");
    EXPECT_EQ(dots.status, 200);
    EXPECT_EQ(dots.body, index);
}

TEST_F(RendezvousWebViewerTest, RevalidationAndHead) {
    const Reply first = fetch(port, "GET", "/app.js");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");

    // A validator equal to this file's own tag gives 304 with no body. The reply still repeats the
    // tag and the no-cache rule, so the browser keeps revalidating.
    const Reply again = fetch(port, "GET", "/app.js", {"If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_EQ(again.header("cache-control"), "no-cache");

    // Another file's validator does not match.
    const Reply other = fetch(port, "GET", "/", {"If-None-Match: " + tag});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, index);

    // HEAD must report the length of the full page while sending no body, together with the same
    // type and policy headers that GET sends.
    const Reply head = fetch(port, "HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(index.size()));
    EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(head.header("content-security-policy").empty());
}

TEST(RendezvousWebViewerTLS, ThePolicyNamesTheSecureWebSocketOrigin) {
    TestFolder folder("kovra-rendezvous-web-tls");
    const std::string certFile = (folder.path() / "cert.pem").string();
    const std::string keyFile = (folder.path() / "key.pem").string();
    std::string certificate, key;
    // The certificate and key are generated afresh and written to the temporary folder before the
    // server starts, because the server reads them from files at startup.
    ASSERT_NO_FATAL_FAILURE(Kovra::Testing::makeSelfSignedCertificate(certificate, key));
    ASSERT_NO_FATAL_FAILURE(Kovra::Testing::writeFile(certFile, certificate));
    ASSERT_NO_FATAL_FAILURE(Kovra::Testing::writeFile(keyFile, key));
    RendezvousProcess server("127.0.0.1:0", {"--tls-cert", certFile, "--tls-key", keyFile});
    ASSERT_TRUE(server.url.starts_with("wss://")) << server.url;
    const std::string origin = server.url.substr(6);

    GError* error = nullptr;
    // The session trusts only the certificate file just written, so the self-signed server passes
    // verification without any system trust store.
    GTlsDatabase* trust = g_tls_file_database_new(certFile.c_str(), &error);
    ASSERT_TRUE(trust) << (error ? error->message : "");
    SoupSession* session = soup_session_new();
    soup_session_set_tls_database(session, trust);
    SoupMessage* message = soup_message_new("GET", ("https://" + origin + "/").c_str());
    // This blocks until the whole body has been read. On a TLS or connection failure it returns
    // null and sets error.
    GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
    ASSERT_TRUE(body) << (error ? error->message : "");
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    EXPECT_EQ(soup_message_get_status(message), SOUP_STATUS_OK);
    EXPECT_EQ(std::string(data ? data : "", size), readFile(webBuild / "dist" / "index.html"));
    const char* policy =
        soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Security-Policy");
    EXPECT_EQ(std::string(policy ? policy : ""), policyFor(" wss://" + origin));
    // Each object created above is released once, after the checks that read from it.
    g_bytes_unref(body);
    g_object_unref(message);
    g_object_unref(session);
    g_object_unref(trust);
}

}  // namespace
