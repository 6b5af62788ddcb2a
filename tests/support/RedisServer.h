#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace Kovra::Testing {

// Debian's redis-server on 127.0.0.1, nothing saved to disk unless asked, its files in the
// test's folder. Can be stopped and started again on the same port. Stopped when the object goes.
class RedisServer {
public:
    static constexpr const char* binary = "/usr/bin/redis-server";

    // Port 0 picks a free one. `persist`: an append-only file in `folder`, so that the data
    // survives a restart.
    explicit RedisServer(const std::filesystem::path& folder, std::uint16_t port = 0, bool persist = false);

    // Started and ready for connections (false: it did not get there within a few seconds).
    bool start();
    void stop();
    bool running() const { return process_ && process_->running(); }

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
    std::string transcript() const { return process_ ? process_->transcript() : std::string(); }

    const std::filesystem::path folder;
    const std::uint16_t port;

private:
    bool persist_;
    std::unique_ptr<ChildProcess> process_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

}  // namespace Kovra::Testing
