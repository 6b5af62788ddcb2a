#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Kovra::LoadTest {

// What /proc tells about a server process: CPU time used so far and resident memory.
struct ProcessSample {
    double cpuSeconds = 0;  // user + system
    long residentKB = 0;    // VmRSS
};

std::optional<ProcessSample> sampleProcess(pid_t pid);

// The process that listens on this TCP port (IPv4 or IPv6), found through the socket's inode in
// /proc/net/tcp* and the file descriptors of the processes this user may look into.
std::optional<pid_t> listeningProcess(std::uint16_t port);

// The fields of one /proc/net/tcp line that matter here: nothing for the header or a line of
// another shape.
struct TcpSocketLine {
    std::uint16_t localPort = 0;
    bool listening = false;
    unsigned long inode = 0;
};
std::optional<TcpSocketLine> parseTcpSocketLine(const std::string& line);

}  // namespace Kovra::LoadTest
