// kovra-loadtest: many simulated computers and phones against one or more rendezvous servers
// on this machine, with the figures a server is judged by.
//
//   kovra-loadtest --server ws://127.0.0.1:PORT [--server …] [--server-pid PID]…
//                  [--computers N] [--phones M] [--rate MESSAGES_PER_SECOND] [--seconds S]
//                  [--concurrency C] [--source-addresses K] [--keepalive SECONDS] [--stall SECONDS]
//                  [--p99-goal MS] [--memory-goal KB] [--json]

#include "tools/loadtest/LoadTest.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Printed for --help and after every command-line error.
constexpr const char* usage =
    "usage: kovra-loadtest --server ws://127.0.0.1:PORT [--server URL]... [--server-pid PID]...\n"
    "                      [--computers N] [--phones M] [--rate MESSAGES_PER_SECOND] [--seconds S]\n"
    "                      [--concurrency C] [--source-addresses K] [--keepalive SECONDS] [--stall SECONDS]\n"
    "                      [--p99-goal MS] [--memory-goal KB] [--json]\n"
    "  N computers sign in (100); M of them (10) each get a phone that signs in, pairs and joins:\n"
    "  offer, answer and candidates. Then MESSAGES_PER_SECOND relayed candidates (100) spread over\n"
    "  the joined phones, both ways, for S seconds (10), and every phone says bye.\n"
    "  Several servers share the clients; a phone then uses another server than its computer.\n"
    "  --server-pid (in the order of --server) names a server's process for its CPU and memory;\n"
    "  without it the process listening on the port is looked up.\n"
    "  C sign-ins run at once (8: more overflow a short listen backlog and wait for SYN retries).\n"
    "  K > 1 spreads the connections over as many source addresses in 127.1.0.0/16, for servers\n"
    "  that limit connections per address. Every connection sends the text ping every SECONDS\n"
    "  (25, as the agent; 0: never). A phase without progress for --stall seconds (30) gives up.\n"
    "  --p99-goal and --memory-goal print the relay p99 and each server's memory per connection\n"
    "  beside those goals. --json adds the figures as one JSON line at the end.\n"
    "  Exits 0 when everything went through without an error, 1 otherwise.\n"
    "  --help prints this, --version the version.\n";

// Accepts only text that from_chars consumes entirely. "12x", "" and " 12" fail, and so does
// "+12", because from_chars takes no leading plus sign. For an unsigned type, "-1" fails too.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    Kovra::LoadTest::Options options;
    // Flags that take no value are handled first; every other name consumes the argument after it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--json") {
            options.json = true;
            continue;
        }
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (name == "--version") {
            std::puts("kovra-loadtest " KOVRA_VERSION);
            return 0;
        }
        // A value-taking option at the very end of the command line is an error, exit code 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kovra-loadtest: %s needs a value\n%s", argv[i], usage);
            return 2;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        // Parses a whole number no smaller than minimum; for example "--computers 0" fails, while
        // "--phones 0" is accepted.
        const auto count = [&](std::size_t& target, std::size_t minimum) {
            const auto parsed = parseNumber<std::size_t>(value);
            ok = parsed && *parsed >= minimum;
            if (ok) target = *parsed;
        };
        // Shared by every non-negative decimal option, including the rate and the goals, not only
        // durations; fractions such as 0.5 are accepted.
        const auto seconds = [&](double& target) {
            const auto parsed = parseNumber<double>(value);
            ok = parsed && *parsed >= 0;
            if (ok) target = *parsed;
        };
        if (name == "--server") {
            // Each --server adds another server, kept in command-line order.
            options.servers.emplace_back(value);
        } else if (name == "--server-pid") {
            const auto pid = parseNumber<int>(value);
            ok = pid && *pid > 0;
            // The pids also keep their order, and the usage text matches them to the servers by
            // position.
            if (ok) options.serverPids.push_back(*pid);
        } else if (name == "--computers") {
            count(options.computers, 1);
        } else if (name == "--phones") {
            count(options.phones, 0);
        } else if (name == "--rate") {
            seconds(options.messagesPerSecond);
        } else if (name == "--seconds") {
            seconds(options.seconds);
        } else if (name == "--concurrency") {
            count(options.concurrency, 1);
        } else if (name == "--source-addresses") {
            count(options.sourceAddresses, 1);
            // Caps the count at 254 * 256 * 254 = 16,516,096.
            ok = ok && options.sourceAddresses <= 254 * 256 * 254;
        } else if (name == "--keepalive") {
            seconds(options.keepAliveSeconds);
        } else if (name == "--stall") {
            seconds(options.stallSeconds);
        } else if (name == "--p99-goal") {
            // The goal in milliseconds goes through the same non-negative decimal parser.
            seconds(options.p99GoalMs);
        } else if (name == "--memory-goal") {
            seconds(options.memoryGoalKB);
        } else {
            // i has already moved to the value, so argv[i - 1] is the option's name.
            std::fprintf(stderr, "kovra-loadtest: unknown option %s\n%s", argv[i - 1], usage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kovra-loadtest: bad value for %s: %s\n", argv[i - 1], argv[i]);
            return 2;
        }
    }
    // The checks below need all options read, because the options may come in any order.
    if (options.servers.empty()) {
        std::fprintf(stderr, "kovra-loadtest: at least one --server is needed\n%s", usage);
        return 2;
    }
    // Each phone pairs with a computer of its own, so there can be no more phones than computers.
    if (options.phones > options.computers) {
        std::fprintf(stderr, "kovra-loadtest: every phone needs a computer of its own (--phones <= --computers)\n");
        return 2;
    }
    // Fewer pids than servers is allowed; according to the usage text, the servers without one are
    // found through their port.
    if (options.serverPids.size() > options.servers.size()) {
        std::fprintf(stderr, "kovra-loadtest: more --server-pid than --server\n");
        return 2;
    }
    // run's result becomes the exit status; this function itself returns 2 only for command-line
    // errors.
    return Kovra::LoadTest::run(options);
}
