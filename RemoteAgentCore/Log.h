#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace Kovra {

// Writes one line to standard error: "<UTC time> <message>\n". Control characters in the
// message are escaped so that outside text can never start a line of its own.
void log(std::string_view message);

// "2025-01-31T08:15:00Z": whole seconds, UTC.
std::string iso8601(std::chrono::system_clock::time_point time);

// Backslash, CR, LF, tab and other C0/DEL control characters become visible escapes
// ("\\", "\r", "\n", "\t", "\x1b"); everything else, UTF-8 included, is kept.
std::string escapeLogMessage(std::string_view message);

// The full line (with its line feed) for a message at a given time.
std::string formatLogLine(std::chrono::system_clock::time_point time, std::string_view message);

// Tests capture log lines: while a sink is set, formatted lines go to it instead of stderr.
// The previous sink is returned so that it can be restored.
using LogSink = std::function<void(const std::string& line)>;
LogSink setLogSink(LogSink sink);

}  // namespace Kovra
