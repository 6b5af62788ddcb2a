#pragma once

#include "apps/AppPlatform.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// A scripted desktop for tests: the test fills in the applications, folders and icons; every
// action is recorded as one line ("activate 42", "setMinimized 7 true", "open /apps/a", ...).
// Window actions change the scripted state the way a window manager would, unless
// `actionsTakeEffect` is cleared.
class FakeAppPlatform final : public AppPlatform {
public:
    std::vector<Application> apps;
    std::optional<std::int32_t> frontmost;
    std::vector<std::string> folders;
    std::map<std::string, std::vector<BundleEntry>> folderEntries;
    std::string ownBundle = "dev.kovra.agent.desktop";
    std::map<std::string, Bytes> bundleIcons;   // by location
    std::map<std::int32_t, Bytes> appIcons;     // by pid
    std::optional<std::string> openError;       // what openApplication reports
    bool actionsTakeEffect = true;

    std::vector<std::string> calls;
    std::map<std::string, int> scans;  // folder → times scanned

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

    // The scripted window, wherever it is; nullptr if there is none.
    Window* window(WindowID id);
    Application* application(std::int32_t pid);
};

}  // namespace Kovra
