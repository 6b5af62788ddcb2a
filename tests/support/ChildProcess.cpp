/*
 * Starts a helper child with posix_spawnp, its standard input, output and error on pipes, and
 * splits the child's output into lines on a reader thread. That thread and the caller share a
 * mutex-guarded Shared block of lines, raw text and a done flag, signalled through a condition
 * variable. The waiting methods reap the child with waitpid and keep turning the default GLib main
 * context, so events posted by the test still run. On destruction the child is terminated, input
 * is closed and the reader is joined, in that order.
 */
#include "tests/support/ChildProcess.h"

#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>

extern char** environ;

namespace Kovra::Testing {

// Drains every pending event on the default main context, sleeps up to 10 ms, and repeats until
// the duration has passed; it runs at least once even for a zero duration.
void pump(Duration duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::min<Duration>(10ms, duration));
    } while (std::chrono::steady_clock::now() < end);
}

struct ChildProcess::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Index 0 holds stdout and index 1 stderr, matching the Stream values cast to an index.
    std::array<std::vector<std::string>, 2> lines;
    // Raw bytes as read, including any unterminated last line.
    std::array<std::string, 2> text;
    bool done = false;
    std::string name;
    bool echo = std::getenv("KOVRA_TEST_ECHO") != nullptr || std::getenv("KOVRA_E2E_ECHO") != nullptr;
};

ChildProcess::ChildProcess(std::vector<std::string> argv, const Environment& env, LineHandler onLine)
    : shared_(std::make_shared<Shared>()) {
    name_ = std::filesystem::path(argv.at(0)).filename().string();
    shared_->name = name_;

    // The parent's environment goes into a map that env then overrides; entries without an equals
    // sign are dropped, and the map sorts the result by name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [key, value] : env) variables[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : variables) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers point into envText and argv, which stay alive until the spawn call.
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child, while dup2 onto 0, 1 and 2 gives the
    // child descriptors that survive exec. On failure no child and no reader thread exist.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::cerr << "child process: pipe failed\n";
        return;
    }
    // The test ignores SIGPIPE (writing to a child that died); the child gets the default back.
    static const bool ignoringPipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringPipes;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The child gets SIGPIPE's default action back, undoing the parent's ignore.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // posix_spawnp searches PATH when argv[0] has no slash, and it returns an error number instead
    // of setting errno, which is why strerror takes spawned.
    const int spawned = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        std::cerr << "child process: cannot start " << argv[0] << ": " << std::strerror(spawned) << "\n";
        pid_ = -1;
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    // The write end of the child's stdin; -1 once closed.
    input_ = in[1];

    // The reader owns both read ends and holds shared_ by shared_ptr, so a detached reader keeps
    // the block alive.
    reader_ = std::thread([shared = shared_, outFd = out[0], errFd = err[0], onLine = std::move(onLine)] {
        std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
        std::array<std::string, 2> partial;
        int open = 2;
        char buffer[8192];
        const auto add = [&](std::size_t stream, std::string line) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (shared->echo) std::cerr << "[" << shared->name << (stream ? " err] " : " out] ") << line << "\n";
            // onLine runs before the line is stored and without the lock held, so a handler that
            // reads lines() at once does not yet see that line.
            if (onLine) onLine(static_cast<Stream>(stream), &line);
            std::lock_guard lock(shared->mutex);
            shared->lines[stream].push_back(std::move(line));
            shared->changed.notify_all();
        };
        while (open > 0) {
            // Blocks with no timeout; an interrupted poll retries, and any other error ends
            // reading.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // POLLHUP and POLLERR also lead to a read, so end of file is seen even without
                // POLLIN.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR) continue;
                // At end of file or on error an unterminated last line is still delivered, and the
                // descriptor is closed and set to -1 so poll skips it.
                if (count <= 0) {
                    if (!partial[i].empty()) add(i, std::exchange(partial[i], {}));
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                {
                    std::lock_guard lock(shared->mutex);
                    shared->text[i].append(buffer, static_cast<std::size_t>(count));
                }
                partial[i].append(buffer, static_cast<std::size_t>(count));
                std::size_t end;
                // Splits on newlines: "a\nb" delivers "a" and keeps "b" until more data or end of
                // file.
                while ((end = partial[i].find('\n')) != std::string::npos) {
                    add(i, partial[i].substr(0, end));
                    partial[i].erase(0, end + 1);
                }
            }
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->changed.notify_all();
        }
        // A final call with a null line tells the handler that both streams are done.
        if (onLine) onLine(Stream::out, nullptr);
    });
}

