#include "tests/support/netlab/LinkEmulator.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Kovra::Testing {

namespace {

constexpr auto scriptTimeout = std::chrono::seconds(30);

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

std::string sideName(LinkEmulator::Side side) {
    return side == LinkEmulator::Side::computer ? "computer" : "phone";
}

}  // namespace

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::string LinkEmulator::unavailableReason() {
    if (geteuid() != 0) return "the link emulator needs root (network namespaces, tc, nftables): run the test as root";
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/ethtool", "/usr/sbin/tc", "/usr/sbin/ip"}) {
        if (access(tool, X_OK) != 0) return std::string(tool) + " is missing: run scripts/install-deps";
    }
    if (access(KOVRA_NETLAB_BRIDGE, X_OK) != 0) return std::string("no bridge program at ") + KOVRA_NETLAB_BRIDGE;
    return {};
}

std::string LinkEmulator::uniqueName() {
    static std::atomic<int> counter{0};
    return "kt" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

LinkEmulator::LinkEmulator(const LinkSettings& initial, std::string name) : name_(std::move(name)) {
    removeLinksOfEndedTests();
    auto arguments = settingArguments(initial);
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

void LinkEmulator::set(const LinkSettings& change) {
    auto arguments = settingArguments(change);
    if (arguments.empty()) return;
    arguments.insert(arguments.begin(), {"set", name_});
    netlab(std::move(arguments));
}

std::string LinkEmulator::namespaceName(Side side) const {
    return name_ + "-" + sideName(side);
}

pid_t LinkEmulator::bridgePid() const {
    std::ifstream file("/run/kovra-netlab/" + name_ + "/bridge.pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

std::unique_ptr<ChildProcess> LinkEmulator::run(Side side, std::vector<std::string> argv, const Environment& env,
                                                ChildProcess::LineHandler onLine) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", namespaceName(side)});
    return std::make_unique<ChildProcess>(std::move(argv), env, std::move(onLine));
}

OwnedFd LinkEmulator::socket(Side side, int domain, int type) const {
    const std::string path = "/run/netns/" + namespaceName(side);
    int result = -1;
    int error = 0;
    // The namespace belongs to the thread that enters it; a socket keeps the one it was made in.
    std::thread([&] {
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            error = errno;
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        result = ::socket(domain, type | SOCK_CLOEXEC, 0);
        if (result < 0) error = errno;
    }).join();
    if (result < 0) throw std::system_error(error, std::generic_category(), "socket in " + path);
    return OwnedFd(result);
}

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
    for (const auto& entry : std::filesystem::directory_iterator("/run/kovra-netlab", error)) {
        const auto name = entry.path().filename().string();
        unsigned long pid = 0;
        if (std::sscanf(name.c_str(), "kt%lu-", &pid) != 1 || pid == static_cast<unsigned long>(getpid())) continue;
        if (std::filesystem::exists("/proc/" + std::to_string(pid))) continue;
        try {
            netlab({"down", name});
        } catch (const std::exception&) {
            // Left for the next attempt; this link does not depend on it.
        }
    }
}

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
