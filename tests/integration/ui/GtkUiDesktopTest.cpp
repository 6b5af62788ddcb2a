/*
 * Desktop integration tests for the GTK shell UI, run only when KOVRA_TEST_DESKTOP is set, against
 * a real X display and session bus. Each test gets the UI from makeGtkUi and inspects it from
 * outside. Widget-tree helpers walk toplevels and containers, and a FakeStatusNotifierWatcher
 * reads the tray item's exported dbusmenu layout and sends click events. A NotifyMonitor copies
 * Notify calls off the bus, and external programs capture and decode window screenshots. Every
 * check spins the GlibMainQueue until the expected state appears, so no test relies on how many
 * main-loop turns an update takes.
 */
#include "tests/support/ui/FakeStatusNotifierWatcher.h"

#include "agent/QrCode.h"
#include "agent/StatusMenuModel.h"
#include "platform/ManualMainQueue.h"
#include "platform/linux/GlibMainQueue.h"
#include "ui/linux/GtkUi.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib defines None and Bool as macros.
#include <gdk/gdkx.h>
#undef None
#undef Bool

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Testing::FakeStatusNotifierWatcher;

// Every widget under root, internal children (a dialog's buttons) included.
void collect(GtkWidget* root, std::vector<GtkWidget*>& out) {
    // Pre-order: the root comes first, then each child's subtree in container order.
    out.push_back(root);
    if (GTK_IS_CONTAINER(root)) {
        // forall, unlike foreach, also visits internal children; the lambda captures nothing so it
        // converts to the C callback, and recursion reuses the same vector.
        gtk_container_forall(
            GTK_CONTAINER(root), [](GtkWidget* child, gpointer data) { collect(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
            &out);
    }
}

std::vector<GtkWidget*> descendants(GtkWidget* root) {
    std::vector<GtkWidget*> all;
    collect(root, all);
    return all;
}

std::vector<GtkWidget*> buttonsLabelled(GtkWidget* root, const std::string& label) {
    std::vector<GtkWidget*> found;
    for (GtkWidget* widget : descendants(root)) {
        // A button without a label returns null, tested before the comparison because comparing a
        // std::string with a null pointer is undefined.
        if (GTK_IS_BUTTON(widget) && !GTK_IS_SWITCH(widget) && gtk_button_get_label(GTK_BUTTON(widget)) &&
            label == gtk_button_get_label(GTK_BUTTON(widget))) {
            found.push_back(widget);
        }
    }
    return found;
}

int mappedLabels(GtkWidget* root, const std::string& text) {
    int count = 0;
    for (GtkWidget* widget : descendants(root)) {
        // Only mapped labels count, so text in an unmapped part of the window does not.
        if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget)) && gtk_widget_get_mapped(widget)) ++count;
    }
    return count;
}

int mappedButtons(GtkWidget* root, const std::string& label) {
    int count = 0;
    for (GtkWidget* button : buttonsLabelled(root, label)) count += gtk_widget_get_mapped(button) ? 1 : 0;
    return count;
}

// The visible toplevels that pass the test.
std::vector<GtkWidget*> toplevels(const std::function<bool(GtkWidget*)>& test) {
    std::vector<GtkWidget*> found;
    // The list is freed below but not its windows; GTK does not reference each entry in it.
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        auto* widget = GTK_WIDGET(it->data);
        if (gtk_widget_get_visible(widget) && test(widget)) found.push_back(widget);
    }
    g_list_free(all);
    return found;
}

std::string runProgram(const std::vector<std::string>& arguments, int* status = nullptr) {
    std::vector<gchar*> argv;
    // The argv pointers borrow from arguments, which outlives the synchronous spawn.
    for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint exitStatus = -1;
    // Searches PATH, drops stderr and captures stdout; if the spawn fails, out stays null and the
    // status stays -1, so the result is an empty string with status -1.
    g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr, &exitStatus,
                 nullptr);
    std::string text = out ? out : "";
    g_free(out);
    if (status) *status = exitStatus;
    return text;
}

