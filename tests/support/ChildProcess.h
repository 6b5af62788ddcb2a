#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Kovra::Testing {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the default GLib main context for a while (lets test-side D-Bus objects answer).
void pump(Duration duration);

enum class Stream { out, err };

// Output of a child is read on a thread of its own as it comes, so a chatty process never
// blocks on a full pipe while the test waits on another one. Waiting also runs the default GLib
// main context, so D-Bus helpers of the test (stand-in watchers, monitors) keep working.
// KOVRA_TEST_ECHO=1 (or KOVRA_E2E_ECHO=1) copies every child's lines to standard error.

// A child process with its standard input, output and error on pipes. Output is split into
// lines. The destructor stops a process still running (SIGTERM, then SIGKILL after 10 s).
class ChildProcess {
public:
    // Sees every line as it is read, on the reader thread, and once more with no line when
    // both streams have closed: to wake a main loop that waits for this process.
    using LineHandler = std::function<void(Stream stream, const std::string* line)>;

    // argv[0] is the program's path; env entries are set on top of this process's environment.
    ChildProcess(std::vector<std::string> argv, const Environment& env = {}, LineHandler onLine = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // To standard input; false when not all of it could be written.
    bool write(std::string_view text);
    void closeInput();
    void signal(int signo);
    // SIGKILL and reap.
    void kill();
    // Waits for the exit: the exit code, or 128 + signal number; nothing on time-out.
    std::optional<int> wait(Duration timeout);
    bool running();
    // The raw wait status (for WIFSIGNALED and the like) once the process has ended.
    std::optional<int> waitStatus();
    // Both output streams have closed (the process has ended, or closed them).
    bool outputClosed() const;

    // Lines read so far; `from` in the waits below is such a count (earlier lines are skipped).
    std::size_t lineCount(Stream stream) const;
    std::vector<std::string> lines(Stream stream) const;
    // The first line at index `from` or later that matches, waiting up to `timeout` for it.
    std::optional<std::string> waitForLine(Stream stream, const std::function<bool(std::string_view)>& match,
                                           Duration timeout, std::size_t from = 0);
    // Same, for a line containing `text`.
    std::optional<std::string> waitForLine(Stream stream, std::string_view text, Duration timeout,
                                           std::size_t from = 0);
    // Everything read so far, exactly as written (line ends included).
    std::string output(Stream stream) const;
    // Both streams, for failure messages.
    std::string transcript() const;

private:
    struct Shared;
    void reap(int options);

    std::string name_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    int rawStatus_ = 0;
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

}  // namespace Kovra::Testing
