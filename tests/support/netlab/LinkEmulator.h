#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kovra::Testing {

// What to change on an emulated link; what is left empty stays as it is. A new link has no
// rate limit, no loss and no delay.
struct LinkSettings {
    std::optional<std::string> rate;  // per direction, as tc writes it ("2mbit"); "off" lifts it
    std::optional<double> lossPercent;  // share of UDP packets dropped per direction
    std::optional<int> delayMs;  // per direction: the round trip grows by twice this
};

// A file descriptor closed on destruction.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Relays every TCP connection made to 127.0.0.1:port inside a namespace to 127.0.0.1:port of
// the test's own namespace, on a thread of its own: programs on either side of a link reach a
// server of the test (the rendezvous server) by the same URL as the test, off the emulated link.
class LoopbackForward {
public:
    LoopbackForward(OwnedFd listener, std::uint16_t port);
    ~LoopbackForward();
    LoopbackForward(const LoopbackForward&) = delete;
    LoopbackForward& operator=(const LoopbackForward&) = delete;

private:
    void run();

    OwnedFd listener_;
    std::uint16_t port_;
    OwnedFd wakeRead_;
    OwnedFd wakeWrite_;
    std::thread thread_;
};

// An emulated link between a "computer" and a "phone" network namespace (made by
// scripts/netlab): a middle namespace limits the rate, drops UDP packets and delays frames, each
// changeable while traffic flows. The destructor removes every namespace, interface, rule and
// process it made; links of test processes that were killed are removed by the next one. Needs
// root.
//
// Programs run on either side with run(); the X display, the sound server and a signalling
// socket reach them through their socket files (desktopEnvironment()), the phone reaches the
// computer at computerAddress over the emulated link.
//
// A relayed link (scripts/netlab up --relayed) has no path between the ends: each reaches only
// the middle namespace, at relayAddress, where a test runs its TURN and rendezvous servers
// (Side::mid). Rate and loss apply as on a direct link; there is no delay.
class LinkEmulator {
public:
    enum class Side { computer, phone, mid };
    enum class Topology { direct, relayed };
    static constexpr const char* computerAddress = "10.77.0.1";
    static constexpr const char* phoneAddress = "10.77.0.2";
    static constexpr const char* relayedComputerAddress = "10.77.1.1";
    static constexpr const char* relayedPhoneAddress = "10.77.2.1";
    static constexpr const char* relayAddress = "10.77.9.1";

    // Empty when links can be made here; otherwise why not, for the test's failure message.
    static std::string unavailableReason();
    // A name no other link of this machine uses.
    static std::string uniqueName();
    // Throws std::runtime_error with scripts/netlab's output when the link cannot be made;
    // whatever was made by then is removed.
    explicit LinkEmulator(const LinkSettings& initial = {}, std::string name = uniqueName(),
                          Topology topology = Topology::direct);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    // Returns once the change is in force. Throws std::runtime_error when it is refused.
    void set(const LinkSettings& change);

    const std::string& name() const { return name_; }
    std::string namespaceName(Side side) const;
    // The delaying bridge's process id (to check that it is gone after teardown).
    pid_t bridgePid() const;

    // argv as a command that runs inside the side's namespace.
    std::vector<std::string> inside(Side side, std::vector<std::string> argv) const;
    // Starts argv inside the side's namespace, env set on top of this process's environment.
    std::unique_ptr<ChildProcess> run(Side side, std::vector<std::string> argv, const Environment& env = {},
                                      ChildProcess::LineHandler onLine = {}) const;
    // A socket made inside the side's namespace: it stays there whichever thread uses it, so a
    // probe can drive both ends of the link from this process.
    OwnedFd socket(Side side, int domain, int type) const;
    // Makes 127.0.0.1:port inside the side's namespace lead to 127.0.0.1:port here. Throws
    // std::system_error when the port cannot be taken there.
    std::unique_ptr<LoopbackForward> forwardLoopback(Side side, std::uint16_t port) const;
    // Bytes the side's end of the link has sent so far (its interface's counter).
    std::uint64_t bytesSent(Side side) const;

    // What a desktop program needs on either side: the X display and the sound server by their
    // socket files (abstract sockets stay in their own namespace, files do not).
    static Environment desktopEnvironment();

private:
    void removeLinksOfEndedTests() const;
    // Runs `work` on a thread inside the side's namespace; throws std::system_error when it
    // cannot be entered.
    void inNamespace(Side side, const std::function<void()>& work) const;
    std::string netlab(std::vector<std::string> arguments) const;

    std::string name_;
    bool up_ = false;
};

}  // namespace Kovra::Testing
