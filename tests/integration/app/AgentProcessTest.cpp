#include "platform/linux/GlibMainQueue.h"
#include "rendezvous/ServerProcess.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Kovra::Testing {
namespace {

using namespace std::chrono_literals;

// A kovra-agent process with the terminal interface: its output lines are collected as they
// come (on the default main context), lines can be typed into it.
class AgentProcess {
public:
    AgentProcess(GSubprocessLauncher* launcher, const std::string& signalBase) {
        const char* argv[] = {KOVRA_AGENT_BINARY, "--ui", "terminal", "--signal-base", signalBase.c_str(), nullptr};
        GError* error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv, &error);
        if (!process_) {
            ADD_FAILURE() << "cannot start kovra-agent: " << error->message;
            g_error_free(error);
            return;
        }
        lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        readNext();
        g_subprocess_wait_async(process_, nullptr, &AgentProcess::waited, new std::shared_ptr<Link>(link_));
    }
    ~AgentProcess() {
        // Callbacks still queued must not reach this object.
        link_->self = nullptr;
        if (!process_) return;
        if (!exited_) {
            g_subprocess_send_signal(process_, SIGTERM);
            g_subprocess_wait(process_, nullptr, nullptr);
        }
        g_object_unref(lines_);
        g_object_unref(process_);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    void type(const std::string& text) {
        GOutputStream* input = g_subprocess_get_stdin_pipe(process_);
        ASSERT_TRUE(g_output_stream_write_all(input, text.data(), text.size(), nullptr, nullptr, nullptr));
        g_output_stream_flush(input, nullptr, nullptr);
    }

    bool exited() const { return exited_; }
    int exitStatus() const {
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }
    const std::vector<std::string>& lines() const { return output_; }
    std::size_t count(const std::string& line) const {
        return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), line));
    }
    // The number the last printed menu gives the item with this title (0: none).
    int menuNumber(const std::string& title) const {
        for (auto line = output_.rbegin(); line != output_.rend(); ++line) {
            const auto mark = line->find(") " + title);
            if (mark != std::string::npos && line->size() == mark + 2 + title.size()) return std::atoi(line->c_str());
            if (*line == "[menu]" || *line == "[menu dimmed]") break;
        }
        return 0;
    }
    std::string transcript() const {
        std::string text;
        for (const auto& line : output_) text += line + "\n";
        return text;
    }

private:
    struct Link {
        AgentProcess* self;
    };

    static void waited(GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<std::shared_ptr<Link>> link(static_cast<std::shared_ptr<Link>*>(data));
        if (auto* self = (*link)->self) self->exited_ = true;
    }

    static void lineRead(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Link>> link(static_cast<std::shared_ptr<Link>*>(data));
        char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
        if (!line) return;
        if (auto* self = (*link)->self) {
            self->output_.emplace_back(line);
            self->readNext();
        }
        g_free(line);
    }

    void readNext() {
        g_data_input_stream_read_line_async(lines_, G_PRIORITY_DEFAULT, nullptr, &AgentProcess::lineRead,
                                            new std::shared_ptr<Link>(link_));
    }

    GSubprocess* process_ = nullptr;
    GDataInputStream* lines_ = nullptr;
    std::vector<std::string> output_;
    bool exited_ = false;
    std::shared_ptr<Link> link_ = std::make_shared<Link>(Link{this});
};

// A user account of its own (config and data folders in a temporary home) on the test desktop.
struct AgentProcessTest : ::testing::Test {
    std::filesystem::path home;
    GSubprocessLauncher* launcher = nullptr;
    GlibMainQueue queue;  // the default context, where the process output arrives

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovra-agent-home-XXXXXX").string();
        home = mkdtemp(pattern.data());
        launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
        g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    }
    void TearDown() override {
        g_object_unref(launcher);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, 30s); }
};

TEST_F(AgentProcessTest, SignsInAndASecondLaunchShowsTheSetupWindowOfTheFirst) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    }
    ServerProcess server;
    ASSERT_FALSE(server.url.empty());

    AgentProcess first(launcher, server.url);
    // The server accepted the signed challenge: the menu says the agent is ready.
    ASSERT_TRUE(runUntil([&] { return first.count("Kovra — Hazır") > 0 || first.exited(); })) << first.transcript();
    ASSERT_FALSE(first.exited()) << first.transcript();
    // First launch: the setup window is up.
    EXPECT_EQ(first.count("[setup] Kovra"), 1u) << first.transcript();
    EXPECT_EQ(std::count_if(first.lines().begin(), first.lines().end(),
                            [](const std::string& line) { return line.starts_with("kovra://"); }),
              0);

    // Closing the setup window gives the numbered menu.
    first.type("0\n");
    ASSERT_TRUE(runUntil([&] { return first.menuNumber("Kovra'dan çık") > 0; })) << first.transcript();

    AgentProcess second(launcher, server.url);
    ASSERT_TRUE(runUntil([&] { return second.exited(); }));
    EXPECT_EQ(second.exitStatus(), 0);
    EXPECT_TRUE(second.lines().empty()) << second.transcript();
    ASSERT_TRUE(runUntil([&] { return first.count("[setup] Kovra") == 2; })) << first.transcript();

    // Quitting from the menu ends the process cleanly.
    first.type("0\n");
    ASSERT_TRUE(runUntil([&] { return first.menuNumber("Kovra'dan çık") > 0; })) << first.transcript();
    first.type(std::to_string(first.menuNumber("Kovra'dan çık")) + "\n");
    ASSERT_TRUE(runUntil([&] { return first.exited(); })) << first.transcript();
    EXPECT_EQ(first.exitStatus(), 0);
}

TEST_F(AgentProcessTest, WithoutASessionBusItRunsWithoutTheGuard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    ServerProcess server;
    ASSERT_FALSE(server.url.empty());
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-bus", TRUE);
    // No secret service either: the key falls back to its file in the data folder.
    AgentProcess agent(launcher, server.url);
    ASSERT_TRUE(runUntil([&] { return agent.count("Kovra — Hazır") > 0 || agent.exited(); })) << agent.transcript();
    ASSERT_FALSE(agent.exited()) << agent.transcript();
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Kovra" / "identity.key"));
}

}  // namespace
}  // namespace Kovra::Testing
