/*
 * Tests the application switcher against a fake platform and a manual main queue whose clock the
 * tests advance. It covers running applications with their state and sort order in a fixed locale,
 * and installed entries scanned across folders and cached for 60 seconds. It also covers launches
 * limited to what the scan listed, icons encoded as base64, and the platform calls each action
 * makes. A log sink set in SetUp lets tests compare the exact lines logged for refused or failed
 * launches.
 */
#include "apps/AppSwitcher.h"

#include "RemoteAgentCore/Log.h"
#include "apps/FakeAppPlatform.h"
#include "platform/ManualMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include "tests/support/UserLocale.h"

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Action = ControlCommand::AppAction;
using State = RunningAppInfo::State;
using Window = AppPlatform::Window;

namespace Kovra {
// gtest uses these PrintTo overloads to show values in failure messages; they sit in the types'
// namespace so argument-dependent lookup finds them.
void PrintTo(const RunningAppInfo& app, std::ostream* out) {
    *out << "{" << app.pid << ", \"" << app.name << "\", \"" << app.bundleID << "\", " << RunningAppInfo::rawValue(app.state) << "}";
}
void PrintTo(const InstalledAppInfo& app, std::ostream* out) { *out << "{\"" << app.name << "\", \"" << app.bundleID << "\"}"; }
}  // namespace Kovra

namespace {

// Running applications sort in the user's locale: tests make it a known one.
using Testing::UserLocale;

// The two bools are standard and minimized: a standard window is a normal top-level one, and a
// panel is any other.
Window standard(AppPlatform::WindowID id, bool minimized = false) { return {id, true, minimized}; }
Window panel(AppPlatform::WindowID id, bool minimized = false) { return {id, false, minimized}; }

// regular defaults to true and hidden to false; the argument order has to match the field order of
// AppPlatform::Application.
AppPlatform::Application app(std::int32_t pid, std::optional<std::string> name, std::optional<std::string> bundle,
                             std::vector<Window> windows, bool regular = true, bool hidden = false) {
    return {pid, std::move(name), std::move(bundle), regular, hidden, std::move(windows)};
}

struct AppSwitcherTest : ::testing::Test {
    // A fixed locale makes the locale-aware name sort below predictable.
    UserLocale locale{"en_US"};
    ManualMainQueue queue;
    std::shared_ptr<FakeAppPlatform> platform = std::make_shared<FakeAppPlatform>();
    // Declared after queue and platform because members are built in declaration order and the
    // switcher needs both.
    AppSwitcher switcher{queue, platform};
    std::vector<std::string> logLines;
    LogSink previousSink;

    void SetUp() override {
        // Keeps only the text after the first space of each line, so assertions compare the
        // message without its leading field; TearDown restores the old sink.
        previousSink = setLogSink([this](const std::string& line) { logLines.push_back(line.substr(line.find(' ') + 1)); });
    }
    void TearDown() override { setLogSink(previousSink); }

