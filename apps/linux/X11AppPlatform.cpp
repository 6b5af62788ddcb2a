/*
 * Implements the application platform for X11 through XCB. Running applications are rebuilt on
 * each call from the window manager's client list and window properties, then grouped by EwmhApps
 * against a desktop-entry index cached for a minute. Actions are EWMH client messages, map
 * requests or a signal. The connection opens lazily in connected, which public methods pass before
 * talking to X, and is dropped on error so the next call reconnects. A window's process comes from
 * X-Resource 1.2 when present, else from _NET_WM_PID trusted only when WM_CLIENT_MACHINE is this
 * host. Only other processes of this user are kept.
 */
#include "apps/linux/X11AppPlatform.h"

#include "RemoteAgentCore/AgentSettings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <glib.h>
#include <gio/gdesktopappinfo.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace Kovra {

namespace {

// These names are interned in this order into atoms_, so each position must agree with the index
// constant used to read it (netClientList, netWmPid, ...); only the count is checked at compile
// time.
constexpr std::array<const char*, 15> atomNameList{
    "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_PID", "_NET_WM_NAME", "_NET_WM_ICON", "_NET_CLOSE_WINDOW",
    "_NET_RESTACK_WINDOW", "UTF8_STRING", "_GTK_APPLICATION_ID", "WM_CHANGE_STATE", "WM_CLIENT_MACHINE"};

// Window-manager requests from a pager-like tool (EWMH source indication 2) are honoured even
// when focus-stealing prevention would hold back an application's own.
constexpr std::uint32_t sourcePager = 2;
// The ICCCM IconicState value, sent in WM_CHANGE_STATE to ask for iconification.
constexpr std::uint32_t iconicState = 3;
// Caps on property reads, counted in 32-bit words: 65,536 windows for a client list and 4,194,304
// words (16 MiB) for one window's icon.
constexpr std::uint32_t maxWindows = 1 << 16;
constexpr std::uint32_t maxIconWords = 1 << 22;
// The entries running windows are matched against are read again as often as the switcher's
// installed list.
constexpr std::chrono::seconds entryIndexLifetime{60};

// XCB replies are allocated with malloc and released with free.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Waits for the reply. An X error, such as a window that vanished between listing and asking, is
// discarded and yields a null reply.
Reply<xcb_get_property_reply_t> takeProperty(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error), std::free);
    std::free(error);
    return reply;
}

Reply<xcb_res_query_client_ids_reply_t> takeClientIds(xcb_connection_t* connection,
                                                      xcb_res_query_client_ids_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(connection, cookie, &error), std::free);
    std::free(error);
    return reply;
}

// The process of a local client, as the X server saw it connect; remote clients have none.
std::optional<std::int32_t> localPid(const xcb_res_query_client_ids_reply_t* reply) {
    if (reply == nullptr) return std::nullopt;
    // Takes the first id whose mask says local client pid and that carries a value; a remote
    // client's reply has none and gives nothing.
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(ids.data) >= 1) {
            return static_cast<std::int32_t>(*xcb_res_client_id_value_value(ids.data));
        }
    }
    return std::nullopt;
}

// Asks from offset 0, without deleting, for at most maxLength 32-bit units of any type; longer
// values are cut off, so the default allows 4096 bytes.
xcb_get_property_cookie_t requestProperty(xcb_connection_t* connection, std::uint32_t window, std::uint32_t property,
                                          std::uint32_t maxLength = 1024) {
    return xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, maxLength);
}

std::vector<std::uint32_t> words(const xcb_get_property_reply_t* reply) {
    // Only format 32 is read as words; the value length is in bytes, hence the division by 4. An
    // absent, 8-bit or 16-bit property gives an empty list.
    if (reply == nullptr || reply->format != 32) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply) / 4;
    return std::vector<std::uint32_t>(data, data + std::max(length, 0));
}