// The window's frame sits in the middle of its monitor (within the frame's own borders).
bool centred(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkWindow, &frame);
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gtk_widget_get_display(window), gdkWindow), &screen);
    // Example: a 360 px frame at x 780 on a 1920 px monitor at x 0 has centre 960 against 960, so
    // dx is 0; up to 32 px either way still counts.
    int dx = (frame.x + frame.width / 2) - (screen.x + screen.width / 2);
    int dy = (frame.y + frame.height / 2) - (screen.y + screen.height / 2);
    return std::abs(dx) <= 32 && std::abs(dy) <= 32;
}

class GtkUiDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped, not failed, outside the prepared desktop.
        if (!std::getenv("KOVRA_TEST_DESKTOP")) GTEST_SKIP() << "runs inside scripts/with-test-desktop";
        ui = makeGtkUi(queue);
        ASSERT_TRUE(ui);
        // Without style transitions a frame shows the final state, so screenshots are exact.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        // Screenshots are written here; the directory may not exist yet.
        g_mkdir_with_parents(KOVRA_TEST_ARTIFACT_DIR, 0755);
    }

    bool spin(const std::function<bool()>& done, MainQueue::Duration limit = 10s) {
        return queue.runUntil(done, limit);
    }

    // The window manager gave the window the focus (it was brought to the front).
    bool becomesActive(GtkWidget* window) {
        // Active alone is not enough; a window still marked backdrop has not been brought to the
        // front.
        return spin([window] {
            return gtk_window_is_active(GTK_WINDOW(window)) &&
                   !(gtk_widget_get_state_flags(window) & GTK_STATE_FLAG_BACKDROP);
        });
    }

    // Waits until the window is in front and has drawn itself, then saves it as a PNG.
    std::string screenshot(GtkWidget* window, const std::string& name) {
        EXPECT_TRUE(becomesActive(window)) << name << " never came to the front";
        bool drawn = false;
        // Runs after the default handler and returns FALSE so drawing goes on; the unary plus
        // turns the lambda into a function pointer for G_CALLBACK.
        gulong handler = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                                                    *static_cast<bool*>(flag) = true;
                                                    return FALSE;
                                                }),
                                                &drawn);
        // Forces a draw so the flag is set even if the window had already drawn before the handler
        // was connected.
        gtk_widget_queue_draw(window);
        bool ready = spin([&] { return drawn && gtk_widget_get_mapped(window); });
        g_signal_handler_disconnect(window, handler);
        // An empty path means failure; callers assert that it is not empty.
        if (!ready) return {};
        // Flushes pending X requests so the drawn pixels are on the server before the external
        // capture.
        gdk_display_sync(gtk_widget_get_display(window));
        std::string path = std::string(KOVRA_TEST_ARTIFACT_DIR) + "/" + name + ".png";
        char xid[32];
        // The X window id in hex, the form the import program takes for -window.
        std::snprintf(xid, sizeof xid, "0x%lx", gdk_x11_window_get_xid(gtk_widget_get_window(window)));
        int status = -1;
        runProgram({"import", "-window", xid, path}, &status);
        return status == 0 ? path : std::string();
    }

    GlibMainQueue queue;
    std::shared_ptr<ShellUi> ui;
};

// --- tray ---------------------------------------------------------------------------------

const auto shownText = &FakeStatusNotifierWatcher::shownText;

