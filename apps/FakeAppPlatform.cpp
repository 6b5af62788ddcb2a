/*
 * Stands in for the desktop in tests by serving the public fields a test fills in. Queries return
 * the scripted applications, folders and icons. Each action first appends one text line to calls
 * and then, where actionsTakeEffect is set, changes the scripted state. Lookups by window id and
 * by pid return pointers into apps, which stay valid only until apps is resized or reassigned.
 */
#include "apps/FakeAppPlatform.h"

#include <algorithm>

namespace Kovra {

std::vector<AppPlatform::Application> FakeAppPlatform::runningApplications() { return apps; }

std::optional<std::int32_t> FakeAppPlatform::frontmostPid() { return frontmost; }

AppPlatform::Window* FakeAppPlatform::window(WindowID id) {
    for (Application& app : apps) {
        for (Window& candidate : app.windows) {
            if (candidate.id == id) return &candidate;
        }
    }
    return nullptr;
}

AppPlatform::Application* FakeAppPlatform::application(std::int32_t pid) {
    const auto found = std::find_if(apps.begin(), apps.end(), [&](const Application& app) { return app.pid == pid; });
    return found == apps.end() ? nullptr : &*found;
}

bool FakeAppPlatform::isMinimized(WindowID id) {
    const Window* found = window(id);
    return found && found->minimized;
}

void FakeAppPlatform::setMinimized(WindowID id, bool minimized) {
    calls.push_back("setMinimized " + std::to_string(id) + (minimized ? " true" : " false"));
    // The line is recorded even for an unknown window or with actions switched off, so tests can
    // check what was asked apart from what changed.
    if (Window* found = window(id); found && actionsTakeEffect) found->minimized = minimized;
}

void FakeAppPlatform::raise(WindowID id) { calls.push_back("raise " + std::to_string(id)); }

void FakeAppPlatform::activate(const Application& app) {
    calls.push_back("activate " + std::to_string(app.pid));
    // frontmost only moves to an application that has at least one window.
    if (actionsTakeEffect && !app.windows.empty()) frontmost = app.pid;
}

void FakeAppPlatform::reopen(const Application& app) { calls.push_back("reopen " + std::to_string(app.pid)); }

void FakeAppPlatform::hide(const Application& app) {
    calls.push_back("hide " + std::to_string(app.pid));
    // The pid is looked up again in apps because the argument may be a copy returned by
    // runningApplications; an unknown pid is only recorded.
    if (Application* found = application(app.pid); found && actionsTakeEffect) found->hidden = true;
}

void FakeAppPlatform::unhide(const Application& app) {
    calls.push_back("unhide " + std::to_string(app.pid));
    if (Application* found = application(app.pid); found && actionsTakeEffect) found->hidden = false;
}

void FakeAppPlatform::terminate(const Application& app) { calls.push_back("terminate " + std::to_string(app.pid)); }

void FakeAppPlatform::forceTerminate(const Application& app) {
    calls.push_back("forceTerminate " + std::to_string(app.pid));
}

std::vector<std::string> FakeAppPlatform::searchDirectories() { return folders; }

std::vector<AppPlatform::BundleEntry> FakeAppPlatform::scanFolder(const std::string& folder) {
    // Counts each call per folder, scripted or not, so tests can see how often scanning ran; an
    // unscripted folder yields no entries.
    ++scans[folder];
    const auto found = folderEntries.find(folder);
    return found == folderEntries.end() ? std::vector<BundleEntry>{} : found->second;
}

std::string FakeAppPlatform::ownBundleID() { return ownBundle; }

std::optional<std::string> FakeAppPlatform::openApplication(const std::string& location) {
    calls.push_back("open " + location);
    return openError;
}

std::optional<Bytes> FakeAppPlatform::bundleIconPNG(const std::string& location) {
    const auto found = bundleIcons.find(location);
    if (found == bundleIcons.end()) return std::nullopt;
    return found->second;
}

std::optional<Bytes> FakeAppPlatform::applicationIconPNG(std::int32_t pid) {
    const auto found = appIcons.find(pid);
    if (found == appIcons.end()) return std::nullopt;
    return found->second;
}

}  // namespace Kovra
