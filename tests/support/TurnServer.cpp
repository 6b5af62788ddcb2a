/*
 * Starts a TURN server child with shared-secret authentication and no TLS or DTLS, bound to one
 * address, with its user database and pid file in the test folder and its log on standard output,
 * optionally behind a launcher. waitAnswering probes readiness with UDP binding requests until a
 * reply comes back, and url formats a TURN URI for a chosen transport.
 */
#include "tests/support/TurnServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

namespace Kovra::Testing {

namespace {

std::vector<std::string> arguments(std::vector<std::string> launcher, const std::string& address, std::uint16_t port,
                                   const std::string& secret, const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    std::vector<std::string> argv = std::move(launcher);
    // Relay ports are limited to 50000 through 50100.
    argv.insert(argv.end(), {TurnServer::binary, "-n", "--listening-ip=" + address, "--relay-ip=" + address,
                             "--listening-port=" + std::to_string(port), "--use-auth-secret",
                             "--static-auth-secret=" + secret, "--realm=kovra.test", "--fingerprint", "--no-tls",
                             "--no-dtls", "--no-cli", "--userdb=" + dir + "/turndb", "--pidfile=" + dir + "/turn.pid",
                             "--log-file=stdout", "--simple-log", "--verbose", "--min-port=50000", "--max-port=50100"});
    if (address.starts_with("127.")) argv.emplace_back("--allow-loopback-peers");
    return argv;
}

}  // namespace

TurnServer::TurnServer(std::string address, std::uint16_t port, const std::string& secret,
                       const std::filesystem::path& folder, std::vector<std::string> launcher)
    : address(std::move(address)), port(port), process(arguments(std::move(launcher), this->address, port, secret, folder)) {}

bool TurnServer::waitAnswering(int udpSocket, Duration limit) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // address must be a dotted IPv4 literal; a host name or an IPv6 address returns false at once.
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    // A binding request: type, length 0, the magic cookie, a transaction id.
    const std::array<std::uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2,
                                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    const auto end = std::chrono::steady_clock::now() + limit;
    // The loop stops as soon as the child has ended, so a server that failed is not waited on for
    // the whole limit. Each round sends the request again, because a datagram can be lost.
    while (process.running() && std::chrono::steady_clock::now() < end) {
        ::sendto(udpSocket, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd poller{udpSocket, POLLIN, 0};
        // Each round waits at most 200 ms, so the limit can be overshot by up to that much.
        if (::poll(&poller, 1, 200) > 0) {
            std::array<std::uint8_t, 512> answer{};
            // Any datagram at least as long as the 20-byte request counts as an answer; its
            // contents are not checked.
            if (::recv(udpSocket, answer.data(), answer.size(), 0) >= 20) return true;
        }
    }
    return false;
}

std::string TurnServer::url(const std::string& transport) const {
    return "turn:" + address + ":" + std::to_string(port) + "?transport=" + transport;
}

}  // namespace Kovra::Testing