// Each byte at or above 0x80 becomes two bytes: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
// Lower bytes are copied unchanged.
std::string latin1ToUTF8(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The property's text, up to the first NUL, as valid UTF-8 (clients may set any bytes);
// nothing unless it is UTF-8 or Latin-1 text.
std::string text(const xcb_get_property_reply_t* reply, std::uint32_t utf8Type) {
    if (reply == nullptr || reply->format != 8) return {};
    const char* data = static_cast<const char*>(xcb_get_property_value(reply));
    const std::string_view value(data, static_cast<std::size_t>(std::max(xcb_get_property_value_length(reply), 0)));
    const std::string_view first = value.substr(0, value.find('\0'));
    // STRING is Latin-1 under ICCCM and is converted; UTF8_STRING is passed through
    // g_utf8_make_valid; text of any other type is dropped.
    if (reply->type == XCB_ATOM_STRING) return latin1ToUTF8(first);
    if (reply->type != utf8Type) return {};
    gchar* valid = g_utf8_make_valid(first.data(), static_cast<gssize>(first.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

}  // namespace

// The folders and host name are fixed at construction. The size − 1 keeps a terminating NUL even
// when the name is cut. If gethostname fails, the name stays empty, which turns off the
// _NET_WM_PID fallback.
X11AppPlatform::X11AppPlatform(MainQueue& queue) : queue_(queue), folders_(DesktopEntries::applicationFolders()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) hostName_ = host;
}

X11AppPlatform::~X11AppPlatform() { disconnect(); }

// Atom numbers belong to one server, so the name cache goes with the connection.
void X11AppPlatform::disconnect() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    atomNames_.clear();
}

bool X11AppPlatform::connected() {
    // A live connection is reused. One that has failed is dropped, and a fresh connection is tried
    // from DISPLAY.
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) {
        // Errors of requests nobody waited for end up here; nothing reads them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
        return true;
    }
    disconnect();
    const char* display = std::getenv("DISPLAY");
    // Without DISPLAY there is no server to reach, and every X method then does nothing or returns
    // empty.
    if (display == nullptr || display[0] == '\0') return false;
    int screenNumber = 0;
    // xcb_connect always returns an object, so failure is read from the connection, and even a
    // failed connection must be freed.
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Advances to the screen number taken from DISPLAY, so ":0.1" selects the second root; a
    // number past the listed screens fails the connection.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return false;
    }
    connection_ = connection;
    root_ = screens.data->root;

    static_assert(atomNameList.size() == atomCount);
    // All fifteen atoms are requested before any reply is awaited, so interning costs one round
    // trip.
    std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
    for (unsigned i = 0; i < atomCount; ++i) {
        cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(atomNameList[i])), atomNameList[i]);
    }
    for (unsigned i = 0; i < atomCount; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookies[i], nullptr), std::free);
        // An atom that cannot be interned becomes None.
        atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // QueryClientIds, which tells the process behind a window, came with X-Resource 1.2.
    hasResourceExtension_ = false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_res_id);
    if (extension != nullptr && extension->present) {
        Reply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(connection_, xcb_res_query_version(connection_, 1, 2), nullptr), std::free);
        // Needs version 1.2 or later; a 1.1 server leaves pids to the _NET_WM_PID fallback.
        hasResourceExtension_ = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    return true;
}

bool X11AppPlatform::isAnotherProcessOfThisUser(std::int32_t pid) const {
    // Refuses pids below 2, this agent's own pid, and any pid whose /proc entry is missing or
    // owned by another user. Every pid kept from a window, and each one forceTerminate signals,
    // passes this check.
    if (pid <= 1 || pid == getpid()) return false;
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(pid);
    return stat(path.c_str(), &status) == 0 && status.st_uid == getuid();
}

// Resolves one window's owner with blocking requests, by the same rules clientWindows applies to
// many windows at once.
std::optional<std::int32_t> X11AppPlatform::ownerPid(std::uint32_t window) {
    std::optional<std::int32_t> pid;
    if (hasResourceExtension_) {
        const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        pid = localPid(takeClientIds(connection_, xcb_res_query_client_ids(connection_, 1, &spec)).get());
    } else {
        const auto claimed = cardinals(window, atoms_[netWmPid], 1);
        const std::string machine =
            text(takeProperty(connection_, requestProperty(connection_, window, atoms_[wmClientMachine])).get(), atoms_[utf8String]);
        pid = claimedPid(claimed, machine);
    }
    if (!pid || !isAnotherProcessOfThisUser(*pid)) return std::nullopt;
    return pid;
}

