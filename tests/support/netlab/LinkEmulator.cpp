/*
 * Drives scripts/netlab through ChildProcess to bring a link up, change it and take it down,
 * turning LinkSettings into command-line options. Work that must happen inside a side's network
 * namespace, such as making sockets and reading interface counters, runs on a short-lived thread
 * that joins the namespace. This test thread stays in its own namespace. LoopbackForward pairs a
 * listener made inside a namespace with a poll loop that copies bytes to a connection made in the
 * test's namespace. A pipe stops that loop.
 */
#include "tests/support/netlab/LinkEmulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Kovra::Testing {

namespace {

// Each netlab call waits at most this long before it is treated as failed.
constexpr auto scriptTimeout = std::chrono::seconds(30);

// Only the fields that are set become options. For example, rate "2mbit", loss 3 and delay 40 give
// "--rate 2mbit --loss 3.0 --delay 40", since loss always has one decimal.
std::vector<std::string> settingArguments(const LinkSettings& settings) {
    std::vector<std::string> arguments;
    if (settings.rate) arguments.insert(arguments.end(), {"--rate", *settings.rate});
    if (settings.lossPercent) {
        std::ostringstream loss;
        loss << std::fixed << std::setprecision(1) << *settings.lossPercent;
        arguments.insert(arguments.end(), {"--loss", loss.str()});
    }
    if (settings.delayMs) arguments.insert(arguments.end(), {"--delay", std::to_string(*settings.delayMs)});
    return arguments;
}

// Side::mid leaves the switch, so the return after it also covers any value not listed.
std::string sideName(LinkEmulator::Side side) {
    switch (side) {
        case LinkEmulator::Side::computer: return "computer";
        case LinkEmulator::Side::phone: return "phone";
        case LinkEmulator::Side::mid: break;
    }
    return "mid";
}

}  // namespace

// A value of -1 marks an empty holder, which owns nothing to close.
OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The self check keeps a descriptor from being closed and then adopted.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// The thread starts last, after the listener, port and wake pipe it reads are all set.
LoopbackForward::LoopbackForward(OwnedFd listener, std::uint16_t port) : listener_(std::move(listener)), port_(port) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wakeRead_ = OwnedFd(ends[0]);
    wakeWrite_ = OwnedFd(ends[1]);
    thread_ = std::thread([this] { run(); });
}

// One byte makes the wake pipe readable, so run() returns and the join cannot block forever.
LoopbackForward::~LoopbackForward() {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(wakeWrite_.get(), &stop, 1);
    thread_.join();
}

