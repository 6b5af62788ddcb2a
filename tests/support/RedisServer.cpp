/*
 * Runs redis-server as a child, configured entirely on its command line, and counts it as started
 * once its standard output shows the ready line. start calls stop first, so a restart reuses the
 * same port and folder. freeLoopbackPort lets the kernel choose a port by binding to port 0.
 */
#include "tests/support/RedisServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kovra::Testing {

// getsockname reads back the port the kernel chose; the socket is closed again before returning,
// and 0 comes back when bind or getsockname fails.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

RedisServer::RedisServer(const std::filesystem::path& folder, std::uint16_t port, bool persist)
    : folder(folder), port(port != 0 ? port : freeLoopbackPort()), persist_(persist) {}

bool RedisServer::start() {
    stop();
    // An empty --save turns snapshots off, and an empty --logfile sends the log to standard
    // output, where start looks for the ready line.
    std::vector<std::string> argv = {binary, "--port", std::to_string(port), "--bind", "127.0.0.1",
                                     "--dir", folder.string(), "--save", "", "--daemonize", "no",
                                     "--protected-mode", "yes", "--logfile", ""};
    if (persist_) {
        // With appendfsync always, every write is flushed to the append-only file, so the data is
        // still there after stop kills the process.
        argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    } else {
        argv.insert(argv.end(), {"--appendonly", "no"});
    }
    process_ = std::make_unique<ChildProcess>(argv);
    // On false the child is kept in process_, so transcript still shows what it printed.
    return process_->started() &&
           process_->waitForLine(Stream::out, "Ready to accept connections", std::chrono::seconds(10)).has_value();
}

void RedisServer::stop() {
    if (!process_) return;
    process_->kill();
    process_.reset();
}

}  // namespace Kovra::Testing
