/*
 * Reads Linux /proc to measure a process and to find which process listens on a TCP port.
 * sampleProcess adds the CPU ticks from /proc/PID/stat and takes resident memory from
 * /proc/PID/status. listeningProcess passes each line of /proc/net/tcp and tcp6 through
 * parseTcpSocketLine and collects the inodes of listening sockets on the port. It then searches
 * the fd links of every numeric /proc entry for one of those sockets. Any of these functions
 * answers nullopt for a missing file or a line of another shape.
 */
#include "tools/loadtest/ServerProcess.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace Kovra::LoadTest {

// Returns nullopt when the process has gone or its files cannot be read, and also when its status
// holds no VmRSS line.
std::optional<ProcessSample> sampleProcess(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream statFile(folder + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> values;
    // After the last ')' no field holds spaces, so splitting on whitespace keeps the kernel's
    // field numbering, offset by three.
    for (std::string value; fields >> value;) values.push_back(value);
    // values[0] is field 3 (state): utime is field 14, stime field 15.
    if (values.size() < 13) return std::nullopt;
    // Converts clock ticks to seconds: at 100 ticks per second, utime 250 and stime 50 give (250 +
    // 50) / 100 = 3.0 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessSample sample;
    sample.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;

    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // The line reads like "VmRSS:   12345 kB"; extraction skips the spaces, reads the
            // number and stops before the unit, which the kernel gives in kB.
            std::istringstream(line.substr(6)) >> sample.residentKB;
            return sample;
        }
    }
    // Reached only when status has no VmRSS line, or could not be read.
    return std::nullopt;
}

std::optional<TcpSocketLine> parseTcpSocketLine(const std::string& line) {
    // "  1: 0100007F:20FB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 123456 …"
    std::istringstream in(line);
    std::vector<std::string> fields;
    // Reads at most the first ten fields, which is as far as the inode; the rest of the line is
    // never split.
    for (std::string field; in >> field && fields.size() < 10;) fields.push_back(field);
    // The header line begins "sl", with no colon, so it fails here together with short or
    // malformed lines.
    if (fields.size() < 10 || fields[0].back() != ':') return std::nullopt;
    // The port is the hex after the last colon: "0100007F:20FB" gives 0x20FB, which is port 8443.
    const auto colon = fields[1].rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    TcpSocketLine parsed;
    const std::string_view port = std::string_view(fields[1]).substr(colon + 1);
    // Base 16 straight into a uint16_t: a value above FFFF fails with result_out_of_range, and the
    // line is then rejected.
    if (std::from_chars(port.data(), port.data() + port.size(), parsed.localPort, 16).ec != std::errc()) {
        return std::nullopt;
    }
    // 0A is the kernel's code for a socket in the LISTEN state.
    parsed.listening = fields[3] == "0A";
    if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), parsed.inode).ec != std::errc()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<pid_t> listeningProcess(std::uint16_t port) {
    // Holds the inodes in "socket:[INODE]" form, which is exactly how a process's fd symlinks read
    // for sockets.
    std::set<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        for (std::string line; std::getline(file, line);) {
            const auto parsed = parseTcpSocketLine(line);
            // Lines with inode 0 are left out, so they can never match an fd link.
            if (parsed && parsed->listening && parsed->localPort == port && parsed->inode != 0) {
                sockets.insert("socket:[" + std::to_string(parsed->inode) + "]");
            }
        }
    }
    if (sockets.empty()) return std::nullopt;
    std::error_code error;
    // If /proc cannot be opened, the error code leaves the loop empty and the function returns
    // nullopt. Non-numeric entries such as "self" fail from_chars and are passed over, and so is
    // this process itself.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == getpid()) {
            continue;
        }
        std::error_code fdError;
        // The fd folder of a process this user may not read sets fdError and yields no entries, so
        // that process is silently passed over.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const auto target = std::filesystem::read_symlink(fd.path(), linkError);
            // The first process the directory walk reaches that holds one of the sockets wins,
            // even when several processes share it.
            if (!linkError && sockets.contains(target.string())) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace Kovra::LoadTest
