// The emulated link measured from both ends with probes of this process: UDP throughput,
// delivery and round trips. Each measurement waits for traffic, never for time to pass.
#include "tests/support/netlab/LinkEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Kovra::Testing {
namespace {

using Clock = std::chrono::steady_clock;
using Side = LinkEmulator::Side;
using Millis = std::chrono::duration<double, std::milli>;

sockaddr_in endpoint(const char* address, uint16_t port = 0) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void bindTo(int fd, const char* address) {
    const auto local = endpoint(address);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
}

// Waits for fd to be readable: false once `timeout` has gone by without data.
bool readable(int fd, Millis timeout) {
    pollfd poller{fd, POLLIN, 0};
    return poll(&poller, 1, std::max(0, static_cast<int>(timeout.count()))) == 1;
}

// A UDP socket on each side, connected to each other.
struct UdpPair {
    OwnedFd computer;
    OwnedFd phone;
};

UdpPair udpPair(const LinkEmulator& link) {
    UdpPair pair{link.socket(Side::computer, AF_INET, SOCK_DGRAM), link.socket(Side::phone, AF_INET, SOCK_DGRAM)};
    bindTo(pair.computer.get(), LinkEmulator::computerAddress);
    bindTo(pair.phone.get(), LinkEmulator::phoneAddress);
    const auto toPhone = endpoint(LinkEmulator::phoneAddress, boundPort(pair.phone.get()));
    const auto toComputer = endpoint(LinkEmulator::computerAddress, boundPort(pair.computer.get()));
    connect(pair.computer.get(), reinterpret_cast<const sockaddr*>(&toPhone), sizeof toPhone);
    connect(pair.phone.get(), reinterpret_cast<const sockaddr*>(&toComputer), sizeof toComputer);
    // A burst must not overflow the receiver: only the link may lose packets.
    const int buffer = 4 << 20;
    setsockopt(pair.phone.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    return pair;
}

struct RoundTrip {
    Millis there;  // computer to phone
    Millis back;   // phone to computer
};

// One datagram there and back; both ends are in this process, so each way is timed on one clock.
RoundTrip roundTrip(const UdpPair& pair) {
    char byte = 'p';
    const auto sent = Clock::now();
    if (send(pair.computer.get(), &byte, 1, 0) != 1 || !readable(pair.phone.get(), Millis(2000)))
        throw std::runtime_error("no datagram reached the phone");
    recv(pair.phone.get(), &byte, 1, 0);
    const auto arrived = Clock::now();
    if (send(pair.phone.get(), &byte, 1, 0) != 1 || !readable(pair.computer.get(), Millis(2000)))
        throw std::runtime_error("no datagram came back to the computer");
    recv(pair.computer.get(), &byte, 1, 0);
    return {arrived - sent, Clock::now() - arrived};
}

Millis median(std::vector<Millis> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Share of `count` datagrams from the computer that reach the phone. Sent in batches small
// enough for every queue on the way; a batch has arrived once the phone hears nothing more.
double deliveredShare(const UdpPair& pair, int count) {
    constexpr int batch = 100;
    std::array<char, 200> payload{};
    int received = 0;
    for (int sent = 0; sent < count; sent += batch) {
        for (int i = 0; i < batch; ++i) send(pair.computer.get(), payload.data(), payload.size(), 0);
        while (readable(pair.phone.get(), Millis(30))) {
            while (recv(pair.phone.get(), payload.data(), payload.size(), MSG_DONTWAIT) > 0) ++received;
        }
    }
    return static_cast<double>(received) / count;
}

// Datagrams from the computer to the phone, offered faster than any emulated rate, until
// destroyed: what reaches the phone is what the link lets through.
class UdpFlood {
public:
    explicit UdpFlood(const LinkEmulator& link) : pair_(udpPair(link)) {
        roundTrip(pair_);  // neighbours resolved before the flood
        writer_ = std::thread([this] {
            std::vector<char> datagram(1400, 'x');
            while (!stop_) send(pair_.computer.get(), datagram.data(), datagram.size(), 0);
        });
    }
    ~UdpFlood() {
        stop_ = true;
        writer_.join();
    }

    // Reads for `settle` (the queues adapt to a change), then returns the rate received over
    // `window`, in Mbit/s.
    double receivedMbit(Millis settle, Millis window) {
        std::vector<char> buffer(2048);
        auto readFor = [&](Millis span) {
            std::size_t bytes = 0;
            const auto end = Clock::now() + span;
            for (auto now = Clock::now(); now < end; now = Clock::now()) {
                if (!readable(pair_.phone.get(), end - now)) continue;
                ssize_t n = 0;
                while ((n = recv(pair_.phone.get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
                    bytes += static_cast<std::size_t>(n);
            }
            return bytes;
        };
        readFor(settle);
        const auto start = Clock::now();
        const auto bytes = readFor(window);
        return static_cast<double>(bytes) * 8 / 1000 / Millis(Clock::now() - start).count();
    }

private:
    UdpPair pair_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

std::string outputOf(std::vector<std::string> argv) {
    ChildProcess child(std::move(argv));
    child.wait(std::chrono::seconds(10));
    return child.output(Stream::out);
}

bool namespaceListed(const std::string& name) {
    return outputOf({"/usr/sbin/ip", "netns", "list"}).find(name + "-") != std::string::npos;
}

class LinkEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = LinkEmulator::unavailableReason();
        ASSERT_TRUE(reason.empty()) << reason;
    }
};

TEST_F(LinkEmulatorTest, RateLimitHoldsAndFollowsAChangeDuringAFlow) {
    LinkEmulator link({.rate = "8mbit"});
    UdpFlood flood(link);
    // 1400 of the 1442 bytes tbf counts per frame are payload.
    struct Step {
        const char* rate;
        double mbit;
    };
    for (const Step step : {Step{"8mbit", 8}, Step{"2mbit", 2}, Step{"5mbit", 5}}) {
        link.set({.rate = step.rate});
        const double measured = flood.receivedMbit(Millis(300), Millis(1000));
        EXPECT_GT(measured, 0.9 * step.mbit) << "at " << step.rate;
        EXPECT_LT(measured, 1.05 * step.mbit) << "at " << step.rate;
    }
}

TEST_F(LinkEmulatorTest, LossShareFollowsTheSettingDuringARun) {
    LinkEmulator link;
    const auto pair = udpPair(link);
    roundTrip(pair);  // neighbours resolved before counting
    for (const double percent : {0.0, 10.0, 30.0, 2.0}) {
        link.set({.lossPercent = percent});
        const double lost = 1 - deliveredShare(pair, 2000);
        // 2000 samples: four standard deviations of a 30 % share are 4 points.
        EXPECT_NEAR(lost, percent / 100, percent == 0 ? 0.002 : 0.04) << "set to " << percent << " %";
    }
}

TEST_F(LinkEmulatorTest, DelayHoldsEachDirectionAndFollowsAChangeDuringARun) {
    LinkEmulator link;
    const auto pair = udpPair(link);
    roundTrip(pair);
    auto measure = [&] {
        std::vector<Millis> there;
        std::vector<Millis> back;
        for (int i = 0; i < 9; ++i) {
            const auto trip = roundTrip(pair);
            there.push_back(trip.there);
            back.push_back(trip.back);
        }
        return RoundTrip{median(there), median(back)};
    };
    const auto base = measure();
    for (const int delay : {40, 10, 25}) {
        link.set({.delayMs = delay});
        const auto trip = measure();
        for (const Millis way : {trip.there, trip.back}) {
            EXPECT_GE(way.count(), delay - 0.5) << "delay " << delay << " ms";
            EXPECT_LE(way.count(), delay + 6) << "delay " << delay << " ms";
        }
        const auto grown = (trip.there + trip.back) - (base.there + base.back);
        EXPECT_NEAR(grown.count(), 2 * delay, 8) << "the round trip grows by twice the delay of " << delay << " ms";
    }
}

TEST_F(LinkEmulatorTest, NothingIsLeftAfterTeardown) {
    std::string name;
    pid_t bridge = -1;
    {
        LinkEmulator link({.rate = "2mbit", .lossPercent = 1, .delayMs = 30});
        name = link.name();
        bridge = link.bridgePid();
        ASSERT_TRUE(namespaceListed(name));
        ASSERT_GT(bridge, 0);
        ASSERT_EQ(kill(bridge, 0), 0);
    }
    EXPECT_FALSE(namespaceListed(name));
    EXPECT_FALSE(std::filesystem::exists("/run/kovra-netlab/" + name));
    // Gone, or a zombie its adopter has not reaped yet.
    std::ifstream stat("/proc/" + std::to_string(bridge) + "/stat");
    std::string pid, command, state;
    if (stat >> pid >> command >> state) {
        EXPECT_EQ(state, "Z") << "the bridge still runs";
    }
    const auto links = outputOf({"/usr/sbin/ip", "-o", "link"});
    EXPECT_EQ(links.find("to-computer"), std::string::npos) << links;
    EXPECT_EQ(links.find("to-phone"), std::string::npos) << links;
    const auto tables = outputOf({"/usr/sbin/nft", "list", "tables"});
    EXPECT_EQ(tables.find("netlab"), std::string::npos) << tables;
}

TEST_F(LinkEmulatorTest, TheLinkOfAKilledTestIsRemovedByTheNext) {
    // No process can have this id (beyond pid_max), as after a killed test.
    const std::string stale = "kt99999999-0";
    ChildProcess up({KOVRA_NETLAB_SCRIPT, "up", stale}, {{"KOVRA_NETLAB_BRIDGE", KOVRA_NETLAB_BRIDGE}});
    ASSERT_EQ(up.wait(std::chrono::seconds(20)), 0) << up.transcript();
    ASSERT_TRUE(namespaceListed(stale));
    LinkEmulator link;
    EXPECT_FALSE(namespaceListed(stale));
    EXPECT_TRUE(namespaceListed(link.name()));
}

TEST_F(LinkEmulatorTest, RefusedSettingsLeaveNothingBehind) {
    const LinkSettings refused[] = {{.rate = "fast"}, {.lossPercent = 150}, {.delayMs = -5}};
    for (const auto& settings : refused) {
        const auto name = LinkEmulator::uniqueName();
        EXPECT_THROW(LinkEmulator(settings, name), std::runtime_error);
        EXPECT_FALSE(namespaceListed(name));
        EXPECT_FALSE(std::filesystem::exists("/run/kovra-netlab/" + name));
    }
    // A refused change leaves a running link as it was.
    LinkEmulator link({.delayMs = 5});
    EXPECT_THROW(link.set({.rate = "fast"}), std::runtime_error);
    const auto pair = udpPair(link);
    EXPECT_GE(roundTrip(pair).there.count(), 4.5);
}

TEST_F(LinkEmulatorTest, AnInterruptedUpLeavesNothingBehind) {
    const auto name = LinkEmulator::uniqueName();
    for (const int signo : {SIGINT, SIGTERM}) {
        ChildProcess up({KOVRA_NETLAB_SCRIPT, "up", name, "--delay", "20"},
                        {{"KOVRA_NETLAB_BRIDGE", KOVRA_NETLAB_BRIDGE}});
        ASSERT_TRUE(up.waitForLine(Stream::out, "made namespace " + name + "-mid", std::chrono::seconds(20)))
            << up.transcript();
        up.signal(signo);
        EXPECT_NE(up.wait(std::chrono::seconds(20)), 0) << up.transcript();
        EXPECT_FALSE(namespaceListed(name)) << "after signal " << signo;
        EXPECT_FALSE(std::filesystem::exists("/run/kovra-netlab/" + name)) << "after signal " << signo;
    }
}

TEST_F(LinkEmulatorTest, CommandsRunOnEachSideWithTheDesktopReachable) {
    LinkEmulator link;
    struct Case {
        Side side;
        std::vector<std::string> argv;
        const char* expected;
    };
    const Case cases[] = {
        {Side::computer, {"ip", "-o", "-4", "addr", "show", "dev", "net0"}, LinkEmulator::computerAddress},
        {Side::phone, {"ip", "-o", "-4", "addr", "show", "dev", "net0"}, LinkEmulator::phoneAddress},
        {Side::computer, {"xdpyinfo"}, "name of display"},
        {Side::computer, {"pactl", "info"}, "Server Name"},
    };
    for (const auto& testCase : cases) {
        auto child = link.run(testCase.side, testCase.argv, LinkEmulator::desktopEnvironment());
        EXPECT_EQ(child->wait(std::chrono::seconds(10)), 0) << testCase.argv[0] << ": " << child->transcript();
        EXPECT_NE(child->output(Stream::out).find(testCase.expected), std::string::npos)
            << testCase.argv[0] << ": " << child->transcript();
    }
}

// The sending socket's errno when a datagram to `address` cannot leave (0 when it left).
int sendError(const OwnedFd& socket, const char* address) {
    const auto to = endpoint(address, 9);
    char byte = 'x';
    return sendto(socket.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
}

TEST_F(LinkEmulatorTest, ARelayedLinkJoinsTheEndsOnlyThroughTheMiddle) {
    std::optional<ChildProcess> leftover;
    std::string name;
    {
        LinkEmulator link({}, LinkEmulator::uniqueName(), LinkEmulator::Topology::relayed);
        name = link.name();
        const auto computer = link.socket(Side::computer, AF_INET, SOCK_DGRAM);
        const auto phone = link.socket(Side::phone, AF_INET, SOCK_DGRAM);
        EXPECT_EQ(sendError(computer, LinkEmulator::relayedPhoneAddress), ENETUNREACH);
        EXPECT_EQ(sendError(phone, LinkEmulator::relayedComputerAddress), ENETUNREACH);

        // Both ends reach the middle's one address, and hear its answers.
        const auto middle = link.socket(Side::mid, AF_INET, SOCK_DGRAM);
        bindTo(middle.get(), LinkEmulator::relayAddress);
        const auto toMiddle = endpoint(LinkEmulator::relayAddress, boundPort(middle.get()));
        for (const OwnedFd* end : {&computer, &phone}) {
            char byte = 'r';
            ASSERT_EQ(sendto(end->get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&toMiddle), sizeof toMiddle), 1);
            ASSERT_TRUE(readable(middle.get(), Millis(2000)));
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ASSERT_EQ(recvfrom(middle.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            EXPECT_STREQ(text, end == &computer ? LinkEmulator::relayedComputerAddress : LinkEmulator::relayedPhoneAddress);
            ASSERT_EQ(sendto(middle.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&from), length), 1);
            EXPECT_TRUE(readable(end->get(), Millis(2000)));
        }

        // Rate and loss apply as on a direct link; there is no bridge to delay frames.
        EXPECT_NO_THROW(link.set({.rate = "4mbit", .lossPercent = 1}));
        EXPECT_THROW(link.set({.delayMs = 5}), std::runtime_error);

        // A server the test leaves running in the middle goes with the link.
        leftover.emplace(link.inside(Side::mid, {"/bin/sh", "-c", "echo inside; exec cat"}));
        ASSERT_TRUE(leftover->waitForLine(Stream::out, "inside", std::chrono::seconds(10))) << leftover->transcript();
    }
    EXPECT_TRUE(leftover->wait(std::chrono::seconds(5))) << "a process in the middle outlived the link";
    EXPECT_FALSE(namespaceListed(name));
    EXPECT_FALSE(std::filesystem::exists("/run/kovra-netlab/" + name));
}

}  // namespace
}  // namespace Kovra::Testing
