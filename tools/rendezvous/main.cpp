// kovra-rendezvous: the rendezvous server agents and phones meet on.
//
//   kovra-rendezvous --listen 127.0.0.1:PORT [--tls-cert FILE --tls-key FILE]
//                    [--stun-url URL]... [--turn-url URL... --turn-secret-file FILE [--turn-ttl SECONDS]]
//                    [--max-connections N] [--max-connections-per-address N] [--send-backlog BYTES]
//                    [--handshake-timeout SECONDS] [--idle-timeout SECONDS] [--redis redis://HOST:PORT]
//
// Prints "listening on ws://HOST:PORT" (or wss://) on standard output once it accepts
// connections; port 0 picks a free port. Logs go to standard error. The same address serves the
// web viewer, built into this program, at "/".

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

// Written by glib-compile-resources from the web viewer's build, without C++ guards.
extern "C" {
#include "kovra-web-resources.h"
}

#include "RemoteAgentCore/Log.h"
#include "tools/rendezvous/AsioMainQueue.h"
#include "tools/rendezvous/GResourceWebFiles.h"
#include "tools/rendezvous/RendezvousCluster.h"
#include "tools/rendezvous/RendezvousServer.h"
#include "tools/rendezvous/RendezvousWebSocketServer.h"
#include "tools/rendezvous/WebAppSite.h"

