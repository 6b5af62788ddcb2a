#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra::Testing {

// A connection of its own to the session bus (not the shared one), or null without a bus.
GDBusConnection* privateSessionConnection();

// A tray host's side of the session bus, enough for one StatusNotifier item: it owns
// org.kde.StatusNotifierWatcher on a connection of its own, records the items that register,
// and calls the item's menu (com.canonical.dbusmenu) asynchronously, so that the item, served
// on the same thread's main context, can answer while the caller iterates that context.
class FakeStatusNotifierWatcher {
public:
    // One node of the exported menu layout.
    struct Node {
        int id = 0;
        std::string type;   // "separator" or empty
        std::string label;
        bool enabled = true;
        bool visible = true;
        std::vector<Node> children;
    };

    FakeStatusNotifierWatcher();
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    // The name is owned (the bus answered the request).
    bool owned() const { return owned_; }
    // The bus name and object path of the first item that registered.
    std::optional<std::pair<std::string, std::string>> item() const { return item_; }

    struct Reply {
        bool finished = false;
        GVariant* value = nullptr;  // nullptr on error
        ~Reply() {
            if (value) g_variant_unref(value);
        }
    };
    // Starts an asynchronous call; the reply fills in once the caller iterates the context.
    std::shared_ptr<Reply> call(const std::string& bus, const std::string& path, const char* interface,
                                const char* method, GVariant* parameters, const GVariantType* replyType);

    static Node parseLayout(GVariant* layout);
    // The text a host shows for a dbusmenu label: "__" is an underscore, a single "_" marks the
    // mnemonic and is not shown.
    static std::string shownText(const std::string& label);

private:
    GDBusConnection* connection_ = nullptr;
    guint ownerId_ = 0;
    guint registrationId_ = 0;
    bool owned_ = false;
    std::optional<std::pair<std::string, std::string>> item_;

    static void methodCalled(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* propertyRead(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer self);
};

}  // namespace Kovra::Testing
