// A small X client for the app switcher tests: opens the windows it is told to, with the
// properties a real application sets, and closes a window when the window manager asks
// (WM_DELETE_WINDOW); it exits once its last window is closed.
//   kovra_apps_test_window [--class instance,Class] [--app-id ID] [--title T] [--icon RRGGBB]
//                          [--ignore-close] --window KIND[,skip-taskbar][,transient][,iconic] ...
// KIND is normal, dialog, utility or untyped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <xcb/xcb.h>

namespace {

// One --window argument: its kind and the flags given after it.
struct WindowSpec {
    std::string kind = "normal";
    bool skipTaskbar = false;
    bool transient = false;
    bool iconic = false;
};

// Creates the atom if it does not exist yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Writes the bytes as an 8-bit property, replacing any old value. The length comes from the
// string's size, so embedded NUL bytes are kept.
void setText(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const std::string& value) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
}

// Writes a 32-bit property with one item per word, replacing any old value.
void setWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
              const std::vector<std::uint32_t>& words) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 32, static_cast<std::uint32_t>(words.size()),
                        words.data());
}

// Empty fields are kept: "a,b" gives {"a","b"}, "," gives {"",""}, and "x" gives {"x"}. The last
// piece takes the rest of the text, because npos - start is a count past the end.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Exits 2 on a bad argument, 3 if the display cannot be opened, 4 if the connection breaks, and 0
// once every window has been destroyed.
int main(int argc, char** argv) {
    std::string instance = "kovra-test", className = "Kovra-test", applicationID, title = "Kovra test window";
    std::uint32_t iconColour = 0;
    bool hasIcon = false, handleClose = true;
    std::vector<WindowSpec> specs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value. A missing value ends the program with
        // status 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--class") {
            const auto parts = split(value(), ',');
            instance = parts.at(0);
            // A lone instance, as in "--class x", leaves the class name empty; "--class ," leaves
            // both empty.
            className = parts.size() > 1 ? parts[1] : "";
        } else if (arg == "--app-id") {
            applicationID = value();
        } else if (arg == "--title") {
            title = value();
        } else if (arg == "--icon") {
            // The colour is read as hexadecimal RGB, so "00ff00" becomes 0x00FF00.
            iconColour = static_cast<std::uint32_t>(std::stoul(value(), nullptr, 16));
            hasIcon = true;
        } else if (arg == "--ignore-close") {
            handleClose = false;
        } else if (arg == "--window") {
            WindowSpec spec;
            const auto parts = split(value(), ',');
            spec.kind = parts.at(0);
            // Flags may come in any order; unknown flags are ignored.
            for (std::size_t p = 1; p < parts.size(); ++p) {
                spec.skipTaskbar = spec.skipTaskbar || parts[p] == "skip-taskbar";
                spec.transient = spec.transient || parts[p] == "transient";
                spec.iconic = spec.iconic || parts[p] == "iconic";
            }
            specs.push_back(spec);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 3;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;

    const xcb_atom_t protocols = intern(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = intern(connection, "WM_DELETE_WINDOW");
    const xcb_atom_t utf8 = intern(connection, "UTF8_STRING");
    const xcb_atom_t windowType = intern(connection, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t state = intern(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = intern(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t netName = intern(connection, "_NET_WM_NAME");
    const xcb_atom_t netPid = intern(connection, "_NET_WM_PID");
    const xcb_atom_t netIcon = intern(connection, "_NET_WM_ICON");
    const xcb_atom_t gtkApplicationID = intern(connection, "_GTK_APPLICATION_ID");

    // WM_CLASS is the instance and the class, each followed by a NUL byte.
    std::string wmClass = instance;
    wmClass.push_back('\0');
    wmClass += className;
    wmClass.push_back('\0');
    char host[256] = {};
    // One byte is held back so the name stays NUL-terminated even if it is truncated.
    gethostname(host, sizeof host - 1);

    std::vector<xcb_window_t> windows;
    for (std::size_t n = 0; n < specs.size(); ++n) {
        const WindowSpec& spec = specs[n];
        const xcb_window_t window = xcb_generate_id(connection);
        // Values follow the order of their mask bits: the background pixel comes before the event
        // mask. Structure notify is what delivers the DestroyNotify events counted below.
        const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        // Each window is offset 30 pixels from the one before, so window 2 opens at (100, 100).
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(40 + 30 * n),
                          static_cast<std::int16_t>(40 + 30 * n), 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        setText(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        setText(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        setText(connection, window, netName, utf8, title);
        setText(connection, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, host);
        setWords(connection, window, netPid, XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(getpid())});
        if (!applicationID.empty()) setText(connection, window, gtkApplicationID, utf8, applicationID);
        // Without WM_DELETE_WINDOW in WM_PROTOCOLS, the window manager has no polite close to
        // send, so --ignore-close windows stay until the process is killed.
        if (handleClose) setWords(connection, window, protocols, XCB_ATOM_ATOM, {deleteWindow});
        // WM_HINTS: input and initial state.
        const std::uint32_t inputHint = 1, stateHint = 2;
        // Flags say that the input and initial-state fields are set. Input is 1, and the initial
        // state is 3 (iconic) or 1 (normal).
        setWords(connection, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                 {inputHint | stateHint, 1, spec.iconic ? 3u : 1u, 0, 0, 0, 0, 0, 0});
        // Untyped windows get no _NET_WM_WINDOW_TYPE. Any kind that is not dialog or utility is
        // marked normal.
        if (spec.kind != "untyped") {
            const std::string typeName = spec.kind == "dialog"    ? "_NET_WM_WINDOW_TYPE_DIALOG"
                                         : spec.kind == "utility" ? "_NET_WM_WINDOW_TYPE_UTILITY"
                                                                  : "_NET_WM_WINDOW_TYPE_NORMAL";
            setWords(connection, window, windowType, XCB_ATOM_ATOM, {intern(connection, typeName.c_str())});
        }
        if (spec.skipTaskbar) setWords(connection, window, state, XCB_ATOM_ATOM, {skipTaskbar});
        // A transient window points at the first window opened. The first window itself cannot be
        // transient.
        if (spec.transient && !windows.empty()) setWords(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, {windows.front()});
        if (hasIcon) {
            std::vector<std::uint32_t> icon;
            // _NET_WM_ICON holds one image per size: width, height, then that many ARGB pixels
            // with full alpha. 2 + 256 + 2 + 1024 = 1284 words in all.
            for (const std::uint32_t size : {16u, 32u}) {
                icon.push_back(size);
                icon.push_back(size);
                icon.insert(icon.end(), std::size_t{size} * size, 0xFF000000u | iconColour);
            }
            setWords(connection, window, netIcon, XCB_ATOM_CARDINAL, icon);
        }
        xcb_map_window(connection, window);
        windows.push_back(window);
    }
    xcb_flush(connection);

    // Counts down one DestroyNotify per window, however the window was destroyed.
    std::size_t open = windows.size();
    while (open > 0) {
        xcb_generic_event_t* event = xcb_wait_for_event(connection);
        if (event == nullptr) return 4;  // the server went away
        // Clearing the top bit treats events sent by other clients the same as those from the
        // server.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            // Only a WM_DELETE_WINDOW request destroys a window. Other client messages are
            // ignored.
            if (message->type == protocols && message->data.data32[0] == deleteWindow) xcb_destroy_window(connection, message->window);
            xcb_flush(connection);
        } else if (type == XCB_DESTROY_NOTIFY) {
            --open;
        }
        std::free(event);
    }
    xcb_disconnect(connection);
    return 0;
}
