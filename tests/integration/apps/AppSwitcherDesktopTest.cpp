// The app switcher against the real desktop: test windows on the shared X display (openbox),
// .desktop files in private XDG folders, launching through GIO and icons decoded again.

#include "apps/AppSwitcher.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Log.h"
#include "platform/ManualMainQueue.h"
#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <xcb/xcb.h>

extern char** environ;

using namespace Kovra;
using namespace std::chrono_literals;
using Action = ControlCommand::AppAction;
using State = RunningAppInfo::State;
namespace fs = std::filesystem;

namespace {

// The longest any waitUntil below waits for its condition.
constexpr auto deadline = 15s;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // The name is kept as a pointer, so it must outlive the object; string literals are used here.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is unset again rather than left empty.
    ~ScopedEnvironment() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A process this test started; stopped and reaped at the end unless it already ended.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) : process_(args) {}

    pid_t pid() const { return process_.pid(); }
    // The wait status once the process has ended.
    std::optional<int> ended() { return process_.waitStatus(); }

private:
    Testing::ChildProcess process_;
};

// The test's own view of the display, to check what the window manager did.
class Display {
public:
    // If the connection fails, the constructor returns early with root_ and the atoms left at 0,
    // and ok() reports false.
    Display() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        // The root window of the first screen in the setup data.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        activeWindow_ = intern("_NET_ACTIVE_WINDOW");
        wmState_ = intern("WM_STATE");
        // Every change of the client list and of the active window wakes waitUntil.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    ~Display() { xcb_disconnect(connection_); }