std::optional<std::int32_t> X11AppPlatform::claimedPid(const std::vector<std::uint32_t>& netWmPid,
                                                       const std::string& clientMachine) const {
    // Without X-Resource only the client's own word is left; a pid from another machine
    // would name an unrelated local process.
    if (netWmPid.empty() || hostName_.empty() || clientMachine != hostName_) return std::nullopt;
    return static_cast<std::int32_t>(netWmPid.front());
}

std::vector<std::uint32_t> X11AppPlatform::cardinals(std::uint32_t window, std::uint32_t property, std::uint32_t maxLength) {
    return words(takeProperty(connection_, requestProperty(connection_, window, property, maxLength)).get());
}

std::uint32_t X11AppPlatform::activeWindow() {
    // Reads _NET_ACTIVE_WINDOW on the root; 0 stands for none or unreadable.
    const std::vector<std::uint32_t> active = cardinals(root_, atoms_[netActiveWindow], 1);
    return active.empty() ? 0 : active.front();
}

std::vector<EwmhApps::ClientWindow> X11AppPlatform::clientWindows() {
    // Prefers the stacking list, bottom to top, and falls back to the plain client list when the
    // stacking list is empty.
    std::vector<std::uint32_t> stacking = cardinals(root_, atoms_[netClientListStacking], maxWindows);
    if (stacking.empty()) stacking = cardinals(root_, atoms_[netClientList], maxWindows);

    // All questions about all windows go out before the first answer is read.
    struct Pending {
        std::uint32_t window;
        xcb_get_property_cookie_t wmClass, types, states, transient, applicationID, netName, name, pid, machine;
        xcb_res_query_client_ids_cookie_t owner;
    };
    std::vector<Pending> pending;
    pending.reserve(stacking.size());
    for (const std::uint32_t window : stacking) {
        Pending ask{};
        ask.window = window;
        ask.wmClass = requestProperty(connection_, window, XCB_ATOM_WM_CLASS);
        ask.types = requestProperty(connection_, window, atoms_[netWmWindowType]);
        ask.states = requestProperty(connection_, window, atoms_[netWmState]);
        ask.transient = requestProperty(connection_, window, XCB_ATOM_WM_TRANSIENT_FOR, 1);
        ask.applicationID = requestProperty(connection_, window, atoms_[gtkApplicationId]);
        ask.netName = requestProperty(connection_, window, atoms_[netWmName]);
        ask.name = requestProperty(connection_, window, XCB_ATOM_WM_NAME);
        ask.pid = requestProperty(connection_, window, atoms_[netWmPid], 1);
        ask.machine = requestProperty(connection_, window, atoms_[wmClientMachine]);
        // The X-Resource query is sent only when the extension is usable; otherwise owner stays
        // zeroed and is never read.
        if (hasResourceExtension_) {
            const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            ask.owner = xcb_res_query_client_ids(connection_, 1, &spec);
        }
        pending.push_back(ask);
    }

    std::vector<EwmhApps::ClientWindow> windows;
    std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> atomLists;
    for (const Pending& ask : pending) {
        EwmhApps::ClientWindow window;
        window.id = ask.window;
        const auto wmClass = takeProperty(connection_, ask.wmClass);
        if (wmClass && wmClass->format == 8) {
            const char* data = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
            const std::string_view value(data, static_cast<std::size_t>(std::max(xcb_get_property_value_length(wmClass.get()), 0)));
            // WM_CLASS holds two NUL-terminated Latin-1 strings, instance then class, so
            // "xterm\0XTerm\0" gives instance xterm and class XTerm.
            const std::size_t split = value.find('\0');
            window.instanceName = latin1ToUTF8(value.substr(0, split));
            if (split != std::string_view::npos) {
                const std::string_view rest = value.substr(split + 1);
                window.className = latin1ToUTF8(rest.substr(0, rest.find('\0')));
            }
        }
        auto types = takeProperty(connection_, ask.types);
        auto states = takeProperty(connection_, ask.states);
        // Type and state lists stay as atom numbers until every reply is in, so all unknown names
        // can be fetched in one batch. A list not of type ATOM counts as empty.
        atomLists.emplace_back(types && types->type == XCB_ATOM_ATOM ? words(types.get()) : std::vector<std::uint32_t>{},
                               states && states->type == XCB_ATOM_ATOM ? words(states.get()) : std::vector<std::uint32_t>{});
        const auto transient = takeProperty(connection_, ask.transient);
        const std::vector<std::uint32_t> parent = transient && transient->type == XCB_ATOM_WINDOW ? words(transient.get())
                                                                                                 : std::vector<std::uint32_t>{};
        // A WM_TRANSIENT_FOR of 0 does not count as transient.
        window.transient = !parent.empty() && parent.front() != 0;
        window.applicationID = text(takeProperty(connection_, ask.applicationID).get(), atoms_[utf8String]);
        window.title = text(takeProperty(connection_, ask.netName).get(), atoms_[utf8String]);
        const std::string legacyTitle = text(takeProperty(connection_, ask.name).get(), atoms_[utf8String]);
        // _NET_WM_NAME wins; WM_NAME is used only when _NET_WM_NAME is empty.
        if (window.title.empty()) window.title = legacyTitle;
        const std::vector<std::uint32_t> netWmPid = words(takeProperty(connection_, ask.pid).get());
        const std::string machine = text(takeProperty(connection_, ask.machine).get(), atoms_[utf8String]);
        const std::optional<std::int32_t> pid =
            hasResourceExtension_ ? localPid(takeClientIds(connection_, ask.owner).get()) : claimedPid(netWmPid, machine);
        // Unknown and remote owners, this agent, and processes of other users all become pid 0,
        // which EwmhApps drops.
        window.pid = pid && isAnotherProcessOfThisUser(*pid) ? *pid : 0;
        windows.push_back(std::move(window));
    }

    // Atom names, asked for all at once and remembered for the connection's lifetime.
    std::set<std::uint32_t> unknown;
    // Only atoms not yet named on this connection are queried, and each is queried once, however
    // many windows carry it.
    for (const auto& [types, states] : atomLists) {
        for (const auto* list : {&types, &states}) {
            for (const std::uint32_t atom : *list) {
                if (!atomNames_.count(atom)) unknown.insert(atom);
            }
        }
    }
    std::vector<std::pair<std::uint32_t, xcb_get_atom_name_cookie_t>> names;
    for (const std::uint32_t atom : unknown) names.emplace_back(atom, xcb_get_atom_name(connection_, atom));
    for (const auto& [atom, cookie] : names) {
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection_, cookie, nullptr), std::free);
        // A name that cannot be fetched is remembered as empty. It then matches no known type or
        // state and is not asked for again on this connection.
        atomNames_[atom] = reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                               static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                                 : std::string();
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // windows[i] and atomLists[i] were filled in the same pass, so the indexes line up.
        for (const std::uint32_t atom : atomLists[i].first) windows[i].types.push_back(atomNames_[atom]);
        for (const std::uint32_t atom : atomLists[i].second) windows[i].states.push_back(atomNames_[atom]);
    }
    return windows;
}