// Compares only visible exported children, position by position: separators by type alone, other
// items by shown label and enabled flag, then their submenus recursively; why gets the first
// mismatch.
bool sameMenu(const FakeStatusNotifierWatcher::Node& node, const std::vector<MenuItem>& items, std::string& why) {
    std::vector<const FakeStatusNotifierWatcher::Node*> shown;
    for (const auto& child : node.children) {
        if (child.visible) shown.push_back(&child);
    }
    if (shown.size() != items.size()) {
        why = "under \"" + node.label + "\": " + std::to_string(shown.size()) + " items, expected " +
              std::to_string(items.size());
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& exported = *shown[i];
        const MenuItem& item = items[i];
        if (item.separator != (exported.type == "separator")) {
            why = "item " + std::to_string(i) + " separator mismatch";
            return false;
        }
        if (item.separator) continue;
        if (shownText(exported.label) != item.title || exported.enabled != item.enabled) {
            why = "item " + std::to_string(i) + ": \"" + exported.label + "\" enabled " +
                  std::to_string(exported.enabled) + ", expected \"" + item.title + "\" enabled " +
                  std::to_string(item.enabled);
            return false;
        }
        if (!sameMenu(exported, item.submenu, why)) return false;
    }
    return true;
}

const FakeStatusNotifierWatcher::Node* findLabel(const FakeStatusNotifierWatcher::Node& node, const std::string& label) {
    // Depth-first, node before children; returns the first node whose shown label matches, or
    // null.
    if (shownText(node.label) == label) return &node;
    for (const auto& child : node.children) {
        if (auto* found = findLabel(child, label)) return found;
    }
    return nullptr;
}

