#pragma once

#include "tests/support/ChildProcess.h"

#include <string>
#include <vector>

namespace Kovra::Testing {

// The kovra-rendezvous of this build.
const char* rendezvousBinary();

// kovra-rendezvous started with --listen (127.0.0.1:0 picks a port) and any further arguments,
// `launcher` before its command line (e.g. to run it in a network namespace); `url` is the
// address it announced. Stopped with SIGTERM when the object goes.
class RendezvousProcess {
public:
    explicit RendezvousProcess(const std::string& listen = "127.0.0.1:0", const std::vector<std::string>& extra = {},
                               const std::vector<std::string>& launcher = {});
    RendezvousProcess(const RendezvousProcess&) = delete;
    RendezvousProcess& operator=(const RendezvousProcess&) = delete;

    ChildProcess process;
    std::string url;     // ws://127.0.0.1:PORT (wss:// with TLS)
    std::string listen;  // 127.0.0.1:PORT, to start a server again on the same port
};

}  // namespace Kovra::Testing
