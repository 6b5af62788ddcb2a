/*
 * Plays the tray host's side of StatusNotifier on a private bus connection. The constructor
 * exports a watcher object described by the embedded introspection XML and then asks the bus for
 * the watcher name. After that, items register through methodCalled and find themselves listed
 * through propertyRead. call and parseLayout let a test drive an item's menu: call starts an
 * asynchronous call whose Reply fills in as the main context runs, and parseLayout turns a
 * returned layout into a tree of Nodes.
 */
#include "tests/support/ui/FakeStatusNotifierWatcher.h"

namespace Kovra::Testing {
namespace {

constexpr const char* watcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Flagged as a message bus connection, it gets a unique name of its own, apart from the process's
// shared connection. Returns null when no session bus address is found or the connection fails.
GDBusConnection* privateSessionConnection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
}

std::string FakeStatusNotifierWatcher::shownText(const std::string& label) {
    std::string text;
    // Example: "_Open__file_" gives "Open_file". The first underscore marks a mnemonic and is
    // dropped, the pair becomes one underscore, and a trailing lone underscore is dropped as well.
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '_') {
            text += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '_') {
            text += '_';
            ++i;
        }
    }
    return text;
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() {
    connection_ = privateSessionConnection();
    // Without a bus, nothing is exported and owned() stays false.
    if (!connection_) return;

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {methodCalled, propertyRead, nullptr, {}};
    // The object is exported before the name is requested, so an item that sees the name appear
    // can call it at once.
    registrationId_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);

    // Synchronous: nothing on this connection's side needs the main context to answer.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Any other result, or no reply within 5000 ms, leaves owned_ false.
        owned_ = result == 1;  // PRIMARY_OWNER
        g_variant_unref(reply);
    }
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    if (!connection_) return;
    // registrationId_ stays 0 when the export failed, and then there is nothing to unregister.
    if (registrationId_) g_dbus_connection_unregister_object(connection_, registrationId_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

void FakeStatusNotifierWatcher::methodCalled(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Only the first item is recorded. Later item registrations and every host registration get an
    // empty reply and are otherwise ignored.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && !self->item_) {
        // Items name either their bus name (path is the standard one) or their object path.
        if (service[0] == '/') {
            // An object path alone means the item lives on the caller's connection, so the
            // sender's unique name is paired with that path.
            self->item_ = std::make_pair(std::string(sender), std::string(service));
        } else {
            self->item_ = std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::propertyRead(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    // Always reports a host as registered.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // The listed entry is the bus name followed directly by the path, as in
    // ":1.5/StatusNotifierItem". Before any item registers, the array is empty.
    if (self->item_) g_variant_builder_add(&items, "s", (self->item_->first + self->item_->second).c_str());
    return g_variant_builder_end(&items);
}

std::shared_ptr<FakeStatusNotifierWatcher::Reply> FakeStatusNotifierWatcher::call(const std::string& bus, const std::string& path,
                                                           const char* interface, const char* method,
                                                           GVariant* parameters, const GVariantType* replyType) {
    auto reply = std::make_shared<Reply>();
    g_dbus_connection_call(
        connection_, bus.c_str(), path.c_str(), interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The heap copy of the shared pointer, passed as user data, keeps the Reply alive
            // until this callback runs, even if the caller has dropped its own copy. Deleting it
            // here releases that extra reference.
            auto* pending = static_cast<std::shared_ptr<Reply>*>(data);
            (*pending)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            (*pending)->finished = true;
            delete pending;
        },
        new std::shared_ptr<Reply>(reply));
    return reply;
}

FakeStatusNotifierWatcher::Node FakeStatusNotifierWatcher::parseLayout(GVariant* layout) {
    Node node;
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // A layout is (id, properties, children), and each child is a variant boxing another such
    // triple. The @ formats take new references to the properties and the children, which are
    // released at the end.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    node.id = id;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) node.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) node.type = text;
    gboolean flag = TRUE;
    // enabled and visible default to true when the item leaves them out; a missing label or type
    // stays empty.
    if (g_variant_lookup(properties, "enabled", "b", &flag)) node.enabled = flag;
    flag = TRUE;
    if (g_variant_lookup(properties, "visible", "b", &flag)) node.visible = flag;
    gsize count = g_variant_n_children(children);
    for (gsize i = 0; i < count; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        node.children.push_back(parseLayout(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return node;
}

}  // namespace Kovra::Testing
