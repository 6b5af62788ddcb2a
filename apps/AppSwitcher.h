#pragma once

#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/InstalledAppInfo.h"
#include "RemoteAgentCore/RunningAppInfo.h"
#include "apps/AppPlatform.h"
#include "platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovra {

// Lets the phone see and switch the computer's applications: lists the running ones with
// their window state, the installed ones (scanned at most once a minute), renders icons,
// launches an installed application and activates, hides, minimizes or quits a running one.
// One per session; main thread only.
class AppSwitcher {
public:
    static constexpr std::chrono::seconds installedCacheLifetime{60};
    // Shown for an application that has neither a name nor a bundle identifier.
    static constexpr std::string_view unnamedApplication = "Uygulama";
    // Bundle identifier of an application without one: this prefix and the pid.
    static constexpr std::string_view substituteBundlePrefix = "pid-";

    AppSwitcher(MainQueue& queue, std::shared_ptr<AppPlatform> platform);

    // The regular running applications, in list order.
    std::vector<RunningAppInfo> runningApps();

    // The installed applications for the phone, in list order; rescanned when the last scan is
    // a minute old.
    std::vector<InstalledAppInfo> installedApps();

    // Activates the application when it runs, launches it otherwise. Only identifiers found by
    // the installed scan are accepted; anything else is refused with a log line.
    void launchApp(const std::string& bundleID);

    // Standard Base64 of the 64 × 64 PNG icon of an installed or running application.
    std::optional<std::string> iconBase64(const std::string& bundleID);
    // The same for the running application with this pid (the icons sent after a list).
    std::optional<std::string> runningAppIconBase64(std::int32_t pid);

    // Acts only on a pid that is a regular running application right now; anything else is
    // ignored silently.
    void performAction(ControlCommand::AppAction action, std::int32_t pid);

    // The application's standard windows, front to back.
    static std::vector<AppPlatform::Window> standardWindows(const AppPlatform::Application& app);

    // Standard Base64 (RFC 4648 section 4) with padding and no line breaks.
    static std::string base64(const Bytes& bytes);

private:
    struct InstalledCache {
        std::vector<InstalledAppInfo> apps;
        std::map<std::string, std::string> urls;  // bundle identifier → location
        MainQueue::MonoTime at;
    };

    const InstalledCache& refreshedInstalledCache();
    void activate(const AppPlatform::Application& app);

    MainQueue& queue_;
    std::shared_ptr<AppPlatform> platform_;
    std::optional<InstalledCache> installedCache_;
};

}  // namespace Kovra