class TrayMenu : public GtkUiDesktop {
protected:
    // Reads one StatusNotifierItem property over D-Bus; returns an empty string when the call
    // fails or does not finish within the spin limit.
    std::string property(const std::pair<std::string, std::string>& item, const char* name) {
        auto reply = watcher.call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
        if (!spin([&] { return reply->finished; }) || !reply->value) return {};
        GVariant* value = nullptr;
        g_variant_get(reply->value, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return text;
    }

    // Reads the exported layout until it shows `menu` (the export follows the GtkMenu after a
    // few main-loop turns), or the limit passes; returns the last layout read.
    FakeStatusNotifierWatcher::Node layoutShowing(const std::pair<std::string, std::string>& item, const std::string& menuPath,
                                       const StatusMenu& menu, std::string& why) {
        FakeStatusNotifierWatcher::Node last;
        auto deadline = queue.now() + 10s;
        // Polls GetLayout for up to 10 s of queue time, spinning the loop on each call so the
        // export can catch up.
        while (queue.now() < deadline) {
            auto reply = watcher.call(item.first, menuPath, "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                      G_VARIANT_TYPE("(u(ia{sv}av))"));
            if (!spin([&] { return reply->finished; }) || !reply->value) {
                why = "GetLayout failed";
                return last;
            }
            GVariant* layout = g_variant_get_child_value(reply->value, 1);
            last = FakeStatusNotifierWatcher::parseLayout(layout);
            g_variant_unref(layout);
            if (sameMenu(last, menu.items, why)) return last;
        }
        return last;
    }

    void click(const std::pair<std::string, std::string>& item, const std::string& menuPath, int id) {
        auto reply = watcher.call(item.first, menuPath, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        EXPECT_TRUE(spin([&] { return reply->finished; }));
    }

    FakeStatusNotifierWatcher watcher;
};

TEST_F(TrayMenu, TheMenuOfEachStateIsExportedAndClicksComeBackAsTheModelsItems) {
    // The fake watcher must own the watcher name, or the item would register elsewhere.
    ASSERT_TRUE(watcher.owned()) << "another watcher owns the name on this bus";
    std::vector<MenuItem> chosen;
    auto status = ui->createStatusItem([&](const MenuItem& item) { chosen.push_back(item); });
    ASSERT_TRUE(spin([&] { return watcher.item().has_value(); })) << "the item never registered";
    auto item = *watcher.item();
    std::string menuPath = property(item, "Menu");
    ASSERT_FALSE(menuPath.empty());
    EXPECT_EQ(property(item, "Title"), "Kovra");

    // A fixed instant, so the added offsets order the devices the same way on every run: id-old at
    // t0, id-new at +2 h, id-u at +3 h.
    auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000);
    const std::vector<PairedDevice> devices = {
        PairedDevice{.id = "id-new", .key = "k1", .name = "Ayşe'nin iPhone'u", .added = t0 + 2h},
        PairedDevice{.id = "id-old", .key = "k2", .name = "iPhone 15", .added = t0},
        PairedDevice{.id = "id-u", .key = "k3", .name = "Ali_iPhone", .added = t0 + 3h},
    };
    struct Case {
        const char* name;
        StatusMenuState state;
        const char* icon;
    };
    // Three menu states, each with the icon name the item must switch to.
    const Case cases[] = {
        {"signed out, nothing paired", StatusMenuState{}, "kovra-status-dimmed"},
        {"signed in, two phones", StatusMenuState{.authed = true, .devices = devices, .setupAvailable = true},
         "kovra-status"},
        {"live session", StatusMenuState{.authed = true, .liveDevice = devices[1], .devices = devices,
                                         .setupAvailable = true},
         "kovra-status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusMenu menu = buildStatusMenu(c.state);
        status->showMenu(menu);
        std::string why;
        // The returned layout is unused here; why carries the outcome.
        layoutShowing(item, menuPath, menu, why);
        EXPECT_TRUE(why.empty()) << why;
        // Polled because the IconName property can lag behind the menu.
        EXPECT_TRUE(spin([&] { return property(item, "IconName") == c.icon; })) << property(item, "IconName");
    }

    // The last menu: a disabled status line, then a device in the submenu.
    StatusMenu menu = buildStatusMenu(cases[2].state);
    std::string why;
    auto layout = layoutShowing(item, menuPath, menu, why);
    ASSERT_TRUE(why.empty()) << why;
    const auto* statusLine = findLabel(layout, "Kovra — iPhone 15 bağlı");
    const auto* device = findLabel(layout, "Ayşe'nin iPhone'u — kaldır…");
    ASSERT_TRUE(statusLine && device);
    // The disabled status line is clicked first and the device second; only the device may come
    // back through the callback.
    click(item, menuPath, statusLine->id);
    click(item, menuPath, device->id);
    ASSERT_TRUE(spin([&] { return !chosen.empty(); }));
    ASSERT_EQ(chosen.size(), 1u) << "the disabled line was reported";
    ASSERT_EQ(menu.items[4].submenu.size(), 3u);
    // The reported item must equal the model's item as a whole, including its represented object
    // and action.
    EXPECT_EQ(chosen[0], menu.items[4].submenu[1]);
    EXPECT_EQ(chosen[0].representedObject, std::optional<std::string>("id-new"));
    EXPECT_EQ(chosen[0].action, std::optional<MenuAction>(MenuAction::removeDevice));
}

TEST_F(GtkUiDesktop, WithoutAWatcherTheItemFallsBackToATrayIcon) {
    // Tray icons are found by GTK type name among visible toplevels.
    auto trayIcons = [] {
        return toplevels([](GtkWidget* widget) { return g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkTrayIcon") == 0; });
    };
    // None exists before the status item is created, so one found later is this item's fallback.
    ASSERT_TRUE(trayIcons().empty());
    auto status = ui->createStatusItem([](const MenuItem&) {});
    status->showMenu(buildStatusMenu(StatusMenuState{.authed = true}));
    // GtkStatusIcon's embedding window: it waits there for an XEmbed tray.
    EXPECT_TRUE(spin([&] { return !trayIcons().empty(); }));
}

// --- notifications ------------------------------------------------------------------------

// Copies of every Notify call on the session bus, from a monitoring connection.
class NotifyMonitor {
public:
    struct Call {
        std::string summary;
        std::string body;
    };

    // Without a private session connection the monitor stays inert and monitoring() is false.
    NotifyMonitor() {
        connection_ = Testing::privateSessionConnection();
        if (!connection_) return;
        // The filter goes in before BecomeMonitor, so no copied message can arrive unseen.
        filter_ = g_dbus_connection_add_filter(connection_, filter, this, nullptr);
        const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        // True only when the bus accepted BecomeMonitor.
        monitoring_ = reply != nullptr;
        if (reply) g_variant_unref(reply);
    }
    ~NotifyMonitor() {
        if (!connection_) return;
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    bool monitoring() const { return monitoring_; }
    // Returns a copy under the lock, since the filter appends from another thread.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // On GDBus's worker thread. Every message is taken here: a monitor must never answer.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<NotifyMonitor*>(data);
        // Only Notify calls with the notification signature are recorded; children 3 and 4 are
        // summary and body.
        if (incoming && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
            GVariant* body = g_dbus_message_get_body(message);
            if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
                const gchar* summary = nullptr;
                const gchar* text = nullptr;
                // The "&s" strings borrow from the message body; they are copied into the Call
                // before the message is released below.
                g_variant_get_child(body, 3, "&s", &summary);
                g_variant_get_child(body, 4, "&s", &text);
                std::lock_guard lock(self->mutex_);
                self->calls_.push_back({summary, text});
            }
        }
        // Copies of calls are taken here: a monitor must never answer them. Replies (to
        // BecomeMonitor) and signals go on.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        // An incoming method call is consumed: its reference is dropped and null tells GDBus to go
        // no further.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    bool monitoring_ = false;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(GtkUiDesktop, NotificationsReachTheServerTitledKovra) {
    NotifyMonitor monitor;
    ASSERT_TRUE(monitor.monitoring());
    struct Case {
        std::string text;
        std::string body;  // dunst reads bodies as markup
    };
    // Plain text must arrive unchanged, while markup characters must arrive escaped as entities in
    // the body.
    const Case cases[] = {
        {"Ayşe'nin \"iPhone\"u bu Mac'e bağlandı", "Ayşe'nin \"iPhone\"u bu Mac'e bağlandı"},
        {"<b>Ali & Veli</b> bu Mac'e bağlandı", "&lt;b&gt;Ali &amp; Veli&lt;/b&gt; bu Mac'e bağlandı"},
    };
    for (const Case& c : cases) ui->notify(c.text);
    // Both are sent before the wait, and calls[i] is assumed to match cases[i] in sending order.
    ASSERT_TRUE(spin([&] { return monitor.calls().size() >= 2; }));
    auto calls = monitor.calls();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].summary, "Kovra");
        EXPECT_EQ(calls[i].body, cases[i].body);
    }
}

// --- alerts -------------------------------------------------------------------------------

std::vector<GtkWidget*> openDialogs() {
    // Visible message dialogs only.
    return toplevels([](GtkWidget* widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
}

TEST_F(GtkUiDesktop, AlertsAnswerOnceWithTheChosenOrTheLastButton) {
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        std::vector<std::string> shown;  // left to right
        bool useDefault;                 // else closed by the window manager
        std::size_t answer;
    };
    // Buttons are given in model order and shown reversed, left to right; Return picks index 0, a
    // window-manager close picks the last index, and with no buttons a single default one answers
    // 0.
    const Case cases[] = {
        {"Return", {"İzin ver", "Reddet"}, {"Reddet", "İzin ver"}, true, 0},
        {"closed", {"Kaldır", "Vazgeç"}, {"Vazgeç", "Kaldır"}, false, 1},
        {"closed, no buttons given", {}, {"Tamam"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> answers;
        ui->showAlert(Alert{.message = "“Ali” kaldırılsın mı?", .informativeText = "Bu iPhone artık bağlanamaz.",
                            .buttons = c.buttons},
                      [&](std::size_t button) { answers.push_back(button); });
        // The answer must come later from the main loop, never from inside showAlert itself.
        EXPECT_TRUE(answers.empty()) << "answered from inside showAlert";
        ASSERT_TRUE(spin([] {
            auto dialogs = openDialogs();
            return dialogs.size() == 1 && gtk_widget_get_mapped(dialogs[0]);
        }));
        GtkWidget* dialog = openDialogs()[0];
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Kovra");
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_TRUE(becomesActive(dialog));
        // Response id 0 is the first given button; its parent is the row the shown order is read
        // from.
        GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
        ASSERT_TRUE(first);
        std::vector<std::string> shown;
        GtkWidget* row = gtk_widget_get_parent(first);
        GList* children = gtk_container_get_children(GTK_CONTAINER(row));
        for (GList* it = children; it; it = it->next) {
            if (GTK_IS_BUTTON(it->data)) shown.push_back(gtk_button_get_label(GTK_BUTTON(it->data)));
        }
        g_list_free(children);
        EXPECT_EQ(shown, c.shown);
        // The first given button is the default, which is what Return activates.
        EXPECT_TRUE(gtk_widget_has_default(first));
        if (c.useDefault) {
            gtk_window_activate_default(GTK_WINDOW(dialog));
        } else {
            gtk_window_close(GTK_WINDOW(dialog));
        }
        // Exactly one answer, and the dialog gone, before the next case opens its own.
        ASSERT_TRUE(spin([&] { return !answers.empty() && openDialogs().empty(); }));
        EXPECT_EQ(answers, std::vector<std::size_t>{c.answer});
    }
}

// --- pairing window -----------------------------------------------------------------------

PairingViewContent pairingContent() {
    // A fixed pairing URL; if QrCode::encode fails, the QR stays empty, which the test catches by
    // asserting its size.
    std::string url =
        "kovra://pair?v=1&k=BHx2Yk9wQ2V4dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGtleXRlc3Rr"
        "&s=c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2U&n=Mac&h=127.0.0.1";
    auto qr = QrCode::encode(url);
    return PairingViewContent{.title = "iPhone ekle",
                              .heading = "iPhone'daki Kovra ile okut",
                              .explanation = "Kod 5 dakika ve tek bir iPhone için geçerli. Okuttuktan sonra bu Mac'te "
                                             "onay isteyeceğim.",
                              .url = url,
                              .qr = qr.value_or(QrCode{})};
}

std::vector<GtkWidget*> windowsTitled(const char* title) {
    // Message dialogs are excluded so an alert with the same title is not counted.
    return toplevels([title](GtkWidget* widget) {
        return !GTK_IS_MESSAGE_DIALOG(widget) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), title) == 0;
    });
}

TEST_F(GtkUiDesktop, PairingWindowShowsAQrCodeThatDecodesToTheUrl) {
    PairingViewContent content = pairingContent();
    ASSERT_GT(content.qr.size, 0);
    int closedByUser = 0;
    auto view = ui->showPairingView(content, [&](PairingView&) { ++closedByUser; });
    view->setCountdown("4:59");
    ASSERT_TRUE(spin([] { return windowsTitled("iPhone ekle").size() == 1; }));
    GtkWidget* window = windowsTitled("iPhone ekle")[0];
    // The PNG is needed below for decoding the QR code from pixels.
    std::string path = screenshot(window, "pairing-window");
    ASSERT_FALSE(path.empty());

    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    EXPECT_EQ(width, 360);
    EXPECT_EQ(height, 460);
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    EXPECT_TRUE(centred(window));
    EXPECT_EQ(mappedLabels(window, "4:59"), 1);
    EXPECT_EQ(mappedLabels(window, content.heading), 1);

    int status = -1;
    // zbarimg prints the decoded data followed by a newline, hence the "\n" in the expectation.
    std::string decoded = runProgram({"zbarimg", "--raw", "-q", path}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(decoded, content.url + "\n");

    view->setCountdown("0:01");
    EXPECT_EQ(mappedLabels(window, "0:01"), 1);
    // A second close does nothing; closing from code is not reported to the user-close callback.
    view->close();
    view->close();
    EXPECT_TRUE(windowsTitled("iPhone ekle").empty());
    EXPECT_EQ(closedByUser, 0);
    view->setCountdown("0:00");  // after close: nothing to update, no crash
}

TEST_F(GtkUiDesktop, PairingWindowClosedByTheUserIsToldOnceWithTheView) {
    std::vector<PairingView*> closed;
    std::shared_ptr<PairingView> view;
    // Like the agent: close and drop the view from inside the report.
    view = ui->showPairingView(pairingContent(), [&](PairingView& v) {
        closed.push_back(&v);
        v.close();
        view.reset();
    });
    // Kept as a raw pointer to compare identity after view is reset.
    PairingView* shown = view.get();
    ASSERT_TRUE(spin([] { return windowsTitled("iPhone ekle").size() == 1; }));
    gtk_window_close(GTK_WINDOW(windowsTitled("iPhone ekle")[0]));
    ASSERT_TRUE(spin([&] { return !closed.empty(); }));
    // Reported exactly once, with the same view that was shown.
    EXPECT_EQ(closed, std::vector<PairingView*>{shown});
    EXPECT_FALSE(view);
    EXPECT_TRUE(windowsTitled("iPhone ekle").empty());
}

// --- setup window -------------------------------------------------------------------------

struct FakeSetupPlatform final : SetupPlatform {
    bool screen = true;
    bool accessibility = false;
    bool loginItem = false;
    bool registrationWorks = false;
    int accessibilityRequests = 0;
    bool screenGranted() override { return screen; }
    bool accessibilityGranted() override { return accessibility; }
    void requestScreen() override {}
    void requestAccessibility() override { ++accessibilityRequests; }
    bool loginItemEnabled() override { return loginItem; }
    // Turning on sticks only when registrationWorks; turning off always does.
    void setLoginItem(bool on) override {
        if (registrationWorks || !on) loginItem = on;
    }
};

TEST_F(GtkUiDesktop, SetupWindowFollowsThePermissionsAndItsButtonsFollowThem) {
    // The controller's refresh timer runs on this queue, which only moves when advanced by hand.
    ManualMainQueue clock;  // the controller's refresh, moved by hand
    auto platform = std::make_shared<FakeSetupPlatform>();
    int pairs = 0;
    int dones = 0;
    int closes = 0;
    std::shared_ptr<SetupWindow> window;
    // Like the application: "Bitti" closes the window from inside the click.
    auto controller = SetupController::create(clock, platform, [&] { ++pairs; }, [&] {
        ++dones;
        window->close();
    });
    window = ui->showSetupWindow(controller, [&] { ++closes; });
    EXPECT_TRUE(controller->refreshing());
    ASSERT_TRUE(spin([] { return windowsTitled("Kovra").size() == 1; }));
    GtkWidget* shown = windowsTitled("Kovra")[0];
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(shown)));
    ASSERT_FALSE(screenshot(shown, "setup-window-missing-permission").empty());
    EXPECT_TRUE(centred(shown));

    GtkWidget* done = buttonsLabelled(shown, "Bitti").at(0);
    GtkWidget* pair = buttonsLabelled(shown, "iPhone ekle…").at(0);
    // Screen is granted and accessibility is not, so one row reads "Verildi" and one shows "İzin
    // ver".
    EXPECT_EQ(mappedLabels(shown, "Verildi"), 1);
    EXPECT_EQ(mappedButtons(shown, "İzin ver"), 1);
    // Both buttons stay insensitive until every permission is granted.
    EXPECT_FALSE(gtk_widget_is_sensitive(done));
    EXPECT_FALSE(gtk_widget_is_sensitive(pair));
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(shown)), done);
    // Focus is cleared so activation goes to the default widget, not to a focused one.
    gtk_window_set_focus(GTK_WINDOW(shown), nullptr);
    gtk_window_activate_default(GTK_WINDOW(shown));
    // Neither the key activation nor direct clicks on insensitive buttons reach the callbacks.
    gtk_button_clicked(GTK_BUTTON(done));
    gtk_button_clicked(GTK_BUTTON(pair));
    EXPECT_EQ(dones, 0);
    EXPECT_EQ(pairs, 0);