const X11AppPlatform::EntryIndex& X11AppPlatform::entryIndex() {
    const MainQueue::MonoTime now = queue_.now();
    // The index is rebuilt at most once a minute by the queue's clock: built at 0 s, reused at 59
    // s, rebuilt at 60 s. Edits to desktop files in between go unseen.
    if (index_ && now - index_->at < entryIndexLifetime) return *index_;
    EntryIndex index;
    index.at = now;
    const std::string own = ownBundleID();
    for (const std::string& folder : folders_) {
        for (DesktopEntries::Entry& entry : DesktopEntries::scanFolder(folder)) {
            // Folders are scanned in order, so an id keeps its first listable occurrence.
            // Unlistable entries and this agent's own entry are left out.
            if (!entry.listable || entry.id == own || index.locations.count(entry.id)) continue;
            index.locations.emplace(entry.id, entry.location);
            index.entries.push_back({entry.id, entry.name, entry.startupWMClass});
        }
    }
    index_ = std::move(index);
    return *index_;
}

std::vector<AppPlatform::Application> X11AppPlatform::runningApplications() {
    if (!connected()) return {};
    // Window data is read fresh on each call; only the entry index is cached.
    return EwmhApps::applications(clientWindows(), entryIndex().entries);
}

std::optional<std::int32_t> X11AppPlatform::frontmostPid() {
    if (!connected()) return std::nullopt;
    const std::uint32_t active = activeWindow();
    if (active == 0) return std::nullopt;
    // The active window's owner goes through the same filter as any window, so an active window of
    // this agent or of another user gives nothing.
    return ownerPid(active);
}

