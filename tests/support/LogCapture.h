#pragma once

#include "RemoteAgentCore/Log.h"

#include <string>
#include <vector>

namespace Kovra::Testing {

// A formatted log line's message: without the time stamp before the first space and without the
// line end.
inline std::string logMessageOf(const std::string& line) {
    const auto space = line.find(' ');
    std::string message = space == std::string::npos ? line : line.substr(space + 1);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// Collects log messages (without the time stamp and the line end) while it lives. For messages
// logged on the test's own thread; CaptureTestSupport's LogLines waits for other threads.
class LogCapture {
public:
    LogCapture() {
        previous_ = setLogSink([this](const std::string& line) { lines.push_back(logMessageOf(line)); });
    }
    ~LogCapture() { setLogSink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines;

private:
    LogSink previous_;
};

}  // namespace Kovra::Testing
