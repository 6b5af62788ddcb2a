/*
 * Launches the rendezvous binary as a child process whose standard output is piped back, then
 * blocks until the child prints its first line. That line gives the public url field. An empty url
 * means the launch failed, no line came, or the line lacked the expected prefix. Copying is
 * deleted so that exactly one destructor signals and reaps the child.
 */
#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace Kovra::Testing {

// The server binary, started with --listen (127.0.0.1:0 picks a port); the URL is read from its
// first line. Stopped with SIGTERM when the object goes.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1:0") {
        // The argv pointers borrow from listen and extra. Both outlive g_subprocess_newv, which
        // copies the argument list.
        std::vector<const char*> argv = {KOVRA_RENDEZVOUS_BINARY, "--listen", listen.c_str()};
        for (const auto& argument : extra) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        if (!process_) {
            ADD_FAILURE() << "cannot start the server: " << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        char* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
        g_object_unref(lines);
        const std::string prefix = "listening on ";
        if (line && std::string_view(line).starts_with(prefix)) url = std::string(line + prefix.size());
        g_free(line);
        EXPECT_FALSE(url.empty()) << "the server did not announce its address";
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ~ServerProcess() {
        // A failed launch leaves process_ null, so there is nothing to signal. Waiting after
        // SIGTERM keeps a terminated child from being left unreaped.
        if (!process_) return;
        g_subprocess_send_signal(process_, SIGTERM);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }

    std::string url;

private:
    GSubprocess* process_ = nullptr;
};

}  // namespace Kovra::Testing
