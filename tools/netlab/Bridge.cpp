// kovra-netlab-bridge: copies Ethernet frames between two interfaces, holding each frame a set
// time per direction, so that a link between two network namespaces gets a delay. Runs inside
// a namespace whose two interfaces have no addresses.
//
//   kovra-netlab-bridge SETTINGS IF_A IF_B
//
// SETTINGS holds three numbers: a sequence number the caller picks, then the delay in
// milliseconds from A to B and from B to A. SIGHUP reads it again; every applied setting is
// printed as "applied <sequence> A>B <ms> B>A <ms>" so that a caller can wait for it. SIGTERM
// or SIGINT ends the bridge.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::chrono::milliseconds delay{0};
    std::deque<Frame> held;
};

int openInterface(const char* name) {
    const unsigned index = if_nametoindex(name);
    if (index == 0) {
        std::fprintf(stderr, "kovra-netlab-bridge: no interface %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        std::fprintf(stderr, "kovra-netlab-bridge: packet socket: %s\n", std::strerror(errno));
        return -1;
    }
    // Our own sends would otherwise come back as received frames and loop forever.
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // A burst at full veth speed must wait in the socket, not be dropped before it is held.
    const int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "kovra-netlab-bridge: bind to %s: %s\n", name, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

struct Settings {
    long sequence = 0;
    long aToB = 0;
    long bToA = 0;
};

std::optional<Settings> readSettings(const char* path) {
    std::ifstream file(path);
    Settings settings;
    if (!(file >> settings.sequence >> settings.aToB >> settings.bToA) || settings.aToB < 0 || settings.bToA < 0 ||
        settings.aToB > 60000 || settings.bToA > 60000) {
        std::fprintf(stderr, "kovra-netlab-bridge: %s must hold a sequence number and two delays in ms (0..60000)\n",
                     path);
        return std::nullopt;
    }
    return settings;
}

void receive(Direction& direction) {
    unsigned char buffer[65536];
    // A bounded batch: under a flood, held frames must still be released on time.
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(direction.from, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;  // EAGAIN: drained
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        // Frames are released in order: a shorter new delay does not overtake frames held longer.
        auto due = Clock::now() + direction.delay;
        if (!direction.held.empty()) due = std::max(due, direction.held.back().due);
        direction.held.push_back({due, std::vector<unsigned char>(buffer, buffer + n)});
    }
}

void release(Direction& direction, Clock::time_point now) {
    while (!direction.held.empty() && direction.held.front().due <= now) {
        const auto& bytes = direction.held.front().bytes;
        // A full queue on the far side drops the frame, as a wire would.
        (void)send(direction.to, bytes.data(), bytes.size(), MSG_DONTWAIT);
        direction.held.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kovra-netlab-bridge SETTINGS IF_A IF_B\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    const int a = openInterface(argv[2]);
    const int b = openInterface(argv[3]);
    if (signalFd < 0 || a < 0 || b < 0) return 1;
    Direction aToB{a, b};
    Direction bToA{b, a};

    auto apply = [&] {
        const auto settings = readSettings(argv[1]);
        if (!settings) return false;
        aToB.delay = std::chrono::milliseconds(settings->aToB);
        bToA.delay = std::chrono::milliseconds(settings->bToA);
        std::printf("applied %ld A>B %ld B>A %ld\n", settings->sequence, settings->aToB, settings->bToA);
        std::fflush(stdout);
        return true;
    };
    if (!apply()) return 1;

    for (;;) {
        const auto now = Clock::now();
        release(aToB, now);
        release(bToA, now);
        int timeout = -1;
        for (const Direction* direction : {&aToB, &bToA}) {
            if (direction->held.empty()) continue;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(direction->held.front().due - now).count();
            timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
        }
        pollfd fds[] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "kovra-netlab-bridge: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) receive(aToB);
        if (fds[1].revents & POLLIN) receive(bToA);
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGHUP) {
                    apply();  // a bad file keeps the delays in force and says so
                } else {
                    return 0;
                }
            }
        }
    }
}
