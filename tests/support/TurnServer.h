#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Kovra::Testing {

// coturn as the rendezvous server's partner: shared-secret credentials (username
// "<unix expiry>:<id>"), plain UDP and TCP on one address, no TLS, its files in the test's
// folder and its log on standard output (in transcript()). Stopped when the object goes.
class TurnServer {
public:
    static constexpr const char* binary = "/usr/bin/turnserver";

    // `launcher` goes before coturn's command line (e.g. to run it in a network namespace).
    // Peers on 127.0.0.0/8 are allowed when the address is a loopback one.
    TurnServer(std::string address, std::uint16_t port, const std::string& secret, const std::filesystem::path& folder,
               std::vector<std::string> launcher = {});

    // Sends STUN binding requests from `udpSocket` to the server until one is answered: false
    // when none is within `limit` or coturn has ended.
    bool waitAnswering(int udpSocket, Duration limit);

    // "turn:ADDRESS:PORT?transport=udp" (or tcp), as kovra-rendezvous --turn-url takes it.
    std::string url(const std::string& transport) const;

    const std::string address;
    const std::uint16_t port;
    ChildProcess process;
};

}  // namespace Kovra::Testing