bool X11AppPlatform::isMinimized(WindowID window) {
    if (!connected()) return false;
    const auto states = cardinals(static_cast<std::uint32_t>(window), atoms_[netWmState], 64);
    return std::find(states.begin(), states.end(), atoms_[netWmStateHidden]) != states.end();
}

void X11AppPlatform::sendToRoot(std::uint32_t window, std::uint32_t type, std::uint32_t d0, std::uint32_t d1,
                                std::uint32_t d2) {
    // Client messages go to the root with substructure redirect and notify masks, as EWMH asks,
    // and are not propagated. Data words past those given stay zero.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

void X11AppPlatform::setMinimized(WindowID window, bool minimized) {
    if (!connected()) return;
    const auto id = static_cast<std::uint32_t>(window);
    if (minimized) {
        sendToRoot(id, atoms_[wmChangeState], iconicState);  // what XIconifyWindow sends
    } else {
        xcb_map_window(connection_, id);  // an iconic client asks to be normal again by mapping
    }
    // Flushes so the request leaves at once instead of waiting in XCB's output buffer.
    xcb_flush(connection_);
}

void X11AppPlatform::raise(WindowID window) {
    if (!connected()) return;
    constexpr std::uint32_t noSibling = 0;
    constexpr std::uint32_t above = 0;
    // Restacks with no sibling and mode Above, which brings the window to the top, marked as a
    // pager request.
    sendToRoot(static_cast<std::uint32_t>(window), atoms_[netRestackWindow], sourcePager, noSibling, above);
    xcb_flush(connection_);
}

void X11AppPlatform::activate(const Application& app) {
    if (!connected()) return;
    // X11 activates windows, not applications: the front standard window that is not
    // minimized, else the front standard window (the window manager restores it), else any.
    std::optional<std::uint32_t> target;
    for (const Window& window : app.windows) {
        if (window.standard && !isMinimized(window.id)) {
            target = static_cast<std::uint32_t>(window.id);
            break;
        }
    }
    for (const Window& window : app.windows) {
        if (!target && window.standard) target = static_cast<std::uint32_t>(window.id);
    }
    if (!target && !app.windows.empty()) target = static_cast<std::uint32_t>(app.windows.front().id);
    if (!target) return;
    // _NET_ACTIVE_WINDOW data words: the pager source, CurrentTime, then the currently active
    // window.
    sendToRoot(*target, atoms_[netActiveWindow], sourcePager, XCB_CURRENT_TIME, activeWindow());
    xcb_flush(connection_);
}

void X11AppPlatform::reopen(const Application& app) {
    // Launching the entry again is how a running application without a window gets one (a
    // single-instance application opens a window in its running process). With windows, the
    // activation already did all X11 can do, and a new launch would start a second copy.
    const bool hasStandardWindow =
        std::any_of(app.windows.begin(), app.windows.end(), [](const Window& window) { return window.standard; });
    // Only a windowless application whose bundle id is still in the entry index is launched again.
    if (hasStandardWindow || !app.bundleID) return;
    const auto& locations = entryIndex().locations;
    if (const auto found = locations.find(*app.bundleID); found != locations.end()) openApplication(found->second);
}

void X11AppPlatform::hide(const Application& app) {
    // No application-level hiding on X11: all its standard windows are iconified.
    if (!connected()) return;
    for (const Window& window : app.windows) {
        // Windows the snapshot shows as minimized are skipped; unlike activate, this step does not
        // ask the server.
        if (window.standard && !window.minimized) sendToRoot(static_cast<std::uint32_t>(window.id), atoms_[wmChangeState], iconicState);
    }
    xcb_flush(connection_);
}

void X11AppPlatform::unhide(const Application& app) {
    if (!connected()) return;
    for (const Window& window : app.windows) {
        // Mapping an iconified window asks the window manager to restore it; non-standard windows
        // are left alone.
        if (window.standard && window.minimized) xcb_map_window(connection_, static_cast<std::uint32_t>(window.id));
    }
    xcb_flush(connection_);
}

void X11AppPlatform::terminate(const Application& app) {
    if (!connected()) return;
    for (const Window& window : app.windows) {
        // Asks every window, standard or not, to close. Each client decides for itself, so the
        // process may keep running.
        sendToRoot(static_cast<std::uint32_t>(window.id), atoms_[netCloseWindow], XCB_CURRENT_TIME, sourcePager);
    }
    xcb_flush(connection_);
}

void X11AppPlatform::forceTerminate(const Application& app) {
    // Sends SIGKILL only when the pid passes the same owner check used for windows, so a stale or
    // foreign pid is ignored. This step needs no X connection.
    if (isAnotherProcessOfThisUser(app.pid)) kill(app.pid, SIGKILL);
}

std::vector<std::string> X11AppPlatform::searchDirectories() { return folders_; }

std::vector<AppPlatform::BundleEntry> X11AppPlatform::scanFolder(const std::string& folder) {
    std::vector<BundleEntry> entries;
    for (DesktopEntries::Entry& entry : DesktopEntries::scanFolder(folder)) {
        // listable is carried over; the startup WM class has no place in BundleEntry.
        entries.push_back({std::move(entry.id), std::move(entry.name), std::move(entry.location), entry.listable});
    }
    return entries;
}

// The agent's own desktop-file id, which entryIndex leaves out of the running-application matches.
std::string X11AppPlatform::ownBundleID() { return std::string(applicationIdentifier()) + ".desktop"; }

std::optional<std::string> X11AppPlatform::openApplication(const std::string& location) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(location.c_str());
    // Failures come back as text; nullopt means GIO reported a successful launch.
    if (info == nullptr) return "cannot read " + location;
    GdkDisplay* display = gdk_display_get_default();
    // With a GDK display, the launch context comes from that display; without one, a plain GIO
    // context is used.
    GAppLaunchContext* context = display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                                    : g_app_launch_context_new();
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
    std::optional<std::string> failure;
    if (!launched) failure = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    // The context and the entry are both released after the launch attempt, whatever its outcome.
    g_object_unref(context);
    g_object_unref(info);
    return failure;
}

