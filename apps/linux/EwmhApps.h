#pragma once

#include "apps/AppPlatform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How the windows a window manager lists (EWMH) become running applications. Plain data in,
// plain data out, so that the rules can be checked without an X server.
namespace Kovra::EwmhApps {

// One managed client window with the properties that matter here.
struct ClientWindow {
    std::uint64_t id = 0;
    std::int32_t pid = 0;             // 0 when the owning process is unknown
    std::vector<std::string> types;   // _NET_WM_WINDOW_TYPE atom names, in preference order
    std::vector<std::string> states;  // _NET_WM_STATE atom names
    bool transient = false;           // WM_TRANSIENT_FOR is set
    std::string instanceName;         // WM_CLASS, first part
    std::string className;            // WM_CLASS, second part
    std::string applicationID;        // _GTK_APPLICATION_ID
    std::string title;                // _NET_WM_NAME, else WM_NAME
};

// One installed desktop entry, as far as recognising running applications goes.
struct DesktopEntry {
    std::string id;  // desktop-file id, "org.example.App.desktop"
    std::string name;
    std::string startupWMClass;
};

// A normal window (by its first known type, or by having none and not being transient) that
// is not kept out of the task bar.
bool isStandard(const ClientWindow& window);

// The window manager marks it hidden (minimized).
bool isMinimized(const ClientWindow& window);

// The entry this window belongs to: by application id; else by the WM_CLASS instance, then by
// the WM_CLASS class, each matched against StartupWMClass first and against the entry's file
// name (ignoring ASCII case) second. The first entry in `entries` that fits wins at each step.
std::optional<std::size_t> matchEntry(const ClientWindow& window, const std::vector<DesktopEntry>& entries);

// Groups the windows by process. `stacking` is bottom to top, as _NET_CLIENT_LIST_STACKING
// gives it; each application's windows come out front to back, and applications in the order
// their topmost window appears from the top. Windows of an unknown process are left out.
// Nothing is ever hidden: X11 has no application-level hiding.
std::vector<AppPlatform::Application> applications(const std::vector<ClientWindow>& stacking,
                                                   const std::vector<DesktopEntry>& entries);

}  // namespace Kovra::EwmhApps
