#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

class MainQueue;

// What the app switcher needs from the desktop: the running applications with their windows,
// window and application actions, the installed applications one folder at a time, icons and
// launching. Main thread only. Every call reads the desktop afresh; a window or process that
// went away in the meantime makes its call do nothing.
class AppPlatform {
public:
    using WindowID = std::uint64_t;

    struct Window {
        WindowID id = 0;
        // An ordinary top-level window of the application, as opposed to panels, dialogs,
        // menus, splash screens and windows kept out of the task bar.
        bool standard = false;
        bool minimized = false;

        bool operator==(const Window&) const = default;
    };

    // One running application process.
    struct Application {
        std::int32_t pid = 0;
        std::optional<std::string> name;      // display name, when it has one
        std::optional<std::string> bundleID;  // when it is known which installed entry it is
        // One the user switches between; background helpers are not.
        bool regular = false;
        bool hidden = false;
        std::vector<Window> windows;  // front to back

        bool operator==(const Application&) const = default;
    };

    // One application found in a scanned folder.
    struct BundleEntry {
        std::string bundleID;
        std::string name;
        std::string location;  // what openApplication and bundleIconPNG take
        // False for entries that ask not to be offered to the user.
        bool listable = true;

        bool operator==(const BundleEntry&) const = default;
    };

    virtual ~AppPlatform() = default;

    // The applications running now, in the platform's order. The agent itself is never
    // among them.
    virtual std::vector<Application> runningApplications() = 0;
    // The process of the active (frontmost) application, if there is one.
    virtual std::optional<std::int32_t> frontmostPid() = 0;
    // Reads one window's minimized state now; false when it cannot be read.
    virtual bool isMinimized(WindowID window) = 0;

    virtual void setMinimized(WindowID window, bool minimized) = 0;
    // Brings one window to the front of its application's windows.
    virtual void raise(WindowID window) = 0;
    // Makes the application the active one, with its frontmost usable window focused.
    virtual void activate(const Application& app) = 0;
    // Opens the application's installed entry again so that it shows a window.
    virtual void reopen(const Application& app) = 0;
    virtual void hide(const Application& app) = 0;
    virtual void unhide(const Application& app) = 0;
    // Asks the application to quit, letting it save or refuse.
    virtual void terminate(const Application& app) = 0;
    virtual void forceTerminate(const Application& app) = 0;

    // Folders holding installed applications, in the order they are searched.
    virtual std::vector<std::string> searchDirectories() = 0;
    // The applications directly inside one folder (not in sub-folders); nothing when the
    // folder cannot be read.
    virtual std::vector<BundleEntry> scanFolder(const std::string& folder) = 0;
    // The agent's own bundle identifier, never offered to the phone.
    virtual std::string ownBundleID() = 0;

    // Launches the application at `location`; the error text when the system refuses.
    virtual std::optional<std::string> openApplication(const std::string& location) = 0;
    // The icon of the entry at `location`, or of a running application, as a 64 × 64 PNG.
    virtual std::optional<Bytes> bundleIconPNG(const std::string& location) = 0;
    virtual std::optional<Bytes> applicationIconPNG(std::int32_t pid) = 0;
};

// The desktop this agent runs on (X11 and GIO on Linux). `queue` is its clock.
std::unique_ptr<AppPlatform> makeSystemAppPlatform(MainQueue& queue);

}  // namespace Kovra