    // The switch: registration refused, so it goes back off.
    GtkWidget* loginSwitch = nullptr;
    for (GtkWidget* widget : descendants(shown)) {
        if (GTK_IS_SWITCH(widget)) loginSwitch = widget;
    }
    ASSERT_TRUE(loginSwitch);
    // With registration failing, the switch goes back off and the controller state says not at
    // login.
    gtk_switch_set_active(GTK_SWITCH(loginSwitch), TRUE);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(loginSwitch)));
    EXPECT_FALSE(controller->state().atLogin);
    platform->registrationWorks = true;
    gtk_switch_set_active(GTK_SWITCH(loginSwitch), TRUE);
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(loginSwitch)));
    EXPECT_TRUE(platform->loginItem);

    // Accessibility granted elsewhere: one refresh period later the row and buttons follow.
    platform->accessibility = true;
    // One refresh period makes the controller poll the platform again.
    clock.advance(SetupController::refreshPeriod);
    ASSERT_TRUE(spin([&] { return mappedLabels(shown, "Verildi") == 2; }));
    EXPECT_EQ(mappedButtons(shown, "İzin ver"), 0);
    EXPECT_TRUE(gtk_widget_is_sensitive(done));
    EXPECT_TRUE(gtk_widget_is_sensitive(pair));
    ASSERT_FALSE(screenshot(shown, "setup-window-ready").empty());

    gtk_button_clicked(GTK_BUTTON(pair));
    EXPECT_EQ(pairs, 1);
    gtk_window_set_focus(GTK_WINDOW(shown), nullptr);
    gtk_window_activate_default(GTK_WINDOW(shown));
    // A button activated by key shows itself pressed for a moment before it clicks.
    EXPECT_TRUE(spin([&] { return dones == 1; }));

    // The close inside the done callback reported once; presenting and closing again does not
    // report again.
    EXPECT_EQ(closes, 1);
    window->present();
    window->close();
    EXPECT_EQ(closes, 1);
    // Closing the window stops the controller's refresh.
    EXPECT_FALSE(controller->refreshing());
    EXPECT_TRUE(windowsTitled("Kovra").empty());
}