    bool ok() const { return xcb_connection_has_error(connection_) == 0; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // 0 when the property is missing or is not a 32-bit window value.
    std::uint32_t activeWindow() { return word(root_, activeWindow_, XCB_ATOM_WINDOW).value_or(0); }
    // ICCCM WM_STATE: 1 normal, 3 iconic; nothing once the window is gone or unmanaged.
    std::optional<std::uint32_t> wmState(std::uint32_t window) { return word(window, wmState_, wmState_); }

    // Wakes on property changes of this window too (its WM_STATE).
    void watch(std::uint32_t window) {
        // Structure notify also wakes waitUntil when this window is unmapped or destroyed.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }

    // Checks `done` after every batch of X events (and at least every 100 ms, for changes
    // that come without one) until it holds or the deadline passes.
    bool waitUntil(const std::function<bool()>& done) {
        // done is checked before any waiting, so a condition that already holds returns at once.
        // The events themselves are drained and freed unread, because they only serve to wake the
        // loop. With 250 ms left, each poll waits at most 100 ms, so changes that send no event
        // are still seen.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            poll(&descriptor, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
        }
        return true;
    }

private:
    // only_if_exists is 0, so the atom is created if needed; a failed request gives XCB_ATOM_NONE.
    xcb_atom_t intern(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
    // Reads just the first 32-bit item. A property that is missing, of another type or format, or
    // empty yields nothing.
    std::optional<std::uint32_t> word(std::uint32_t window, xcb_atom_t property, xcb_atom_t type) {
        auto* reply = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), nullptr);
        std::optional<std::uint32_t> value;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t activeWindow_ = XCB_ATOM_NONE;
    xcb_atom_t wmState_ = XCB_ATOM_NONE;
};

struct Image {
    int width = 0, height = 0;
    bool alpha = false;
    std::uint32_t centre = 0;  // 0xRRGGBBAA
};

// Decodes standard Base64 of a PNG; nothing unless it is exactly that.
std::optional<Image> decodePNG(const std::string& base64) {
    // Only padded text in the standard alphabet reaches g_base64_decode; anything else is refused
    // up front.
    if (base64.empty() || base64.size() % 4 != 0 ||
        base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
        return std::nullopt;
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    std::optional<Image> image;
    // Both the write and the close must succeed. The pixbuf belongs to the loader and goes with
    // its unref below.
    if (loader && gdk_pixbuf_loader_write(loader, bytes, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            image = Image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_has_alpha(pixbuf) != 0};
            const int channels = gdk_pixbuf_get_n_channels(pixbuf);
            // The centre pixel sits at row height/2 and column width/2. For a 64 × 64 RGBA image
            // that is row 32 plus 32 × 4 = 128 bytes into the row.
            const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + (image->height / 2) * gdk_pixbuf_get_rowstride(pixbuf) +
                                  (image->width / 2) * channels;
            // An image without an alpha channel is reported as opaque (alpha 0xFF).
            image->centre = std::uint32_t{pixel[0]} << 24 | std::uint32_t{pixel[1]} << 16 | std::uint32_t{pixel[2]} << 8 |
                            (channels == 4 ? pixel[3] : 0xFF);
        }
    }
    if (loader) g_object_unref(loader);
    g_free(bytes);
    return image;
}

// Creates missing parent folders and replaces any existing file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// `extra` is appended as is, so each of its lines must end with its own newline.
std::string desktopEntry(const std::string& name, const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// Private XDG folders: a "system" one searched first (before the real ones, which hold the
// icon themes and the MIME database) and the user's (XDG_DATA_HOME).
struct DesktopFolders : ::testing::Test {
    // The folder name includes the process id, so runs in parallel processes do not share folders.
    fs::path top = fs::path(::testing::TempDir()) / ("kovra-apps-" + std::to_string(getpid()));
    fs::path system = top / "system";
    fs::path user = top / "user";
    ScopedEnvironment dataDirs{"XDG_DATA_DIRS", system.string() + ":/usr/local/share:/usr/share"};
    ScopedEnvironment dataHome{"XDG_DATA_HOME", user.string()};
    std::vector<std::string> logLines;
    LogSink previousSink;

    DesktopFolders() {
        // Clears anything left by an earlier run that had the same pid.
        fs::remove_all(top);
        fs::create_directories(system / "applications");
        fs::create_directories(user / "applications");
        // Each log line is kept from its first space onward. A line without a space is kept whole,
        // because npos + 1 wraps to 0.
        previousSink = setLogSink([this](const std::string& line) { logLines.push_back(line.substr(line.find(' ') + 1)); });
    }
    // The body runs before the members are destroyed. Switcher, platform and queue therefore go
    // first, and the ScopedEnvironment members restore the variables last.
    ~DesktopFolders() override {
        setLogSink(previousSink);
        fs::remove_all(top);
    }

    ManualMainQueue queue;
    // Made after the folders are in the environment.
    std::shared_ptr<AppPlatform> platform = makeSystemAppPlatform(queue);
    AppSwitcher switcher{queue, platform};
};

TEST_F(DesktopFolders, InstalledApplicationsAreTheVisibleEntriesSystemFoldersFirst) {
    const fs::path apps = system / "applications", mine = user / "applications";
    writeFile(apps / "kovra-test-clock.desktop", desktopEntry("Test Saati", "xclock", "StartupWMClass=XClock\n"));
    writeFile(apps / "same.desktop", desktopEntry("System Copy", "xclock"));
    writeFile(mine / "same.desktop", desktopEntry("User Copy", "xclock"));
    writeFile(mine / "ışık.desktop", desktopEntry("Işık", "xclock"));
    writeFile(mine / "ünlü.desktop", desktopEntry("Ünlü", "xclock"));
    writeFile(mine / "hidden.desktop", desktopEntry("Hidden", "xclock", "Hidden=true\n"));
    writeFile(mine / "nodisplay.desktop", desktopEntry("No Display", "xclock", "NoDisplay=true\n"));
    writeFile(mine / (std::string(applicationIdentifier()) + ".desktop"), desktopEntry("Kovra", "kovra-agent"));
    writeFile(mine / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=file:///\n");
    writeFile(mine / "gone.desktop", desktopEntry("Gone", "xclock", "TryExec=/nonexistent/program\n"));
    writeFile(mine / "broken.desktop", "not a desktop file\n");
    writeFile(mine / ".dot.desktop", desktopEntry("Dot", "xclock"));
    writeFile(mine / "notes.txt", desktopEntry("Notes", "xclock"));
    writeFile(mine / "sub" / "inner.desktop", desktopEntry("Inner", "xclock"));

    // The entries written here as listed (the machine's own entries are in the list too).
    const std::string own = std::string(applicationIdentifier()) + ".desktop";
    const std::set<std::string> written{"kovra-test-clock.desktop", "same.desktop", "ışık.desktop", "ünlü.desktop",
                                        "hidden.desktop", "nodisplay.desktop", own, "link.desktop", "gone.desktop",
                                        "broken.desktop", ".dot.desktop", "notes.txt", "inner.desktop", "sub-inner.desktop"};
    std::vector<InstalledAppInfo> ours;
    // The machine's own installed entries are filtered out by their identifiers.
    for (const InstalledAppInfo& app : switcher.installedApps()) {
        if (written.count(app.bundleID)) ours.push_back(app);
    }
    EXPECT_EQ(ours, (std::vector<InstalledAppInfo>{{"Işık", "ışık.desktop"},
                                                   {"System Copy", "same.desktop"},
                                                   {"Test Saati", "kovra-test-clock.desktop"},
                                                   {"Ünlü", "ünlü.desktop"}}));

    // Only listed identifiers launch: not sub-folders, hidden entries, the agent, or paths.
    const std::vector<std::string> refused{"inner.desktop", "sub-inner.desktop", "hidden.desktop", "nodisplay.desktop",
                                           own, (apps / "same.desktop").string(), "/usr/bin/xclock"};
    std::vector<std::string> expected;
    // Each refused launch must log exactly one line. The comparison is exact, so any other log
    // output fails the test.
    for (const std::string& id : refused) {
        switcher.launchApp(id);
        expected.push_back("launch refused: unknown bundle " + id + "\n");
    }
    EXPECT_EQ(logLines, expected);
}

TEST_F(DesktopFolders, EntryIconsAre64By64PNGs) {
    const fs::path apps = system / "applications";
    // A 48 × 48 red picture as a file icon, and a name from the icon theme.
    GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(red, 0xFF0000FF);
    const fs::path picture = top / "red.png";
    ASSERT_TRUE(gdk_pixbuf_save(red, picture.c_str(), "png", nullptr, nullptr));
    g_object_unref(red);
    writeFile(apps / "red.desktop", desktopEntry("Red", "xclock", "Icon=" + picture.string() + "\n"));
    writeFile(apps / "themed.desktop", desktopEntry("Themed", "xclock", "Icon=utilities-terminal\n"));
    writeFile(apps / "plain.desktop", desktopEntry("Plain", "xclock"));

    const std::optional<std::string> redIcon = switcher.iconBase64("red.desktop");
    ASSERT_TRUE(redIcon);
    const std::optional<Image> redImage = decodePNG(*redIcon);
    ASSERT_TRUE(redImage);
    EXPECT_EQ(redImage->width, 64);
    EXPECT_EQ(redImage->height, 64);
    EXPECT_TRUE(redImage->alpha);
    EXPECT_EQ(redImage->centre, 0xFF0000FFu);

    const std::optional<std::string> themed = switcher.iconBase64("themed.desktop");
    ASSERT_TRUE(themed);
    const std::optional<Image> themedImage = decodePNG(*themed);
    ASSERT_TRUE(themedImage);
    EXPECT_EQ(themedImage->width, 64);
    EXPECT_EQ(themedImage->height, 64);

    // Entries naming no icon, or one nowhere to be found, get the generic one.
    writeFile(apps / "lost.desktop", desktopEntry("Lost", "xclock", "Icon=no-such-icon-anywhere\n"));
    // lost.desktop was written after the earlier requests scanned the folders; advancing the queue
    // past the cache lifetime makes the next request rescan and see it.
    queue.advance(AppSwitcher::installedCacheLifetime);  // so that the next request rescans
    for (const char* id : {"plain.desktop", "lost.desktop"}) {
        const std::optional<std::string> generic = switcher.iconBase64(id);
        ASSERT_TRUE(generic) << id;
        const std::optional<Image> genericImage = decodePNG(*generic);
        ASSERT_TRUE(genericImage) << id;
        EXPECT_EQ(genericImage->width, 64);
    }
    // An identifier that is not installed gets no icon at all, not the generic one.
    EXPECT_EQ(switcher.iconBase64("missing.desktop"), std::nullopt);
}

// --- On the shared test desktop -------------------------------------------------------------

struct DesktopApps : DesktopFolders {
    // The connection is opened when the fixture is built, even if the test is then skipped; SetUp
    // checks it.
    Display display;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/with-test-desktop)";
        ASSERT_TRUE(display.ok());
    }

    // A failed spawn is recorded as a test failure, but the child is still returned.
    std::unique_ptr<Child> window(std::vector<std::string> args) {
        args.insert(args.begin(), KOVRA_TEST_WINDOW_PROGRAM);
        auto child = std::make_unique<Child>(args);
        EXPECT_GT(child->pid(), 0);
        return child;
    }

    // Goes through the switcher's filtered list. windowsOf below reads the platform directly, so
    // it also sees processes that are never listed.
    std::optional<RunningAppInfo> listed(std::int32_t pid) {
        for (const RunningAppInfo& app : switcher.runningApps()) {
            if (app.pid == pid) return app;
        }
        return std::nullopt;
    }
    std::optional<State> state(std::int32_t pid) {
        auto app = listed(pid);
        return app ? std::optional(app->state) : std::nullopt;
    }
    // The windows the platform sees for a process, front to back.
    std::vector<std::uint32_t> windowsOf(std::int32_t pid, bool standardOnly = true) {
        std::vector<std::uint32_t> ids;
        for (const auto& app : platform->runningApplications()) {
            if (app.pid != pid) continue;
            for (const auto& window : app.windows) {
                if (window.standard || !standardOnly) ids.push_back(static_cast<std::uint32_t>(window.id));
            }
        }
        return ids;
    }
    // Compares the active window with all of the process's windows, dialogs and utility windows
    // included.
    bool activeBelongsTo(std::int32_t pid) {
        const auto windows = windowsOf(pid, false);
        return std::find(windows.begin(), windows.end(), display.activeWindow()) != windows.end();
    }
    // 3 is the iconic WM_STATE. An empty list counts as all iconic.
    bool allIconic(const std::vector<std::uint32_t>& windows) {
        return std::all_of(windows.begin(), windows.end(), [&](std::uint32_t w) { return display.wmState(w) == 3u; });
    }
};

// alpha has two standard windows, and beta starts minimized. gamma has only a dialog and a window
// kept off the task bar, so it goes unlisted even though the platform sees both. delta is listed
// for its normal window despite the utility one. epsilon's untyped transient window is not
// standard.
TEST_F(DesktopApps, RunningApplicationsAreTheProcessesWithNormalWindows) {
    auto alpha = window({"--class", "alpha,Alpha", "--window", "normal", "--window", "untyped"});
    auto beta = window({"--class", "beta,Beta", "--title", "Beta", "--window", "normal,iconic"});
    auto gamma = window({"--class", "gamma,Gamma", "--window", "dialog", "--window", "normal,skip-taskbar"});
    auto delta = window({"--class", "delta,Delta", "--window", "utility", "--window", "normal"});
    auto epsilon = window({"--class", "epsilon,Epsilon", "--window", "normal", "--window", "untyped,transient"});

    // The wait covers gamma and epsilon too, so the later checks do not race the window manager
    // mapping their windows.
    ASSERT_TRUE(display.waitUntil([&] {
        return listed(alpha->pid()) && state(beta->pid()) == State::minimized && listed(delta->pid()) &&
               windowsOf(gamma->pid(), false).size() == 2 && windowsOf(epsilon->pid(), false).size() == 2;
    }));
    EXPECT_EQ(listed(gamma->pid()), std::nullopt);  // only a dialog and a window kept off the task bar
    EXPECT_EQ(windowsOf(epsilon->pid()).size(), 1u);  // the untyped transient one is a dialog
    EXPECT_EQ(windowsOf(alpha->pid()).size(), 2u);

    const RunningAppInfo alphaInfo = *listed(alpha->pid());
    EXPECT_EQ(alphaInfo.name, "Alpha");
    EXPECT_EQ(alphaInfo.bundleID, "pid-" + std::to_string(alpha->pid()));

    // The agent's own windows are never listed.
    xcb_connection_t* own = display.connection();
    const xcb_window_t mine = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, mine, display.root(), 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(own, mine);
    xcb_flush(own);
    // Waiting for WM_STATE normal makes sure the window manager has taken the window before the
    // list is checked.
    ASSERT_TRUE(display.waitUntil([&] { return display.wmState(mine) == 1u; }));
    for (const auto& app : switcher.runningApps()) EXPECT_NE(app.pid, getpid());
    xcb_destroy_window(own, mine);
    xcb_flush(own);

    // Activating one makes it the frontmost; the others stay as they are.
    switcher.performAction(Action::activate, delta->pid());
    ASSERT_TRUE(display.waitUntil([&] { return state(delta->pid()) == State::frontmost && activeBelongsTo(delta->pid()); }));
    EXPECT_EQ(state(alpha->pid()), State::open);
    EXPECT_EQ(state(beta->pid()), State::minimized);
}

TEST_F(DesktopApps, WindowTitlesBecomeValidUTF8Names) {
    // No WM_CLASS, so the title names the application; its bytes are not UTF-8.
    auto app = window({"--class", ",", "--title", "Kötü\xff\xfe ad", "--window", "normal"});
    ASSERT_TRUE(display.waitUntil([&] { return listed(app->pid()).has_value(); }));
    const RunningAppInfo info = *listed(app->pid());
    EXPECT_EQ(info.name, "Kötü\uFFFD\uFFFD ad");
    // nlohmann::json throws on dump when a string holds invalid UTF-8, so this checks that the
    // name was fixed before it went into the JSON.
    EXPECT_NO_THROW(info.json().dump());
}

TEST_F(DesktopApps, MinimizeActivateHideAndQuitReachTheWindowManager) {
    auto app = window({"--class", "quitter,Quitter", "--window", "normal", "--window", "normal"});
    const std::int32_t pid = app->pid();
    ASSERT_TRUE(display.waitUntil([&] { return windowsOf(pid).size() == 2; }));
    const std::vector<std::uint32_t> windows = windowsOf(pid);
    // Watching each window lets WM_STATE changes wake waitUntil.
    for (const std::uint32_t w : windows) display.watch(w);

    switcher.performAction(Action::minimize, pid);
    ASSERT_TRUE(display.waitUntil([&] { return allIconic(windows) && state(pid) == State::minimized; }));

    // Everything minimized: the front window comes back, focused.
    switcher.performAction(Action::activate, pid);
    ASSERT_TRUE(display.waitUntil([&] { return activeBelongsTo(pid) && state(pid) == State::frontmost; }));
    EXPECT_EQ(display.wmState(display.activeWindow()), 1u);
    // windowsOf lists front to back, so front() is the window that activate should have restored.
    EXPECT_EQ(display.wmState(windows.front()), 1u);

    switcher.performAction(Action::hide, pid);
    // Hide leaves every window iconic, just as minimize does.
    ASSERT_TRUE(display.waitUntil([&] { return allIconic(windows); }));

    switcher.performAction(Action::activate, pid);
    ASSERT_TRUE(display.waitUntil([&] { return activeBelongsTo(pid) && display.wmState(display.activeWindow()) == 1u; }));

    // Quit closes the windows politely; the client exits on its own.
    switcher.performAction(Action::quit, pid);
    // The client exits with status 0 only after its loop has seen every window destroyed.
    ASSERT_TRUE(display.waitUntil([&] { return app->ended().has_value(); }));
    ASSERT_TRUE(WIFEXITED(*app->ended()));
    EXPECT_EQ(WEXITSTATUS(*app->ended()), 0);
    EXPECT_EQ(listed(pid), std::nullopt);
    // Destroyed windows have no WM_STATE.
    for (const std::uint32_t w : windows) EXPECT_EQ(display.wmState(w), std::nullopt);
}

TEST_F(DesktopApps, ForceQuitKillsOnlyAListedRegularApplication) {
    auto regular = window({"--class", "stubborn,Stubborn", "--ignore-close", "--window", "normal"});
    auto helper = window({"--class", "helper,Helper", "--window", "dialog"});
    Child sleeper({"sleep", "300"});
    ASSERT_TRUE(display.waitUntil([&] { return listed(regular->pid()) && !windowsOf(helper->pid(), false).empty(); }));

    // Neither action is taken for the dialog-only helper (unlisted) or for sleep (no windows at
    // all). The agent's own pid is refused as well.
    for (const Action action : {Action::forceQuit, Action::quit}) {
        switcher.performAction(action, helper->pid());
        switcher.performAction(action, sleeper.pid());
    }
    switcher.performAction(Action::forceQuit, getpid());
    // The only kill: --ignore-close leaves the regular app with no polite way to close, and it
    // must end by SIGKILL.
    switcher.performAction(Action::forceQuit, regular->pid());
    ASSERT_TRUE(display.waitUntil([&] { return regular->ended().has_value(); }));
    ASSERT_TRUE(WIFSIGNALED(*regular->ended()));
    EXPECT_EQ(WTERMSIG(*regular->ended()), SIGKILL);

    EXPECT_EQ(helper->ended(), std::nullopt);
    EXPECT_EQ(sleeper.ended(), std::nullopt);
    // The helper's dialog is still there, so nothing was sent to it.
    EXPECT_EQ(windowsOf(helper->pid(), false).size(), 1u);
}

TEST_F(DesktopApps, LaunchStartsAnInstalledEntryAndActivatesItOnceRunning) {
    // xterm takes keyboard focus (xclock, without input, would only be raised).
    writeFile(user / "applications" / "kovra-test-term.desktop",
              desktopEntry("Test Uçbirimi", "xterm -name kovra-test-term -e sleep 600", "StartupWMClass=kovra-test-term\n"));
    auto other = window({"--class", "other,Other", "--window", "normal"});
    ASSERT_TRUE(display.waitUntil([&] { return listed(other->pid()).has_value(); }));

    const auto terminals = [&] {
        std::vector<RunningAppInfo> found;
        for (const RunningAppInfo& app : switcher.runningApps()) {
            if (app.bundleID == "kovra-test-term.desktop") found.push_back(app);
        }
        return found;
    };
    switcher.launchApp("kovra-test-term.desktop");
    ASSERT_TRUE(display.waitUntil([&] { return terminals().size() == 1; }));
    const RunningAppInfo terminal = terminals().front();
    // Started by GIO, not as this process's child: ended here by its pid whatever happens.
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } killAtEnd{terminal.pid};
    EXPECT_EQ(terminal.name, "Test Uçbirimi");
    // A successful launch logs nothing.
    EXPECT_THAT(logLines, ::testing::IsEmpty());

