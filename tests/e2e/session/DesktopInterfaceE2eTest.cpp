// kovra-agent with its desktop interface (--ui gtk): a phone connecting is announced by a
// notification and named in the tray menu, as a tray host reads it over D-Bus.

#include "E2eHarness.h"
#include "tests/support/ui/FakeStatusNotifierWatcher.h"

#include <gtest/gtest.h>

namespace Kovra::E2e {
namespace {

using Testing::FakeStatusNotifierWatcher;

// Menu labels are compared after passing through the watcher's static shownText.
const auto shownText = &FakeStatusNotifierWatcher::shownText;

// Depth-first search of the menu tree. Only a visible node can match, but the children of a hidden
// node are still searched.
bool hasLabel(const FakeStatusNotifierWatcher::Node& node, const std::string& label) {
    if (node.visible && shownText(node.label) == label) return true;
    for (const auto& child : node.children) {
        if (hasLabel(child, label)) return true;
    }
    return false;
}

std::shared_ptr<FakeStatusNotifierWatcher::Reply> finished(std::shared_ptr<FakeStatusNotifierWatcher::Reply> reply) {
    // Pumps the main loop in 10 ms steps for at most 10 s. The reply is returned even if it never
    // finished, so callers check its value.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!reply->finished && std::chrono::steady_clock::now() < end) pump(10ms);
    return reply;
}

class TrayReader {
public:
    explicit TrayReader(FakeStatusNotifierWatcher& watcher) : watcher_(watcher) {}

    // The item's menu object path.
    std::optional<std::string> menuPath() {
        const auto item = watcher_.item();
        if (!item) return std::nullopt;
        // Reads the item's Menu property through the Properties interface, addressed by the two
        // parts the watcher recorded for the registered item.
        auto reply = finished(watcher_.call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                            G_VARIANT_TYPE("(v)")));
        if (!reply->value) return std::nullopt;
        GVariant* value = nullptr;
        // The (v) reply wraps a variant holding the path. g_variant_get hands out a reference,
        // which is released once the string is copied.
        g_variant_get(reply->value, "(v)", &value);
        std::string path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return path;
    }

    // Reads the layout until it shows `label` or the time is up.
    bool waitForLabel(const std::string& label, Duration timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The menu path is read once; without one the wait fails at once.
        const auto path = menuPath();
        if (!path) return false;
        while (std::chrono::steady_clock::now() < end) {
            // Arguments 0, -1 and an empty list ask for the layout from the root, at any depth,
            // with all properties.
            auto reply = finished(watcher_.call(watcher_.item()->first, *path, "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))")));
            if (reply->value) {
                // Child 1 of the reply is the layout tree; child 0, the revision, is not used.
                GVariant* layout = g_variant_get_child_value(reply->value, 1);
                const auto root = FakeStatusNotifierWatcher::parseLayout(layout);
                g_variant_unref(layout);
                if (hasLabel(root, label)) return true;
            }
            // Retries every 200 ms until the deadline, because the label may appear only after a
            // later update of the menu.
            pump(200ms);
        }
        return false;
    }

private:
    FakeStatusNotifierWatcher& watcher_;
};

