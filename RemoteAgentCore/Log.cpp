/*
 * Formats each log message as a UTC timestamp, a space, the escaped message and a line feed. log
 * then hands the finished line either to the installed sink or to stderr. Both the sink and the
 * stderr write happen under one shared mutex, which setLogSink also takes while it swaps the sink.
 */
#include "RemoteAgentCore/Log.h"

#include "RemoteAgentCore/Mutex.h"

#include <cstdio>
#include <ctime>

namespace Kovra {

namespace {
// Lines from any thread go out whole: the sink (or stderr) is used under the lock.
struct Output {
    Mutex mutex;
    LogSink sink GUARDED_BY(mutex);
};
Output& output() {
    // The function-local static is created once, on first use, with thread-safe initialisation.
    // Logging works even before any sink has been set.
    static Output instance;
    return instance;
}
}  // namespace

std::string iso8601(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string escapeLogMessage(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash, CR, LF and tab get their short escapes before the generic rule. A line feed
        // therefore shows as "\n" rather than "\x0a".
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other C0 bytes and DEL become \x plus two lowercase hex digits. For example, ESC
                // (0x1b) becomes "\x1b". Bytes 0x80 and up pass through unchanged, so UTF-8 is
                // kept.
                if (byte < 0x20 || byte == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\x";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string formatLogLine(std::chrono::system_clock::time_point time, std::string_view message) {
    std::string line = iso8601(time);
    line += ' ';
    line += escapeLogMessage(message);
    line += '\n';
    return line;
}

void log(std::string_view message) {
    const std::string line = formatLogLine(std::chrono::system_clock::now(), message);
    auto& out = output();
    MutexLock lock(out.mutex);
    // The sink runs with the mutex held, so a sink must not call log or setLogSink.
    if (out.sink) {
        out.sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

LogSink setLogSink(LogSink newSink) {
    auto& out = output();
    MutexLock lock(out.mutex);
    // The old sink is moved out before the new one is stored. A caller can restore it later by
    // passing the returned value back.
    LogSink previous = std::move(out.sink);
    out.sink = std::move(newSink);
    return previous;
}

}  // namespace Kovra