    // Two system folders and the user's, with one application found twice.
    void installSome() {
        // Folder order matters: the first folder that lists an identifier wins, so the system
        // Editor entry shadows the user's.
        platform->folders = {"/sys/apps", "/sys/more", "/home/u/apps"};
        // One entry here is not listable, and the agent's own entry is left out of the results.
        platform->folderEntries["/sys/apps"] = {
            {"org.example.Editor.desktop", "Editor", "/sys/apps/org.example.Editor.desktop", true},
            {"ünlü.desktop", "Ünlü", "/sys/apps/ünlü.desktop", true},
            {"secret.desktop", "Gizli", "/sys/apps/secret.desktop", false},
            {"dev.kovra.agent.desktop", "Kovra", "/sys/apps/dev.kovra.agent.desktop", true},
        };
        platform->folderEntries["/home/u/apps"] = {
            {"org.example.Editor.desktop", "My Editor", "/home/u/apps/org.example.Editor.desktop", true},
            {"Terminal.desktop", "terminal", "/home/u/apps/Terminal.desktop", true},
        };
    }
};

// --- Running applications -------------------------------------------------------------------

TEST_F(AppSwitcherTest, RunningAppsListRegularApplicationsWithTheirStateInListOrder) {
    // Pid 40 is hidden but frontmost, and frontmost wins and sorts first. The rest sort by state,
    // then by name in the locale, so apple precedes Banana. Panels do not count toward state, so
    // Minnow is minimized and Dialogs only has no windows; the non-regular Helper is left out.
    platform->frontmost = 40;
    platform->apps = {
        app(10, "Banana", "b.desktop", {standard(1)}),
        app(11, "apple", "a.desktop", {standard(2, true), standard(3)}),
        app(20, "Minnow", "m.desktop", {standard(4, true), standard(5, true), panel(6)}),
        app(30, "Hider", "h.desktop", {standard(7)}, true, true),
        app(40, "Front", "f.desktop", {standard(8, true)}, true, true),
        app(50, "Dialogs only", "d.desktop", {panel(9), panel(10, true)}),
        app(60, "Helper", "helper.desktop", {standard(11)}, false),
    };
    EXPECT_EQ(switcher.runningApps(), (std::vector<RunningAppInfo>{
                                          {40, "Front", "f.desktop", State::frontmost},
                                          {11, "apple", "a.desktop", State::open},
                                          {10, "Banana", "b.desktop", State::open},
                                          {20, "Minnow", "m.desktop", State::minimized},
                                          {30, "Hider", "h.desktop", State::hidden},
                                          {50, "Dialogs only", "d.desktop", State::noWindows},
                                      }));
}

TEST_F(AppSwitcherTest, RunningAppsFillInMissingNamesAndBundleIdentifiers) {
    platform->apps = {
        app(7, std::nullopt, "only.bundle.desktop", {standard(1)}),
        app(8, "", std::nullopt, {standard(2)}),
        app(9, "Named", "", {standard(3)}),
    };
    // A missing or empty bundle becomes "pid-" plus the pid; a missing name falls back to the
    // bundle, and an empty name with no bundle to a fixed default name. The filled-in names decide
    // the sort.
    EXPECT_EQ(switcher.runningApps(), (std::vector<RunningAppInfo>{
                                          {9, "Named", "pid-9", State::open},
                                          {7, "only.bundle.desktop", "only.bundle.desktop", State::open},
                                          {8, "Uygulama", "pid-8", State::open},
                                      }));
}

TEST_F(AppSwitcherTest, NoFrontmostApplicationMeansNoneIsFrontmost) {
    platform->apps = {app(5, "A", "a.desktop", {standard(1)})};
    EXPECT_EQ(switcher.runningApps().at(0).state, State::open);
    platform->frontmost = 6;  // a process that is not listed (the agent itself, say)
    EXPECT_EQ(switcher.runningApps().at(0).state, State::open);
}

// --- Installed applications -----------------------------------------------------------------

TEST_F(AppSwitcherTest, InstalledAppsTakeTheFirstFolderAndLeaveOutUnlistableEntriesAndTheAgent) {
    installSome();
    // The locale sorts Ü together with U, so Ünlü comes after terminal, not after every ASCII
    // name.
    EXPECT_EQ(switcher.installedApps(), (std::vector<InstalledAppInfo>{
                                            {"Editor", "org.example.Editor.desktop"},
                                            {"terminal", "Terminal.desktop"},
                                            {"Ünlü", "ünlü.desktop"},
                                        }));
    // Every folder is scanned once, the empty one too; ElementsAre follows the map's key order,
    // not the order of scanning.
    EXPECT_THAT(platform->scans, ElementsAre(std::pair<const std::string, int>{"/home/u/apps", 1},
                                             std::pair<const std::string, int>{"/sys/apps", 1},
                                             std::pair<const std::string, int>{"/sys/more", 1}));
}

TEST_F(AppSwitcherTest, InstalledScanIsCachedForSixtySecondsOnTheInjectedClock) {
    installSome();
    const auto scans = [&] { return platform->scans["/sys/apps"]; };
    switcher.installedApps();
    queue.advance(30s);
    switcher.installedApps();
    // Within the 60 s window neither launchApp nor iconBase64 triggers a scan.
    switcher.launchApp("Terminal.desktop");
    EXPECT_EQ(switcher.iconBase64("nothing"), std::nullopt);
    EXPECT_EQ(scans(), 1);

    // A new entry shows up only with the next scan.
    platform->folderEntries["/sys/more"] = {{"new.desktop", "Yeni", "/sys/more/new.desktop", true}};
    queue.advance(29s);
    EXPECT_EQ(switcher.installedApps().size(), 3u);
    EXPECT_EQ(scans(), 1);

    queue.advance(1s);  // exactly 60 s after the scan
    // The cache expires at exactly 60 s, so the new entry appears and a second scan is counted.
    EXPECT_EQ(switcher.installedApps().size(), 4u);
    EXPECT_EQ(scans(), 2);

    // launchApp and iconBase64 rescan a stale list too.
    queue.advance(61s);
    switcher.launchApp("new.desktop");
    EXPECT_EQ(scans(), 3);
    queue.advance(60s);
    switcher.iconBase64("new.desktop");
    EXPECT_EQ(scans(), 4);
}

// --- Launching ------------------------------------------------------------------------------

TEST_F(AppSwitcherTest, LaunchOpensTheCopyFromTheFirstFolder) {
    installSome();
    switcher.launchApp("org.example.Editor.desktop");
    // The copy from the first folder is opened, not the user's copy, and nothing is logged.
    EXPECT_THAT(platform->calls, ElementsAre("open /sys/apps/org.example.Editor.desktop"));
    EXPECT_THAT(logLines, IsEmpty());
}

TEST_F(AppSwitcherTest, LaunchRefusesAnythingTheScanDidNotList) {
    installSome();
    // An unknown id, a full path, a relative path, an unlistable entry, the agent, a pid
    // substitute and the empty string are each refused with the same log line, and none reaches
    // the platform.
    for (const std::string id : {"missing.desktop", "/sys/apps/org.example.Editor.desktop", "../apps/Terminal.desktop",
                                 "secret.desktop", "dev.kovra.agent.desktop", "pid-12", ""}) {
        SCOPED_TRACE(id);
        logLines.clear();
        switcher.launchApp(id);
        EXPECT_THAT(logLines, ElementsAre("launch refused: unknown bundle " + id + "\n"));
    }
    EXPECT_THAT(platform->calls, IsEmpty());
}

TEST_F(AppSwitcherTest, LaunchActivatesARunningCopyInsteadOfStartingAnother) {
    installSome();
    platform->apps = {app(5, "Other", "other.desktop", {standard(1)}),
                      app(6, "Term", "Terminal.desktop", {standard(2, true)}),
                      app(7, "Term 2", "Terminal.desktop", {standard(3)})};
    switcher.launchApp("Terminal.desktop");
    // The first running copy, pid 6, is used: its minimized window is restored and raised, then
    // the app is activated; nothing is opened.
    EXPECT_THAT(platform->calls, ElementsAre("setMinimized 2 false", "raise 2", "activate 6"));
}

TEST_F(AppSwitcherTest, ARefusedLaunchIsLogged) {
    installSome();
    platform->openError = "Failed to execute child process \"nothing\"";
    switcher.launchApp("Terminal.desktop");
    // The open call still happens; the platform's error text is then logged.
    EXPECT_THAT(platform->calls, ElementsAre("open /home/u/apps/Terminal.desktop"));
    EXPECT_THAT(logLines, ElementsAre("launch failed: Failed to execute child process \"nothing\"\n"));
}

// --- Icons ----------------------------------------------------------------------------------

TEST_F(AppSwitcherTest, IconsComeFromTheInstalledEntryElseFromTheRunningApplication) {
    installSome();
    platform->bundleIcons["/sys/apps/org.example.Editor.desktop"] = {0x89, 'P', 'N', 'G'};
    platform->bundleIcons["/home/u/apps/org.example.Editor.desktop"] = {'u', 's', 'e', 'r'};
    platform->apps = {app(5, "Tool", "tool.desktop", {standard(1)}), app(6, "Bare", std::nullopt, {standard(2)})};
    platform->appIcons[5] = {'t', 'o', 'o', 'l', '!'};
    platform->appIcons[6] = {'b', 'a', 'r', 'e'};

    // The installed entry from the first folder supplies the icon; a name that is not installed
    // falls back to the running app's icon.
    EXPECT_EQ(switcher.iconBase64("org.example.Editor.desktop"), "iVBORw==");
    EXPECT_EQ(switcher.iconBase64("tool.desktop"), "dG9vbCE=");
    // An entry without a usable icon, an identifier nobody has, and a pid substitute.
    EXPECT_EQ(switcher.iconBase64("Terminal.desktop"), std::nullopt);
    EXPECT_EQ(switcher.iconBase64("nobody.desktop"), std::nullopt);
    EXPECT_EQ(switcher.iconBase64("pid-6"), std::nullopt);
    // The icons sent with a list go by pid, substitutes included.
    EXPECT_EQ(switcher.runningAppIconBase64(6), "YmFyZQ==");
    EXPECT_EQ(switcher.runningAppIconBase64(99), std::nullopt);
}

TEST(AppSwitcherBase64, IsStandardBase64WithPaddingAndNoLineBreaks) {
    // One input for each padding case, plus bytes whose encoding uses '+' and '/'.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(AppSwitcher::base64(bytesOf(input)), expected) << input;
    const std::string long64 = AppSwitcher::base64(Bytes(3000, 0xAB));
    // 3000 bytes give exactly 4000 characters with no padding and no line breaks anywhere.
    EXPECT_EQ(long64.size(), 4000u);
    EXPECT_EQ(long64.find('\n'), std::string::npos);
}

// --- Actions --------------------------------------------------------------------------------

TEST_F(AppSwitcherTest, ActionsReachOnlyListedRegularApplications) {
    platform->apps = {app(5, "Helper", "helper.desktop", {standard(1)}, false),
                      app(6, "App", "app.desktop", {standard(2)})};
    // Every action is refused for a non-regular pid and for an unlisted one.
    for (const Action action : {Action::activate, Action::hide, Action::minimize, Action::quit, Action::forceQuit}) {
        switcher.performAction(action, 5);      // not regular
        switcher.performAction(action, 4242);   // not running (or exited since the list)
    }
    EXPECT_THAT(platform->calls, IsEmpty());

    switcher.performAction(Action::hide, 6);
    switcher.performAction(Action::quit, 6);
    switcher.performAction(Action::forceQuit, 6);
    // hide, quit and forceQuit each map to one platform call on the pid.
    EXPECT_THAT(platform->calls, ElementsAre("hide 6", "terminate 6", "forceTerminate 6"));
}

TEST_F(AppSwitcherTest, MinimizeLeavesMinimizedAndNonStandardWindowsAlone) {
    platform->apps = {app(6, "App", "app.desktop", {standard(1), panel(2), standard(3, true), standard(4)})};
    switcher.performAction(Action::minimize, 6);
    // Only standard windows not yet minimized get minimized; the app then counts as minimized
    // because the panel does not count.
    EXPECT_THAT(platform->calls, ElementsAre("setMinimized 1 true", "setMinimized 4 true"));
    EXPECT_EQ(switcher.runningApps().at(0).state, State::minimized);
}

// One activation scenario: the app to activate, whether the fake reports the platform's actions as
// taking effect, and the calls expected.
struct ActivationCase {
    const char* what;
    AppPlatform::Application app;
    bool takesEffect;
    std::vector<std::string> calls;
};

TEST_F(AppSwitcherTest, ActivationStepsFollowTheWindowsState) {
    // Activation restores the first minimized standard window when all are minimized, unhides a
    // hidden app, raises the front standard window, then activates; when the app has no standard
    // window, or the steps did not take effect, it is reopened.
    const std::vector<ActivationCase> cases{
        {"front window open", app(6, "A", "a", {standard(1, true), standard(2), standard(3)}), true,
         {"raise 2", "activate 6"}},
        {"every window minimized: the first is restored", app(6, "A", "a", {panel(9), standard(1, true), standard(2, true)}),
         true, {"setMinimized 1 false", "raise 1", "activate 6"}},
        {"hidden: shown first", app(6, "A", "a", {standard(1)}, true, true), true, {"unhide 6", "raise 1", "activate 6"}},
        {"no windows: activated, then reopened", app(6, "A", "a", {panel(9)}), true, {"activate 6", "reopen 6"}},
        {"activation did not take: reopened", app(6, "A", "a", {standard(1)}), false, {"raise 1", "activate 6", "reopen 6"}},
        {"restore did not take: nothing to raise", app(6, "A", "a", {standard(1, true)}), false,
         {"setMinimized 1 false", "activate 6", "reopen 6"}},
    };
    for (const ActivationCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Another app, pid 3, is made frontmost so activating 6 is a real change; the call list is
        // cleared so each case sees only its own calls.
        platform->apps = {app(3, "Front", "f", {standard(30)}), c.app};
        platform->frontmost = 3;
        platform->actionsTakeEffect = c.takesEffect;
        platform->calls.clear();
        switcher.performAction(Action::activate, 6);
        EXPECT_EQ(platform->calls, c.calls);
    }
}

}  // namespace