// SIGTERM first, then up to 10 s for the child to exit before SIGKILL.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        signal(SIGTERM);
        if (!wait(10s)) kill();
    }
    closeInput();
    // Children of the child may hold the pipes open; do not wait for them for ever.
    if (reader_.joinable()) {
        std::unique_lock lock(shared_->mutex);
        const bool done = shared_->changed.wait_for(lock, 5s, [&] { return shared_->done; });
        lock.unlock();
        if (done) reader_.join();
        else reader_.detach();
    }
}

// Loops over partial writes and retries on EINTR; it returns false on a write error, on a closed
// pipe (SIGPIPE is ignored), or when input is already closed and text is left.
bool ChildProcess::write(std::string_view text) {
    while (input_ >= 0 && !text.empty()) {
        const ssize_t written = ::write(input_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return text.empty();
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ChildProcess::signal(int signo) {
    if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

void ChildProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    reap(0);
}

// Stores the exit code, or 128 plus the signal number, so a SIGKILL gives 137; once status_ is set
// the child is never waited on again.
void ChildProcess::reap(int options) {
    if (pid_ <= 0 || status_) return;
    int raw = 0;
    const pid_t result = ::waitpid(pid_, &raw, options);
    if (result != pid_) return;
    rawStatus_ = raw;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Polls waitpid without blocking and pumps the main loop for 20 ms between tries; with no child it
// returns nullopt at once.
std::optional<int> ChildProcess::wait(Duration timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        reap(WNOHANG);
        if (status_ || pid_ <= 0) return status_;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        pump(20ms);
    }
}

// Unlike wait, gives the raw waitpid status, from which the caller can tell a signal from an exit.
std::optional<int> ChildProcess::waitStatus() {
    reap(WNOHANG);
    if (!status_) return std::nullopt;
    return rawStatus_;
}

bool ChildProcess::outputClosed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
}

bool ChildProcess::running() {
    reap(WNOHANG);
    return pid_ > 0 && !status_;
}

std::size_t ChildProcess::lineCount(Stream stream) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines[static_cast<std::size_t>(stream)].size();
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines[static_cast<std::size_t>(stream)];
}

// Scans only lines from index from onward, each at most once, waiting up to 20 ms for new ones and
// running pending main-loop events between rounds; it gives up once output has ended with nothing
// new, or at the timeout.
std::optional<std::string> ChildProcess::waitForLine(Stream stream, const std::function<bool(std::string_view)>& match,
                                                Duration timeout, std::size_t from) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        std::vector<std::string> fresh;
        bool done;
        {
            std::unique_lock lock(shared_->mutex);
            const auto& all = shared_->lines[static_cast<std::size_t>(stream)];
            if (next >= all.size() && !shared_->done) {
                shared_->changed.wait_for(lock, 20ms);
            }
            for (; next < all.size(); ++next) fresh.push_back(all[next]);
            done = shared_->done;
        }
        for (const auto& line : fresh) {
            if (match(line)) return line;
        }
        if (done && fresh.empty()) return std::nullopt;  // all output read
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

// Matches any line that contains the text anywhere.
std::optional<std::string> ChildProcess::waitForLine(Stream stream, std::string_view text, Duration timeout,
                                                std::size_t from) {
    const std::string needle(text);
    return waitForLine(stream, [&](std::string_view line) { return line.find(needle) != std::string_view::npos; },
                       timeout, from);
}

std::string ChildProcess::output(Stream stream) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->text[static_cast<std::size_t>(stream)];
}

std::string ChildProcess::transcript() const {
    std::lock_guard lock(shared_->mutex);
    std::string text = "--- " + name_ + " stdout\n";
    for (const auto& line : shared_->lines[0]) text += line + "\n";
    text += "--- " + name_ + " stderr\n";
    for (const auto& line : shared_->lines[1]) text += line + "\n";
    return text;
}

}  // namespace Kovra::Testing