TEST(DesktopInterfaceE2e, APhoneConnectingIsAnnouncedAndNamedInTheTrayMenu) {
    if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    TempHome home, phone;
    const auto phoneKey = phone.path() / "phone.key";
    const std::string phoneName = "Ece'nin iPhone'u";
    Rendezvous server;
    ASSERT_FALSE(server.url.empty()) << server.process.transcript();

    // Confirmation alerts of the desktop interface are dialogs: pair through the terminal one
    // in the same home first.
    {
        Agent terminal(home, server.url);
        ASSERT_TRUE(terminal.waitSignedIn(60s)) << terminal.process.transcript();
        ASSERT_TRUE(terminal.closeSetup(30s)) << terminal.process.transcript();
        std::string failure;
        ASSERT_TRUE(pairViewer(terminal, server, phoneKey, phoneName, failure))
            << failure << "\n" << terminal.process.transcript();
        // Stopped seconds after its start: it ends cleanly.
        terminal.process.signal(SIGTERM);
        // Exit status 0 and no CRITICAL line after SIGTERM are the checks for a clean shutdown of
        // the terminal agent.
        EXPECT_EQ(terminal.process.wait(30s), 0) << terminal.process.transcript();
        EXPECT_FALSE(terminal.process.waitForLine(Stream::err, "CRITICAL", 0ms)) << terminal.process.transcript();
    }

    FakeStatusNotifierWatcher watcher;
    // The fake watcher has to own the watcher name on this session bus for the agent's tray item
    // to reach it.
    ASSERT_TRUE(watcher.owned()) << "another watcher owns the name on this bus";
    // Started before the gtk agent, so its Notify call is already being watched.
    Process notifications({"/usr/bin/dbus-monitor", "--session",
                           "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    ASSERT_TRUE(notifications.started());

    Agent agent(home, server.url, "gtk");
    ASSERT_TRUE(agent.process.waitForLine(Stream::err, "kovra: signed in", 60s)) << agent.process.transcript();
    // Gives the agent up to 30 s to register its tray item with the fake watcher.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!watcher.item() && std::chrono::steady_clock::now() < end) pump(50ms);
    ASSERT_TRUE(watcher.item()) << "the agent's tray item never registered\n" << agent.process.transcript();
    TrayReader tray(watcher);
    EXPECT_TRUE(tray.waitForLabel(menuReady, 30s));

    Process viewer(viewerJoin(server, phoneKey, {"--loopback", "--seconds", "300"}));
    // Once the viewer has verified the offer, the menu should name the phone and show the
    // disconnect item.
    ASSERT_TRUE(viewer.waitForLine(Stream::out, "offer verified", 60s)) << viewer.transcript();
    EXPECT_TRUE(tray.waitForLabel(menuConnected(phoneName), 30s)) << agent.process.transcript();
    EXPECT_TRUE(tray.waitForLabel("Bağlantıyı kes", 5s));

    // dbus-monitor prints the call's arguments one per line: app name, replaced id, icon,
    // summary, body, …
    ASSERT_TRUE(notifications.waitForLine(Stream::out, " bu Mac'e bağlandı", 30s)) << notifications.transcript();
    // Waiting for the body text first ensures the call's arguments have been printed. The Notify
    // header is then found with no extra wait and located in the full output.
    const auto call = notifications.waitForLine(Stream::out, "member=Notify", 0ms);
    ASSERT_TRUE(call) << notifications.transcript();
    std::size_t at = 0;
    const auto lines = notifications.lines(Stream::out);
    while (at < lines.size() && lines[at] != *call) ++at;
    std::vector<std::string> strings;
    // Collects up to four string arguments after the header, stopping at the next message. The
    // replaced id is not a string and gets no "string" line, so index 2 is the summary and index 3
    // the body.
    for (std::size_t i = at + 1; i < lines.size() && strings.size() < 4; ++i) {
        if (lines[i].find("member=") != std::string::npos) break;
        if (const auto quote = lines[i].find("string \""); quote != std::string::npos) {
            // Drops the eight characters of `string "` and the closing quote: `   string "Kovra"`
            // yields Kovra.
            strings.push_back(lines[i].substr(quote + 8, lines[i].size() - quote - 9));
        }
    }
    ASSERT_GE(strings.size(), 4u) << notifications.transcript();
    EXPECT_EQ(strings[2], "Kovra") << notifications.transcript();
    EXPECT_EQ(strings[3], phoneName + " bu Mac'e bağlandı") << notifications.transcript();
    // The viewer was started for 300 s, so it is ended here.
    viewer.kill();
}

}  // namespace
}  // namespace Kovra::E2e
