/*
 * Builds the rendezvous command line behind any launcher words, then blocks for up to 15 s until
 * the server announces its address, deriving url and listen from that line. A missing announcement
 * is recorded as a non-fatal test failure together with the transcript.
 */
#include "tests/support/RendezvousProcess.h"

#include <gtest/gtest.h>

namespace Kovra::Testing {

const char* rendezvousBinary() {
    return KOVRA_RENDEZVOUS_BINARY;
}

namespace {
std::vector<std::string> arguments(const std::string& listen, const std::vector<std::string>& extra,
                                   const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = launcher;
    // The order is the launcher words, then the binary, --listen and its address, then extra.
    argv.insert(argv.end(), {rendezvousBinary(), "--listen", listen});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}
}  // namespace

RendezvousProcess::RendezvousProcess(const std::string& where, const std::vector<std::string>& extra,
                                     const std::vector<std::string>& launcher)
    : process(arguments(where, extra, launcher)) {
    const std::string prefix = "listening on ";
    if (auto line = process.waitForLine(
            Stream::out, [&](std::string_view text) { return text.starts_with(prefix); }, 15s)) {
        url = line->substr(prefix.size());
        const auto scheme = url.find("://");
        listen = scheme == std::string::npos ? url : url.substr(scheme + 3);
        if (const auto slash = listen.find('/'); slash != std::string::npos) listen.resize(slash);
    }
    // EXPECT rather than ASSERT, so the constructor still completes; url and listen then stay
    // empty.
    EXPECT_FALSE(url.empty()) << "the server did not announce its address\n" << process.transcript();
}

}  // namespace Kovra::Testing