std::optional<Bytes> X11AppPlatform::bundleIconPNG(const std::string& location) { return icons_.entryIcon(location); }

std::optional<Bytes> X11AppPlatform::applicationIconPNG(std::int32_t pid) {
    // The application list is rebuilt from the server to find the pid; a pid that owns no listed
    // window gives nothing.
    const std::vector<Application> apps = runningApplications();
    const auto app = std::find_if(apps.begin(), apps.end(), [&](const Application& candidate) { return candidate.pid == pid; });
    if (app == apps.end()) return std::nullopt;
    // entryIcon already falls back to the generic icon, so window pixels are reached only when the
    // application has no indexed entry or its file can no longer be read.
    if (app->bundleID) {
        const auto& locations = entryIndex().locations;
        if (const auto found = locations.find(*app->bundleID); found != locations.end()) {
            if (auto png = icons_.entryIcon(found->second)) return png;
        }
    }
    // The window's own pixels: standard windows first, the front one first.
    for (const bool standard : {true, false}) {
        for (const Window& window : app->windows) {
            if (window.standard != standard) continue;
            // Reads up to maxIconWords words of _NET_WM_ICON from each window; a window without
            // usable data passes to the next.
            const auto data = cardinals(static_cast<std::uint32_t>(window.id), atoms_[netWmIcon], maxIconWords);
            if (auto png = IconRenderer::windowIcon(data)) return png;
        }
    }
    // Nothing is returned only when the generic icon cannot be rendered either.
    return icons_.namedIcon(IconRenderer::genericIcon);
}

}  // namespace Kovra