// The poll set is rebuilt each round. Index 0 is the wake pipe and 1 the listener, then connection
// i has its inside socket at 2+2i and its outside socket at 3+2i.
void LoopbackForward::run() {
    // Both ends of each relayed connection; a connection goes once either end closes.
    std::vector<std::pair<OwnedFd, OwnedFd>> connections;
    // One 64 KiB buffer serves every connection; each read takes at most that much.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::vector<pollfd> watched{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const auto& [inside, outside] : connections) {
            watched.push_back({inside.get(), POLLIN, 0});
            watched.push_back({outside.get(), POLLIN, 0});
        }
        // Waits without a timeout. A signal interruption retries, and any other poll error ends
        // the relay.
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe ends the loop; open connections are closed as the vector
        // goes.
        if (watched[0].revents) return;
        std::vector<bool> closed(connections.size(), false);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            for (int end = 0; end < 2 && !closed[i]; ++end) {
                if (!watched[2 + 2 * i + end].revents) continue;
                const int from = end == 0 ? connections[i].first.get() : connections[i].second.get();
                const int to = end == 0 ? connections[i].second.get() : connections[i].first.get();
                // A read of 0 (end of stream) or an error closes the pair. Partial sends repeat
                // until every byte read has been written. MSG_NOSIGNAL turns a write to a closed
                // peer into an error instead of SIGPIPE.
                const ssize_t got = ::read(from, buffer.data(), buffer.size());
                bool ok = got > 0;
                for (ssize_t sent = 0; ok && sent < got;) {
                    const ssize_t n = ::send(to, buffer.data() + sent, std::size_t(got - sent), MSG_NOSIGNAL);
                    ok = n > 0;
                    sent += std::max<ssize_t>(n, 0);
                }
                if (!ok) closed[i] = true;
            }
        }
        // Erasing from the back keeps the lower indices valid.
        for (std::size_t i = connections.size(); i-- > 0;)
            if (closed[i]) connections.erase(connections.begin() + std::ptrdiff_t(i));
        // Accepting comes after relaying, because the indices above refer to the connection list
        // as it was polled.
        if (watched[1].revents & POLLIN) {
            OwnedFd inside(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (inside.get() < 0) continue;
            // This thread never left the test's namespace: the socket opens there.
            OwnedFd outside(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // If the connect fails, both sockets close as they go out of scope, so the client sees
            // its connection end.
            if (::connect(outside.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
                connections.emplace_back(std::move(inside), std::move(outside));
        }
    }
}

// Checks run in order: root first, then the tools, then the bridge. The first problem found is
// returned.
std::string LinkEmulator::unavailableReason() {
    if (geteuid() != 0) return "the link emulator needs root (network namespaces, tc, nftables): run the test as root";
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/ethtool", "/usr/sbin/tc", "/usr/sbin/ip"}) {
        if (access(tool, X_OK) != 0) return std::string(tool) + " is missing: run scripts/install-deps";
    }
    if (access(KOVRA_NETLAB_BRIDGE, X_OK) != 0) return std::string("no bridge program at ") + KOVRA_NETLAB_BRIDGE;
    return {};
}

// Process id plus a per-process counter, e.g. "kt4242-0" then "kt4242-1". removeLinksOfEndedTests
// parses this same "kt<pid>-" form.
std::string LinkEmulator::uniqueName() {
    static std::atomic<int> counter{0};
    return "kt" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Left-over links of killed tests are removed first. The arguments end up as "up NAME [--relayed]
// [settings]". up_ is set only once netlab succeeds.
LinkEmulator::LinkEmulator(const LinkSettings& initial, std::string name, Topology topology) : name_(std::move(name)) {
    removeLinksOfEndedTests();
    auto arguments = settingArguments(initial);
    if (topology == Topology::relayed) arguments.insert(arguments.begin(), "--relayed");
    arguments.insert(arguments.begin(), {"up", name_});
    netlab(std::move(arguments));  // a failed up removes what it made
    up_ = true;
}

LinkEmulator::~LinkEmulator() {
    if (!up_) return;
    try {
        netlab({"down", name_});
    } catch (...) {
        // A destructor cannot report; the test that checks teardown sees what is left.
    }
}

// A change with no fields set runs nothing.
void LinkEmulator::set(const LinkSettings& change) {
    auto arguments = settingArguments(change);
    if (arguments.empty()) return;
    arguments.insert(arguments.begin(), {"set", name_});
    netlab(std::move(arguments));
}

// E.g. link "kt4242-0" and Side::phone give "kt4242-0-phone".
std::string LinkEmulator::namespaceName(Side side) const {
    return name_ + "-" + sideName(side);
}

// Returns -1 when the pid file is missing or unreadable.
pid_t LinkEmulator::bridgePid() const {
    std::ifstream file("/run/kovra-netlab/" + name_ + "/bridge.pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

std::vector<std::string> LinkEmulator::inside(Side side, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", namespaceName(side)});
    return argv;
}

std::unique_ptr<ChildProcess> LinkEmulator::run(Side side, std::vector<std::string> argv, const Environment& env,
                                                ChildProcess::LineHandler onLine) const {
    return std::make_unique<ChildProcess>(inside(side, std::move(argv)), env, std::move(onLine));
}

void LinkEmulator::inNamespace(Side side, const std::function<void()>& work) const {
    const std::string path = "/run/netns/" + namespaceName(side);
    int error = 0;
    // The namespace belongs to the thread that enters it (and a socket keeps the one it was made
    // in): a thread of its own enters it, so this one stays where it is.
    std::thread([&] {
        // errno is per thread, so it is copied into error here and read only after the join.
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            error = errno;
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        // An exception that leaves work here ends the program, since it would escape a
        // std::thread's function.
        work();
    }).join();
    if (error) throw std::system_error(error, std::generic_category(), "entering " + path);
}

OwnedFd LinkEmulator::socket(Side side, int domain, int type) const {
    int result = -1;
    int error = 0;
    inNamespace(side, [&] {
        // errno is saved inside the namespace thread, where the failure happened.
        result = ::socket(domain, type | SOCK_CLOEXEC, 0);
        if (result < 0) error = errno;
    });
    if (result < 0) throw std::system_error(error, std::generic_category(), "socket in " + namespaceName(side));
    return OwnedFd(result);
}

std::unique_ptr<LoopbackForward> LinkEmulator::forwardLoopback(Side side, std::uint16_t port) const {
    OwnedFd listener = socket(side, AF_INET, SOCK_STREAM);
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        throw std::system_error(errno, std::generic_category(), "listening in " + namespaceName(side));
    }
    // The listener stays in the side's namespace; the relay thread connects from the test's
    // namespace.
    return std::make_unique<LoopbackForward>(std::move(listener), port);
}

std::uint64_t LinkEmulator::bytesSent(Side side) const {
    std::uint64_t bytes = 0;
    // /sys/class/net shows the namespace /sys was mounted in: read /proc/net/dev from inside.
    inNamespace(side, [&] {
        // Only the net0 line counts, so with no net0 interface the result stays 0.
        std::ifstream dev("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(dev, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name != "net0") continue;
            std::istringstream fields(line.substr(colon + 1));
            std::uint64_t value = 0;
            // Received: bytes packets errs drop fifo frame compressed multicast; then sent bytes.
            for (int i = 0; i < 9 && fields >> value; ++i) bytes = value;
        }
    });
    return bytes;
}

// PULSE_SERVER is passed on as set; otherwise it is built from XDG_RUNTIME_DIR, e.g.
// "/run/user/1000" gives "unix:/run/user/1000/pulse/native". With neither set, no PULSE_SERVER is
// added.
Environment LinkEmulator::desktopEnvironment() {
    Environment env;
    if (const char* display = std::getenv("DISPLAY")) env.emplace_back("DISPLAY", display);
    if (const char* authority = std::getenv("XAUTHORITY")) env.emplace_back("XAUTHORITY", authority);
    if (const char* pulse = std::getenv("PULSE_SERVER")) {
        env.emplace_back("PULSE_SERVER", pulse);
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        env.emplace_back("PULSE_SERVER", std::string("unix:") + runtime + "/pulse/native");
    }
    return env;
}

void LinkEmulator::removeLinksOfEndedTests() const {
    // A test killed before its destructor ran leaves its link; its name carries its process id.
    std::error_code error;
    // The error_code overload makes a missing directory an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/kovra-netlab", error)) {
        const auto name = entry.path().filename().string();
        unsigned long pid = 0;
        // Names not starting "kt<digits>-", this process's own links, and links whose process
        // still has a /proc entry are all left alone.
        if (std::sscanf(name.c_str(), "kt%lu-", &pid) != 1 || pid == static_cast<unsigned long>(getpid())) continue;
        if (std::filesystem::exists("/proc/" + std::to_string(pid))) continue;
        try {
            netlab({"down", name});
        } catch (const std::exception&) {
            // Left for the next attempt; this link does not depend on it.
        }
    }
}

// The script path goes in front of the arguments. Any outcome other than exit status 0 throws with
// the full transcript; success returns standard output.
std::string LinkEmulator::netlab(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), KOVRA_NETLAB_SCRIPT);
    ChildProcess script(std::move(arguments), {{"KOVRA_NETLAB_BRIDGE", KOVRA_NETLAB_BRIDGE}});
    const auto status = script.wait(scriptTimeout);
    if (status != 0) {
        throw std::runtime_error("scripts/netlab " + std::string(status ? "failed" : "timed out") + ":\n" +
                                 script.transcript());
    }
    return script.output(Stream::out);
}

}  // namespace Kovra::Testing
