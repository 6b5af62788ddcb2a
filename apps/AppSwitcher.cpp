#include "apps/AppSwitcher.h"

#include "RemoteAgentCore/Log.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <openssl/evp.h>

namespace Kovra {

AppSwitcher::AppSwitcher(MainQueue& queue, std::shared_ptr<AppPlatform> platform)
    : queue_(queue), platform_(std::move(platform)) {}

std::vector<AppPlatform::Window> AppSwitcher::standardWindows(const AppPlatform::Application& app) {
    std::vector<AppPlatform::Window> windows;
    std::copy_if(app.windows.begin(), app.windows.end(), std::back_inserter(windows),
                 [](const AppPlatform::Window& window) { return window.standard; });
    return windows;
}

std::string AppSwitcher::base64(const Bytes& bytes) {
    if (bytes.empty()) return {};
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::vector<RunningAppInfo> AppSwitcher::runningApps() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const std::optional<std::int32_t> frontmost = platform_->frontmostPid();
    std::vector<RunningAppInfo> records;
    for (const AppPlatform::Application& app : platform_->runningApplications()) {
        if (!app.regular) continue;
        const bool hasName = app.name && !app.name->empty();
        const bool hasBundle = app.bundleID && !app.bundleID->empty();
        RunningAppInfo record;
        record.pid = app.pid;
        record.name = hasName ? *app.name : hasBundle ? *app.bundleID : std::string(unnamedApplication);
        record.bundleID = hasBundle ? *app.bundleID : std::string(substituteBundlePrefix) + std::to_string(app.pid);
        const std::vector<AppPlatform::Window> windows = standardWindows(app);
        const auto minimized = std::count_if(windows.begin(), windows.end(),
                                             [](const AppPlatform::Window& window) { return window.minimized; });
        record.state = RunningAppInfo::stateFor(frontmost && *frontmost == app.pid, app.hidden,
                                                static_cast<int>(windows.size()), static_cast<int>(minimized));
        records.push_back(std::move(record));
    }
    return RunningAppInfo::sorted(std::move(records));
}

const AppSwitcher::InstalledCache& AppSwitcher::refreshedInstalledCache() {
    const MainQueue::MonoTime now = queue_.now();
    if (installedCache_ && now - installedCache_->at < installedCacheLifetime) return *installedCache_;

    std::vector<InstalledAppInfo> found;
    std::map<std::string, std::string> urls;
    for (const std::string& folder : platform_->searchDirectories()) {
        for (AppPlatform::BundleEntry& entry : platform_->scanFolder(folder)) {
            if (!entry.listable || entry.bundleID.empty()) continue;
            found.push_back(InstalledAppInfo{entry.name, entry.bundleID});
            urls.emplace(entry.bundleID, std::move(entry.location));  // the first folder wins
        }
    }
    // The agent never offers itself: not in the list, and not launchable either, since
    // launching it again would start a second agent.
    const std::string own = platform_->ownBundleID();
    urls.erase(own);
    installedCache_ = InstalledCache{InstalledAppInfo::normalized(found, {own}), std::move(urls), now};
    return *installedCache_;
}

std::vector<InstalledAppInfo> AppSwitcher::installedApps() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    return refreshedInstalledCache().apps;
}

void AppSwitcher::launchApp(const std::string& bundleID) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const InstalledCache& cache = refreshedInstalledCache();
    const auto found = cache.urls.find(bundleID);
    if (found == cache.urls.end()) {
        log("launch refused: unknown bundle " + bundleID);
        return;
    }
    const std::string location = found->second;
    for (const AppPlatform::Application& app : platform_->runningApplications()) {
        if (app.bundleID == bundleID) {
            activate(app);
            return;
        }
    }
    if (std::optional<std::string> error = platform_->openApplication(location)) log("launch failed: " + *error);
}

std::optional<std::string> AppSwitcher::iconBase64(const std::string& bundleID) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const InstalledCache& cache = refreshedInstalledCache();
    std::optional<Bytes> png;
    if (const auto found = cache.urls.find(bundleID); found != cache.urls.end()) {
        png = platform_->bundleIconPNG(found->second);
    } else {
        // Only a real identifier finds a running application; a "pid-" substitute never does.
        const std::vector<AppPlatform::Application> apps = platform_->runningApplications();
        const auto app = std::find_if(apps.begin(), apps.end(),
                                      [&](const AppPlatform::Application& candidate) { return candidate.bundleID == bundleID; });
        if (app != apps.end()) png = platform_->applicationIconPNG(app->pid);
    }
    if (!png || png->empty()) return std::nullopt;
    return base64(*png);
}

std::optional<std::string> AppSwitcher::runningAppIconBase64(std::int32_t pid) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    std::optional<Bytes> png = platform_->applicationIconPNG(pid);
    if (!png || png->empty()) return std::nullopt;
    return base64(*png);
}

void AppSwitcher::performAction(ControlCommand::AppAction action, std::int32_t pid) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const std::vector<AppPlatform::Application> apps = platform_->runningApplications();
    const auto app = std::find_if(apps.begin(), apps.end(),
                                  [&](const AppPlatform::Application& candidate) { return candidate.pid == pid; });
    if (app == apps.end() || !app->regular) return;

    switch (action) {
    case ControlCommand::AppAction::activate:
        activate(*app);
        break;
    case ControlCommand::AppAction::hide:
        platform_->hide(*app);
        break;
    case ControlCommand::AppAction::minimize:
        for (const AppPlatform::Window& window : standardWindows(*app)) {
            if (!window.minimized) platform_->setMinimized(window.id, true);
        }
        break;
    case ControlCommand::AppAction::quit:
        platform_->terminate(*app);
        break;
    case ControlCommand::AppAction::forceQuit:
        platform_->forceTerminate(*app);
        break;
    }
}

void AppSwitcher::activate(const AppPlatform::Application& app) {
    if (app.hidden) platform_->unhide(app);
    const std::vector<AppPlatform::Window> windows = standardWindows(app);
    const bool allMinimized = std::all_of(windows.begin(), windows.end(),
                                          [](const AppPlatform::Window& window) { return window.minimized; });
    if (!windows.empty() && allMinimized) platform_->setMinimized(windows.front().id, false);

    if (windows.empty()) {
        platform_->activate(app);
        platform_->reopen(app);
        return;
    }
    // Re-read now: the window restored above may already count.
    for (const AppPlatform::Window& window : windows) {
        if (!platform_->isMinimized(window.id)) {
            platform_->raise(window.id);
            break;
        }
    }
    platform_->activate(app);
    if (platform_->frontmostPid() == app.pid) return;
    platform_->reopen(app);
}

}  // namespace Kovra
