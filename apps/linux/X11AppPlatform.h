#pragma once

#include "apps/AppPlatform.h"
#include "apps/linux/DesktopEntries.h"
#include "apps/linux/EwmhApps.h"
#include "apps/linux/IconRenderer.h"
#include "platform/MainQueue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct xcb_connection_t xcb_connection_t;

namespace Kovra {

// The applications of an X11 desktop with an EWMH window manager, and the installed ones from
// the XDG .desktop files (GIO). Running applications are the processes of this user owning
// windows in _NET_CLIENT_LIST; actions are window-manager requests. Uses its own connection to
// $DISPLAY, opened on first use and again after it was lost. Main thread only.
class X11AppPlatform final : public AppPlatform {
public:
    explicit X11AppPlatform(MainQueue& queue);
    ~X11AppPlatform() override;
    X11AppPlatform(const X11AppPlatform&) = delete;
    X11AppPlatform& operator=(const X11AppPlatform&) = delete;

    std::vector<Application> runningApplications() override;
    std::optional<std::int32_t> frontmostPid() override;
    bool isMinimized(WindowID window) override;
    void setMinimized(WindowID window, bool minimized) override;
    void raise(WindowID window) override;
    void activate(const Application& app) override;
    void reopen(const Application& app) override;
    void hide(const Application& app) override;
    void unhide(const Application& app) override;
    void terminate(const Application& app) override;
    void forceTerminate(const Application& app) override;
    std::vector<std::string> searchDirectories() override;
    std::vector<BundleEntry> scanFolder(const std::string& folder) override;
    std::string ownBundleID() override;
    std::optional<std::string> openApplication(const std::string& location) override;
    std::optional<Bytes> bundleIconPNG(const std::string& location) override;
    std::optional<Bytes> applicationIconPNG(std::int32_t pid) override;

private:
    enum Atom : unsigned {
        netClientList,
        netClientListStacking,
        netActiveWindow,
        netWmState,
        netWmStateHidden,
        netWmWindowType,
        netWmPid,
        netWmName,
        netWmIcon,
        netCloseWindow,
        netRestackWindow,
        utf8String,
        gtkApplicationId,
        wmChangeState,
        wmClientMachine,
        atomCount
    };

    struct EntryIndex {
        std::vector<EwmhApps::DesktopEntry> entries;
        std::map<std::string, std::string> locations;  // id → file
        MainQueue::MonoTime at;
    };

    bool connected();
    void disconnect();
    std::vector<EwmhApps::ClientWindow> clientWindows();
    // The process of this user (not the agent) behind a window.
    std::optional<std::int32_t> ownerPid(std::uint32_t window);
    std::optional<std::int32_t> claimedPid(const std::vector<std::uint32_t>& netWmPid, const std::string& clientMachine) const;
    // A live process of this user other than the agent itself.
    bool isAnotherProcessOfThisUser(std::int32_t pid) const;
    std::vector<std::uint32_t> cardinals(std::uint32_t window, std::uint32_t property, std::uint32_t maxLength);
    std::uint32_t activeWindow();
    void sendToRoot(std::uint32_t window, std::uint32_t type, std::uint32_t d0, std::uint32_t d1 = 0,
                    std::uint32_t d2 = 0);
    const EntryIndex& entryIndex();

    MainQueue& queue_;
    const std::vector<std::string> folders_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    bool hasResourceExtension_ = false;
    std::uint32_t atoms_[atomCount] = {};
    std::map<std::uint32_t, std::string> atomNames_;
    std::string hostName_;
    std::optional<EntryIndex> index_;
    IconRenderer icons_;
};

}  // namespace Kovra