TEST_F(GtkUiDesktop, SetupWindowClosedByTheUserStopsTheRefreshAndIsToldOnce) {
    ManualMainQueue clock;
    auto controller = SetupController::create(clock, std::make_shared<FakeSetupPlatform>(), [] {}, [] {});
    int closes = 0;
    auto window = ui->showSetupWindow(controller, [&] { ++closes; });
    ASSERT_TRUE(spin([] { return windowsTitled("Kovra").size() == 1; }));
    gtk_window_close(GTK_WINDOW(windowsTitled("Kovra")[0]));
    ASSERT_TRUE(spin([&] { return closes > 0; }));
    EXPECT_FALSE(controller->refreshing());
    // No timer is left pending on the manual queue after the user close.
    EXPECT_EQ(clock.timerCount(), 0u);
    // A close from code after the user's close does not report a second time.
    window->close();
    window.reset();
    EXPECT_EQ(closes, 1);
}

// --- quit ---------------------------------------------------------------------------------

TEST_F(GtkUiDesktop, QuitEndsTheLoop) {
    // Posted so quit runs from inside the gtk_main loop it must end.
    queue.post([this] { ui->quit(); });
    gtk_main();  // returns only through quit()

    bool quitLoopRan = false;
    // Given a quit callback, quit() calls it before returning, as the next check shows.
    auto withLoop = makeGtkUi(queue, [&] { quitLoopRan = true; });
    ASSERT_TRUE(withLoop);
    withLoop->quit();
    EXPECT_TRUE(quitLoopRan);
}

}  // namespace
}  // namespace Kovra
