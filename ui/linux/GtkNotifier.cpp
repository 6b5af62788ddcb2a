#include "ui/linux/GtkNotifier.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "ui/linux/GtkSupport.h"

#include <libnotify/notify.h>

namespace Kovra {
namespace {

bool libnotifyReady() {
    static const bool ready = [] {
        std::string name(applicationIdentifier());
        return notify_init(name.c_str()) != FALSE;
    }();
    return ready;
}

// Servers that read the body as markup would otherwise turn "<" and "&" in a device name into
// formatting.
bool serverReadsMarkup() {
    GList* caps = notify_get_server_caps();
    bool markup = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
    g_list_free_full(caps, g_free);
    return markup;
}

// Only what markup parsers take as tags or entities; quotes stay as they are, since some
// servers show entities such as &apos; literally.
std::string escapeMarkup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

bool postThroughLibnotify(const std::string& body) {
    if (!libnotifyReady()) return false;
    std::string shown = serverReadsMarkup() ? escapeMarkup(body) : body;
    NotifyNotification* notification = notify_notification_new("Kovra", shown.c_str(), nullptr);
    notify_notification_set_app_name(notification, "Kovra");
    GError* error = nullptr;
    bool shownOk = notify_notification_show(notification, &error) != FALSE;
    g_clear_error(&error);
    g_object_unref(notification);
    return shownOk;
}

void postThroughProgram(const std::string& body) {
    // "--" ends the options: a body starting with "-" stays the body.
    const gchar* argv[] = {"notify-send", "--app-name=Kovra", "--", "Kovra", body.c_str(), nullptr};
    GError* error = nullptr;
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                  nullptr, nullptr, &error);
    g_clear_error(&error);
}

}  // namespace

void postGtkNotification(const std::string& text) {
    std::string body = GtkSupport::validUtf8(text);
    if (!postThroughLibnotify(body)) postThroughProgram(body);
}

}  // namespace Kovra
