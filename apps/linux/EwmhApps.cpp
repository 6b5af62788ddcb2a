/*
 * Turns the client windows a window manager reports into running applications without needing an X
 * connection. Windows are grouped by process, and each one is classed as standard or not and
 * minimized or not. An application takes its identity from the first desktop entry its windows
 * match, standard windows first. Without a match, the name falls back to WM_CLASS or the title and
 * no bundle id is set.
 */
#include "apps/linux/EwmhApps.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace Kovra::EwmhApps {

namespace {

constexpr std::string_view typePrefix = "_NET_WM_WINDOW_TYPE_";
// These are the types EWMH defines; any other name after the prefix counts as a vendor type and is
// skipped.
constexpr std::array<std::string_view, 14> knownTypes{
    "DESKTOP", "DOCK", "TOOLBAR", "MENU", "UTILITY", "SPLASH", "DIALOG",
    "DROPDOWN_MENU", "POPUP_MENU", "TOOLTIP", "NOTIFICATION", "COMBO", "DND", "NORMAL"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Only A to Z are folded; every other byte must match exactly.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Drops one trailing ".desktop" when something remains: "org.example.App.desktop" gives
// "org.example.App".
std::string_view stem(std::string_view id) {
    constexpr std::string_view suffix = ".desktop";
    if (id.size() > suffix.size() && id.substr(id.size() - suffix.size()) == suffix) id.remove_suffix(suffix.size());
    return id;
}

}  // namespace

bool isStandard(const ClientWindow& window) {
    // A window kept off the taskbar is never standard, whatever its type.
    if (contains(window.states, "_NET_WM_STATE_SKIP_TASKBAR")) return false;
    // The first type the window manager knows decides; vendor types before it are skipped.
    for (const std::string& type : window.types) {
        const std::string_view name(type);
        if (name.substr(0, typePrefix.size()) != typePrefix) continue;
        const std::string_view kind = name.substr(typePrefix.size());
        if (std::find(knownTypes.begin(), knownTypes.end(), kind) == knownTypes.end()) continue;
        // With types _NET_WM_WINDOW_TYPE_DIALOG then _NET_WM_WINDOW_TYPE_NORMAL the answer is
        // false, because DIALOG is met first.
        return kind == "NORMAL";
    }
    // Untyped transient windows are dialogs.
    return !window.transient;
}

bool isMinimized(const ClientWindow& window) { return contains(window.states, "_NET_WM_STATE_HIDDEN"); }

std::optional<std::size_t> matchEntry(const ClientWindow& window, const std::vector<DesktopEntry>& entries) {
    const auto first = [&](auto&& fits) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (fits(entries[i])) return i;
        }
        return std::nullopt;
    };
    if (!window.applicationID.empty()) {
        // The GTK id "org.example.App" must equal the file name "org.example.App.desktop"; this
        // match beats every WM_CLASS rule.
        const std::string id = window.applicationID + ".desktop";
        if (auto found = first([&](const DesktopEntry& entry) { return entry.id == id; })) return found;
    }
    // The instance first: it is what a user or launcher sets per program (xterm -name ...),
    // while many programs share one class.
    for (const std::string* wmClass : {&window.instanceName, &window.className}) {
        if (wmClass->empty()) continue;
        // For each WM_CLASS part, an exact StartupWMClass anywhere in the list beats a file-name
        // match: instance "term" finds an entry declaring StartupWMClass term before one named
        // Term.desktop.
        if (auto found = first([&](const DesktopEntry& entry) { return entry.startupWMClass == *wmClass; })) return found;
        if (auto found = first([&](const DesktopEntry& entry) { return equalIgnoringASCIICase(stem(entry.id), *wmClass); }))
            return found;
    }
    return std::nullopt;
}

std::vector<AppPlatform::Application> applications(const std::vector<ClientWindow>& stacking,
                                                   const std::vector<DesktopEntry>& entries) {
    std::vector<std::int32_t> order;
    std::map<std::int32_t, std::vector<const ClientWindow*>> byProcess;  // front to back
    // Walks from the top of the stack down. Each pid's first window is therefore its frontmost,
    // and order lists pids by their topmost window. Windows with pid 0 or below are dropped.
    for (auto window = stacking.rbegin(); window != stacking.rend(); ++window) {
        if (window->pid <= 0) continue;
        auto& windows = byProcess[window->pid];
        if (windows.empty()) order.push_back(window->pid);
        windows.push_back(&*window);
    }

    std::vector<AppPlatform::Application> apps;
    for (const std::int32_t pid : order) {
        const std::vector<const ClientWindow*>& windows = byProcess[pid];
        // Standard windows speak for the application first, the front one first.
        std::vector<const ClientWindow*> candidates;
        // Standard windows come first, and each group keeps its front-to-back order.
        for (const bool standard : {true, false}) {
            for (const ClientWindow* window : windows) {
                if (isStandard(*window) == standard) candidates.push_back(window);
            }
        }

        AppPlatform::Application app;
        app.pid = pid;
        for (const ClientWindow* window : windows) {
            const bool standard = isStandard(*window);
            app.regular = app.regular || standard;
            app.windows.push_back({window->id, standard, isMinimized(*window)});
        }
        for (const ClientWindow* window : candidates) {
            // The first candidate that matches supplies both id and name; the entry's name is
            // taken even when it is empty.
            if (auto entry = matchEntry(*window, entries)) {
                app.bundleID = entries[*entry].id;
                app.name = entries[*entry].name;
                break;
            }
        }
        // Runs only when no entry matched: it tries class, then instance, then title, for each
        // candidate in order.
        if (!app.name) {
            for (const ClientWindow* window : candidates) {
                for (const std::string* name : {&window->className, &window->instanceName, &window->title}) {
                    if (!name->empty()) {
                        app.name = *name;
                        break;
                    }
                }
                if (app.name) break;
            }
        }
        apps.push_back(std::move(app));
    }
    return apps;
}

}  // namespace Kovra::EwmhApps
