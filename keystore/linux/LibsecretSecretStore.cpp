/*
 * Implements SecretStore on the desktop Secret Service through libsecret's synchronous password
 * calls, matching items by a "service" attribute alone. A lookup that finds nothing is handed to
 * an optional earlier store, while a lookup error is reported as failed and goes no further.
 * serviceAvailable is a separate probe. It finds the session bus address, opens a private D-Bus
 * connection with a bounded handshake, and asks the bus daemon whether org.freedesktop.secrets has
 * an owner or can be activated.
 */
#include "keystore/linux/LibsecretSecretStore.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Log.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace Kovra {

namespace {

constexpr const char* secretsBusName = "org.freedesktop.secrets";
// Bounds both the handshake in connectBounded and each call in callBus.
constexpr int probeTimeoutMs = 5000;

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Items are matched by "service" only, whatever schema name they were stored under.
const SecretSchema* schema() {
    // Static, so the c_str pointer held by the schema stays valid for the life of the process.
    static const std::string name = std::string(applicationIdentifier()) + ".IdentityKey";
    // SECRET_SCHEMA_DONT_MATCH_NAME leaves the schema name out of lookups and clears; the
    // attribute list ends with a null name.
    static const SecretSchema value = {
        name.c_str(),
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &value;
}

SecretStoreError errorOf(const GError* error, const char* what) {
    // Status -1 marks a failure that came with no GError.
    if (error == nullptr) return {-1, std::string(what) + " failed"};
    return {error->code, std::string(what) + ": " + g_quark_to_string(error->domain) + ": " + error->message};
}

// The session bus address GLib itself would use, short of starting a bus (autolaunch).
std::string sessionBusAddress() {
    // A non-empty environment variable wins; otherwise the socket at $XDG_RUNTIME_DIR/bus is used,
    // but only when that directory is absolute and the path is a socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return {};
    // Escaped as a D-Bus address value before it is placed after unix:path=.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

VariantPtr callBus(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply) {
    // An error or timeout gives a null reply and the error is discarded; callers test the pointer.
    return VariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, reply,
                                                  G_DBUS_CALL_FLAGS_NONE, probeTimeoutMs, nullptr, nullptr));
}

// A private connection (the probe must not fix the process-wide bus to an address), given up
// when the bus does not finish the handshake in time.
GDBusConnection* connectBounded(const std::string& address) {
    struct Attempt {
        GDBusConnection* connection = nullptr;
        bool done = false;
    } attempt;
    // A fresh context pushed as the thread default makes the connect callback and the timeout
    // dispatch only from the loop below.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* attempt = static_cast<Attempt*>(data);
            // On failure or cancellation the finish call returns null; done is set either way,
            // which ends the loop.
            attempt->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            attempt->done = true;
        },
        &attempt);
    GSource* timeout = g_timeout_source_new(probeTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) {
            // Cancelling does not end the loop by itself; the pending connect then completes with
            // a cancellation and its callback sets done.
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timeout, context);
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    // Destroyed whether or not it fired, so its callback cannot run against the cancellable after
    // it is released.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(cancellable);
    // Popped before the unref so the thread's default context is back to what it was before the
    // call.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return attempt.connection;
}

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::shared_ptr<SecretStore> earlier) : earlier_(std::move(earlier)) {}

SecretLookup LibsecretSecretStore::lookup(std::string_view service) {
    const std::string name(service);
    GError* raw = nullptr;
    // The value and the error go into owning pointers straight away, so both are freed on every
    // return path.
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", name.c_str(), nullptr));
    ErrorPtr error(raw);
    // Checked before the value: a lookup error returns failed and is never passed on to the
    // earlier store.
    if (error) return SecretLookup::failed(errorOf(error.get(), "secret service lookup"));
    // No item here: the earlier store answers, so a key held only in the fallback file is still
    // found.
    if (!value) return earlier_ ? earlier_->lookup(service) : SecretLookup::notFound();
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // The bytes are copied out before value releases them.
    return SecretLookup::found(Bytes(bytes, bytes + size));
}

void LibsecretSecretStore::remove(std::string_view service) {
    const std::string name(service);
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", name.c_str(), nullptr);
    // The add that follows reports what matters; the reason is still worth a line.
    if (ErrorPtr error(raw); error) log("secret service clear: " + errorOf(error.get(), "failed").description);
}

std::optional<SecretStoreError> LibsecretSecretStore::add(std::string_view service, std::string_view label,
                                                          const Bytes& secret) {
    // Copied into strings so the C API gets null-terminated text.
    const std::string name(service);
    const std::string text(label);
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, text.c_str(),
                                                               value.get(), nullptr, &raw, "service", name.c_str(),
                                                               nullptr);
    ErrorPtr error(raw);
    // A false return with no GError still counts as a failure, with status -1 from errorOf.
    if (!stored || error) return errorOf(error.get(), "secret service store");
    return std::nullopt;
}

bool LibsecretSecretStore::serviceAvailable() {
    const std::string address = sessionBusAddress();
    // No address means no bus to ask; a bus is never started here.
    if (address.empty()) return false;
    std::unique_ptr<GDBusConnection, ObjectDeleter> bus(connectBounded(address));
    if (!bus) return false;

    bool available = false;
    // A null reply, from an error or a timeout, leaves available false.
    if (auto owned = callBus(bus.get(), "NameHasOwner", g_variant_new("(s)", secretsBusName), G_VARIANT_TYPE("(b)"))) {
        gboolean hasOwner = FALSE;
        g_variant_get(owned.get(), "(b)", &hasOwner);
        available = hasOwner;
    }
    if (!available) {
        // Asked only when nothing owns the name: a service that D-Bus can start on demand also
        // counts.
        if (auto names = callBus(bus.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* iter = nullptr;
            const gchar* entry = nullptr;
            g_variant_get(names.get(), "(as)", &iter);
            // With "&s", entry points into the variant and is not freed by the caller.
            while (g_variant_iter_loop(iter, "&s", &entry)) {
                if (g_strcmp0(entry, secretsBusName) == 0) available = true;
            }
            g_variant_iter_free(iter);
        }
    }
    // The private connection is closed before the unique_ptr drops its reference.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return available;
}

}  // namespace Kovra