namespace {

// Printed on standard output for --help, and on standard error with exit status 2 whenever
// parseArguments fails.
constexpr const char* usage =
    "usage: kovra-rendezvous --listen ADDRESS:PORT [--tls-cert FILE --tls-key FILE]\n"
    "                        [--stun-url URL]... [--turn-url URL]... [--turn-secret-file FILE]\n"
    "                        [--turn-ttl SECONDS] [--max-connections N]\n"
    "                        [--max-connections-per-address N] [--send-backlog BYTES]\n"
    "                        [--handshake-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                        [--redis redis://HOST:PORT]\n"
    "  ADDRESS is a numeric IPv4 address or an IPv6 address in brackets ([::1]:8443);\n"
    "  port 0 picks a free port. With a certificate and its key the server speaks wss://.\n"
    "  --stun-url stun:HOST:PORT and --turn-url turn:HOST:PORT?transport=udp|tcp (each may be\n"
    "  repeated) go to both sides after sign-in. TURN needs the secret shared with the TURN\n"
    "  server (its static auth secret), read from FILE; credentials last SECONDS (86400).\n"
    "  Bounds: open connections in all (50000) and from one address (256); bytes queued for a\n"
    "  peer that does not read (1048576); seconds to finish the handshake (10); seconds of\n"
    "  silence before a WebSocket is closed (90; pinged at half of it).\n"
    "  --redis: several instances with the same Redis are one service (without it, all state\n"
    "  is in this process's memory).\n"
    "  --help prints this, --version the version.\n";

// What parseArguments fills. options go to the WebSocket server's listen and iceServers to the
// relay; redis, when set, makes main start the cluster.
struct Arguments {
    Kovra::RendezvousWebSocketServer::Options options;
    Kovra::RendezvousIceServers iceServers;
    std::optional<Kovra::RedisAddress> redis;
};

// The first line of the file, without its line end; nothing when it cannot be read or is empty.
std::optional<std::string> readSecret(const std::string& path) {
    // The file is read whole in binary and then cut at the first CR or LF. So "secret\r\n" gives
    // "secret", and a file that starts with a line end gives nothing.
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<long> parseSeconds(std::string_view text) {
    // At most nine digits keep the value below 1,000,000,000, so a long cannot overflow. Signs,
    // spaces and zero are refused, so "0" and "+5" both fail.
    if (text.empty() || text.size() > 9) return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<std::size_t> parseCount(std::string_view text) {
    // Twelve digits allow up to 999,999,999,999. Zero is refused, so no bound can be set to
    // nothing.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Unlike the counts, 0 passes, so --listen with port 0 lets the system pick a free port. Five
    // digits cap the loop, and 99999 fails the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "127.0.0.1:8443" or "[::1]:8443".
bool parseListen(std::string_view text, Kovra::RendezvousWebSocketServer::Options& options) {
    std::string_view host;
    std::string_view port;
    // In the bracketed form the host is what lies between "[" and "]:", so "[::1]:8443" gives host
    // "::1" and port 8443. "[::1]" with no port fails.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The plain form splits at the last colon and then refuses a host that still holds a
        // colon, so "::1:80" fails and IPv6 needs brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return false;
    }
    const auto number = parsePort(port);
    // An empty host, as in "[]:80" or ":80", fails. The host is not checked beyond that here.
    if (host.empty() || !number) return false;
    options.host = std::string(host);
    options.port = *number;
    return true;
}

std::optional<Arguments> parseArguments(int argc, char** argv) {
    Arguments arguments;
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // --help and --version end the program as soon as they are reached, even after other
        // flags. Every other flag takes the next argument as its value.
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (flag == "--version") {
            std::puts("kovra-rendezvous " KOVRA_VERSION);
            std::exit(0);
        }
        // A flag in last place with no value makes the whole command line invalid.
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (flag == "--listen") {
            // A repeated --listen overwrites the earlier one; listen only records that one was
            // given.
            if (!parseListen(value, arguments.options)) return std::nullopt;
            listen = true;
        } else if (flag == "--tls-cert") {
            // The certificate and key paths are only stored here; they are not opened while
            // parsing.
            arguments.options.tlsCertificateFile = std::string(value);
        } else if (flag == "--tls-key") {
            arguments.options.tlsKeyFile = std::string(value);
        } else if (flag == "--stun-url") {
            // --stun-url and --turn-url may repeat; each URL is checked and then appended in
            // order.
            if (!Kovra::RendezvousIceServers::isStunUrl(value)) return std::nullopt;
            arguments.iceServers.stunUrls.emplace_back(value);
        } else if (flag == "--turn-url") {
            if (!Kovra::RendezvousIceServers::isTurnUrl(value)) return std::nullopt;
            arguments.iceServers.turnUrls.emplace_back(value);
        } else if (flag == "--turn-secret-file") {
            // The secret is read as soon as its flag is seen. A missing or empty file prints its
            // own message before the usage text and stops parsing.
            auto secret = readSecret(std::string(value));
            if (!secret) {
                std::fprintf(stderr, "kovra-rendezvous: no secret in %s\n", argv[i]);
                return std::nullopt;
            }
            arguments.iceServers.turnSecret = std::move(*secret);
        } else if (flag == "--turn-ttl") {
            const auto seconds = parseSeconds(value);
            if (!seconds) return std::nullopt;
            arguments.iceServers.turnLifetime = std::chrono::seconds(*seconds);
        } else if (flag == "--max-connections" || flag == "--max-connections-per-address" ||
                   flag == "--send-backlog") {
            const auto count = parseCount(value);
            if (!count) return std::nullopt;
            // The nested conditional picks which member gets the count. --max-connections sets
            // maxConnections, --send-backlog sets maxSendBacklog, and the remaining flag,
            // --max-connections-per-address, sets maxConnectionsPerAddress.
            auto& options = arguments.options;
            (flag == "--max-connections"   ? options.maxConnections
             : flag == "--send-backlog"    ? options.maxSendBacklog
                                           : options.maxConnectionsPerAddress) = *count;
        } else if (flag == "--redis") {
            // The parsed address replaces any earlier --redis. An invalid URL is named in its own
            // message and stops parsing.
            arguments.redis = Kovra::parseRedisUrl(value);
            if (!arguments.redis) {
                std::fprintf(stderr, "kovra-rendezvous: --redis takes redis://HOST:PORT, not %s\n", argv[i]);
                return std::nullopt;
            }
        } else if (flag == "--handshake-timeout" || flag == "--idle-timeout") {
            // This is the same parse as --turn-ttl, so both timeouts take 1 to 999,999,999
            // seconds.
            const auto seconds = parseSeconds(value);
            if (!seconds) return std::nullopt;
            (flag == "--idle-timeout" ? arguments.options.idleTimeout : arguments.options.handshakeTimeout) =
                std::chrono::seconds(*seconds);
        } else {
            return std::nullopt;
        }
    }
    // --listen is the only required flag.
    if (!listen) return std::nullopt;
    // TURN URLs without the secret would hand out credentials no TURN server accepts.
    if (arguments.iceServers.turnUrls.empty() != arguments.iceServers.turnSecret.empty()) return std::nullopt;
    // TLS needs both the certificate and the key; one without the other is refused.
    if (arguments.options.tlsCertificateFile.has_value() != arguments.options.tlsKeyFile.has_value()) {
        return std::nullopt;
    }
    return arguments;
}

// Every connection is a file descriptor: take as many as the system lets us.
void raiseFileLimit(std::size_t wanted) {
    rlimit limit{};
    // If the limits cannot be read, nothing is changed and no warning is logged.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The soft limit is lifted to the hard one, which a process may do without privileges; it
    // cannot go past the hard limit.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A margin of 64 descriptors is kept beyond the connections. With wanted 50000, a limit below
    // 50064 is logged, and RLIM_INFINITY never is. This only warns; the server still starts.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted + 64) {
        Kovra::log("rendezvous: only " + std::to_string(limit.rlim_cur) +
                   " file descriptors for up to " + std::to_string(wanted) + " connections");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parseArguments(argc, argv);
    // Exit status 2 marks a bad command line; a failure to listen exits with 1.
    if (!arguments) {
        std::fputs(usage, stderr);
        return 2;
    }
    // A peer that vanishes mid-write must not kill the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Called with the connection bound from the command line, so --max-connections also decides
    // when the warning appears.
    raiseFileLimit(arguments->options.maxConnections);

    // All the objects below are driven by this one context, which main runs on its own thread at
    // the end.
    Kovra::AsioMainQueue queue;
    auto& context = queue.context();
    Kovra::RendezvousServer relay(queue, {}, arguments->iceServers);
    // Declared after relay, so it is destroyed first, while relay still exists.
    std::unique_ptr<Kovra::RendezvousCluster> cluster;
    // With --redis the cluster is created, set as relay's router and only then started. Without
    // --redis no router is set.
    if (arguments->redis) {
        cluster = std::make_unique<Kovra::RendezvousCluster>(context, relay, *arguments->redis,
                                                             Kovra::RendezvousCluster::Options{});
        relay.setRouter(cluster.get());
        cluster->start();
    }
    // server is given a pointer to site, and response bodies view the resource bytes. So both are
    // declared before server and outlive it.
    const Kovra::GResourceWebFiles webFiles(kovra_web_get_resource(), "/kovra/web");
    const Kovra::WebAppSite site(webFiles);
    Kovra::RendezvousWebSocketServer server(context, relay, &site);
    std::string error;
    const auto url = server.listen(arguments->options, error);
    // On failure, error holds the reason; it is logged before exiting with status 1.
    if (!url) {
        Kovra::log("rendezvous: " + error);
        return 1;
    }
    std::printf("listening on %s\n", url->c_str());
    // Flushed at once: stdout to a pipe is fully buffered, and a process waiting for this line
    // would otherwise not see it.
    std::fflush(stdout);
    Kovra::log("rendezvous: listening on " + *url);

    boost::asio::signal_set signals(context, SIGINT, SIGTERM);
    boost::asio::steady_timer grace(context);
    // The first SIGINT or SIGTERM stops new connections and closes every relay connection as going
    // away. After a 200 ms grace it stops the context, which makes run return and main exit with
    // 0.
    signals.async_wait([&](const boost::system::error_code& signalError, int) {
        // An error means the wait was cancelled, and there is then nothing to do.
        if (signalError) return;
        Kovra::log("rendezvous: shutting down");
        server.stopListening();
        relay.closeAll(Kovra::RendezvousServer::closeGoingAway, "going_away");
        // Give the close frames a moment to leave before the sockets go.
        grace.expires_after(std::chrono::milliseconds(200));
        // The timer's error is ignored, so context.stop() runs either way.
        grace.async_wait([&](const boost::system::error_code&) { context.stop(); });
        // Further signals change nothing.
        signals.async_wait([](const boost::system::error_code&, int) {});
    });
    // Runs until the shutdown timer calls stop; handlers still pending at that point are not run.
    context.run();
    return 0;
}