    // Launching it again while it runs brings it to the front instead of starting another.
    switcher.performAction(Action::activate, other->pid());
    ASSERT_TRUE(display.waitUntil([&] { return activeBelongsTo(other->pid()) && state(other->pid()) == State::frontmost; }));
    // Another window is made frontmost first, so that launching again visibly brings the terminal
    // back.
    switcher.launchApp("kovra-test-term.desktop");
    ASSERT_TRUE(display.waitUntil([&] { return activeBelongsTo(terminal.pid) && state(terminal.pid) == State::frontmost; }));
    // Still one terminal: the second launch only activated it.
    EXPECT_EQ(terminals().size(), 1u);


    // Its icon by its entry (which names none: the generic one), for the list and on request.
    for (const std::optional<std::string>& icon :
         {switcher.runningAppIconBase64(terminal.pid), switcher.iconBase64("kovra-test-term.desktop")}) {
        ASSERT_TRUE(icon);
        const std::optional<Image> image = decodePNG(*icon);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 64);
        EXPECT_EQ(image->height, 64);
    }

    switcher.performAction(Action::forceQuit, terminal.pid);
    ASSERT_TRUE(display.waitUntil([&] { return terminals().empty(); }));
    killAtEnd.pid = 0;
}

TEST_F(DesktopApps, RunningApplicationIconsComeFromTheirWindows) {
    auto green = window({"--class", "green,Green", "--icon", "00ff00", "--window", "normal"});
    ASSERT_TRUE(display.waitUntil([&] { return listed(green->pid()).has_value(); }));
    const std::optional<std::string> icon = switcher.runningAppIconBase64(green->pid());
    ASSERT_TRUE(icon);
    const std::optional<Image> image = decodePNG(*icon);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 64);
    // The window's 16 and 32 pixel icons are scaled to 64. The opaque green from --icon 00ff00
    // must survive at the centre.
    EXPECT_EQ(image->centre, 0x00FF00FFu);
    // The test process has no listed windows, so it gets no icon.
    EXPECT_EQ(switcher.runningAppIconBase64(getpid()), std::nullopt);
}

}  // namespace
