#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Kovra::LoadTest {

struct Options {
    std::vector<std::string> servers;  // ws://HOST:PORT, loopback only
    std::vector<pid_t> serverPids;     // in the order of `servers`; found by port when missing
    std::size_t computers = 100;
    std::size_t phones = 10;             // each paired with and joined to its own computer
    double messagesPerSecond = 100;      // steady phase, over all joined phones, both directions
    double seconds = 10;                 // steady phase
    std::size_t concurrency = 8;         // sign-ins under way at once
    std::size_t sourceAddresses = 1;     // > 1: connections spread over 127.1.x.y
    double keepAliveSeconds = 25;        // the text "ping" per connection, as the agent sends it; 0: none
    double stallSeconds = 30;            // a phase without progress for this long gives up
    bool json = false;                   // also print the figures as one JSON line at the end
    double p99GoalMs = 0;                // > 0: print the relay p99 beside this goal
    double memoryGoalKB = 0;             // > 0: print each server's memory per connection beside this goal
};

// Runs every phase and prints the figures; 0 when every phase completed without an error, 1
// otherwise.
int run(const Options& options);

}  // namespace Kovra::LoadTest
