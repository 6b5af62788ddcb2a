/*
 * Tests the pure helpers that turn window-manager client windows into applications. They decide
 * which windows count as standard or minimized from their type and state atoms, and which desktop
 * entry a window belongs to. They also group windows by process, name each group and order the
 * groups. Inputs are built by hand as ClientWindow values.
 */
#include "apps/linux/EwmhApps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kovra;
using EwmhApps::ClientWindow;
using EwmhApps::DesktopEntry;
using Window = AppPlatform::Window;

namespace {

// Sets only the id, the pid and the two WM_CLASS parts; every other field keeps its default.
ClientWindow client(std::uint64_t id, std::int32_t pid, std::string className = "", std::string instanceName = "") {
    ClientWindow window;
    window.id = id;
    window.pid = pid;
    window.className = std::move(className);
    window.instanceName = std::move(instanceName);
    return window;
}

// Fixed id and pid, because only types, states and transient matter to isStandard.
ClientWindow typed(std::vector<std::string> types, std::vector<std::string> states = {}, bool transient = false) {
    ClientWindow window = client(1, 10);
    window.types = std::move(types);
    window.states = std::move(states);
    window.transient = transient;
    return window;
}

// The first known type decides and unknown types are skipped; a window with no known type is
// standard unless it is transient; skipping the task bar makes any window non-standard.
TEST(EwmhApps, WhichWindowsAreStandard) {
    const struct {
        const char* what;
        ClientWindow window;
        bool standard;
    } cases[] = {
        {"no type", typed({}), true},
        {"no type, transient: a dialog", typed({}, {}, true), false},
        {"normal", typed({"_NET_WM_WINDOW_TYPE_NORMAL"}), true},
        {"normal and transient", typed({"_NET_WM_WINDOW_TYPE_NORMAL"}, {}, true), true},
        {"dialog", typed({"_NET_WM_WINDOW_TYPE_DIALOG"}), false},
        {"utility", typed({"_NET_WM_WINDOW_TYPE_UTILITY"}), false},
        {"dock", typed({"_NET_WM_WINDOW_TYPE_DOCK"}), false},
        {"splash", typed({"_NET_WM_WINDOW_TYPE_SPLASH"}), false},
        {"desktop", typed({"_NET_WM_WINDOW_TYPE_DESKTOP"}), false},
        {"vendor type before normal", typed({"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_NORMAL"}), true},
        {"dialog preferred over normal", typed({"_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_NORMAL"}), false},
        {"unknown types only", typed({"_NET_WM_WINDOW_TYPE_SOMETHING_NEW"}), true},
        {"normal, kept out of the task bar", typed({"_NET_WM_WINDOW_TYPE_NORMAL"}, {"_NET_WM_STATE_SKIP_TASKBAR"}), false},
        {"no type, kept out of the task bar", typed({}, {"_NET_WM_STATE_SKIP_TASKBAR"}), false},
        {"normal, minimized and maximized",
         typed({"_NET_WM_WINDOW_TYPE_NORMAL"}, {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT"}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(EwmhApps::isStandard(c.window), c.standard) << c.what;

    // A window is minimized when the hidden state is among its states; skipping the task bar alone
    // is not.
    EXPECT_TRUE(EwmhApps::isMinimized(typed({}, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"})));
    EXPECT_FALSE(EwmhApps::isMinimized(typed({}, {"_NET_WM_STATE_SKIP_TASKBAR"})));
}

TEST(EwmhApps, WindowsFindTheirDesktopEntry) {
    // Each entry is the file name, the display name and the StartupWMClass, which may be empty.
    const std::vector<DesktopEntry> entries{
        {"org.gnome.TextEditor.desktop", "Metin Düzenleyici", ""},
        {"debian-xterm.desktop", "XTerm", "XTerm"},
        {"firefox-esr.desktop", "Firefox ESR", "firefox-esr"},
        {"xclock.desktop", "Clock", ""},
        {"second-xterm.desktop", "XTerm again", "XTerm"},
        {"kovra-term.desktop", "Uçbirim", "kovra-term"},
        {"tool.desktop", "Tool", ""},
    };
    const auto withID = [](std::string id, std::string className) {
        ClientWindow window = client(1, 10, std::move(className));
        window.applicationID = std::move(id);
        return window;
    };
    // Matching tries the application id against the file name without ".desktop", then the
    // instance, then the class. For each of those it checks StartupWMClass exactly, then the file
    // name ignoring case, and the first matching entry wins.
    const struct {
        const char* what;
        ClientWindow window;
        std::optional<std::size_t> entry;
    } cases[] = {
        {"application id", withID("org.gnome.TextEditor", "Gnome-text-editor"), 0},
        {"unknown application id falls back to WM_CLASS", withID("org.other.App", "XTerm"), 1},
        {"StartupWMClass against the class, first entry wins", client(1, 10, "XTerm", "xterm"), 1},
        {"StartupWMClass against the instance", client(1, 10, "Firefox-esr", "firefox-esr"), 2},
        {"file name against the class, ignoring case", client(1, 10, "XClock", "clock"), 3},
        {"file name against the instance", client(1, 10, "Clocks", "XCLOCK"), 3},
        {"StartupWMClass is case-sensitive", client(1, 10, "xterm", "xterm"), std::nullopt},
        {"the instance before the class", client(1, 10, "XTerm", "kovra-term"), 5},
        {"the instance's file name before the class's StartupWMClass", client(1, 10, "XTerm", "tool"), 6},
        {"nothing fits", client(1, 10, "Other", "other"), std::nullopt},
        {"nothing known", client(1, 10), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EwmhApps::matchEntry(c.window, entries), c.entry) << c.what;
}

TEST(EwmhApps, WindowsGroupIntoApplicationsByProcess) {
    const std::vector<DesktopEntry> entries{{"debian-xterm.desktop", "XTerm", "XTerm"}};

    ClientWindow dialog = client(5, 200, "XTerm", "xterm");  // a dialog does not decide who the app is
    dialog.types = {"_NET_WM_WINDOW_TYPE_DIALOG"};
    ClientWindow minimized = client(2, 100, "XClock", "xclock");
    minimized.states = {"_NET_WM_STATE_HIDDEN"};
    ClientWindow titled = client(7, 300);
    titled.title = "Untitled 1";
    // Pid 0 marks an unknown owner; its window belongs to no application, which is why only four
    // come back.
    ClientWindow unknownOwner = client(8, 0, "XTerm", "xterm");
    ClientWindow dock = client(9, 400, "Panel");
    dock.types = {"_NET_WM_WINDOW_TYPE_DOCK"};

    // Bottom to top.
    const std::vector<ClientWindow> stacking{minimized, client(3, 200, "XTerm", "xterm"), client(1, 100, "XClock", "xclock"),
                                             titled, unknownOwner, dialog, client(6, 200, "Tool", "tool"), dock};
    const std::vector<AppPlatform::Application> apps = EwmhApps::applications(stacking, entries);

    ASSERT_EQ(apps.size(), 4u);
    // Ordered by each process's topmost window; windows front to back.
    EXPECT_EQ(apps[0], (AppPlatform::Application{400, "Panel", std::nullopt, false, false, {Window{9, false, false}}}));
    // The entry comes through window 3 though the Tool window is in front, and the dialog that
    // would also match is not used; windows are listed front to back with the dialog marked
    // non-standard.
    EXPECT_EQ(apps[1], (AppPlatform::Application{200, "XTerm", "debian-xterm.desktop", true, false,
                                                 {Window{6, true, false}, Window{5, false, false}, Window{3, true, false}}}));
    // With no class, the window title names the application.
    EXPECT_EQ(apps[2], (AppPlatform::Application{300, "Untitled 1", std::nullopt, true, false, {Window{7, true, false}}}));
    // No entry here matches XClock, so the class names it and there is no bundle; its hidden
    // window is listed as minimized.
    EXPECT_EQ(apps[3], (AppPlatform::Application{100, "XClock", std::nullopt, true, false,
                                                 {Window{1, true, false}, Window{2, true, true}}}));
}

TEST(EwmhApps, TheFrontStandardWindowNamesAnApplicationWithoutEntry) {
    ClientWindow dialog = client(3, 100, "Dialog-class");
    dialog.types = {"_NET_WM_WINDOW_TYPE_DIALOG"};
    ClientWindow instanceOnly = client(2, 100, "", "instance-only");
    // Front to back the dialog is first, so the name comes from the front standard window, which
    // falls back to its instance when the class is empty.
    const auto apps = EwmhApps::applications({client(1, 100, "Back"), instanceOnly, dialog}, {});
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].name, "instance-only");
    // With only a dialog, its class still names the application, and with nothing known the name
    // is nullopt.
    EXPECT_EQ(EwmhApps::applications({dialog}, {}).at(0).name, "Dialog-class");
    EXPECT_EQ(EwmhApps::applications({client(4, 100)}, {}).at(0).name, std::nullopt);
}

}  // namespace
