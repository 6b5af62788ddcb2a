#pragma once

#include "ui/SetupController.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Kovra {

// Setup on an X11 desktop. "Screen recording" is the display opening with what capture needs
// (x11CapturePermission); "accessibility" is XTest being usable (InputPlatform::checkAccess).
// Neither can be granted from a settings pane here, so a request checks again and, when still
// refused, logs the reason and shows it through `explain`. The login item is the XDG autostart
// entry <config home>/autostart/<application id>.desktop starting this program.
class LinuxSetupPlatform final : public SetupPlatform {
public:
    struct Options {
        // Empty: the standard config home.
        std::filesystem::path configHome;
        // Empty: the application identifier setting.
        std::string applicationId;
        // Empty: the running binary (/proc/self/exe), or the installed one when it was replaced.
        std::filesystem::path programPath;
        // Shows a refused permission's title and the reason (an alert).
        std::function<void(const std::string& title, const std::string& reason)> explain;
        // Defaults: the real X11 checks; each gives the reason when refused.
        std::function<std::optional<std::string>()> screenCheck;
        std::function<std::optional<std::string>()> accessibilityCheck;
    };

    explicit LinuxSetupPlatform(Options options);

    bool screenGranted() override;
    bool accessibilityGranted() override;
    void requestScreen() override;
    void requestAccessibility() override;
    bool loginItemEnabled() override;
    void setLoginItem(bool on) override;

    const std::filesystem::path& autostartFile() const { return autostartFile_; }

private:
    void request(const char* title, const char* subject, const std::function<std::optional<std::string>()>& check);

    Options options_;
    std::filesystem::path autostartFile_;
};

}  // namespace Kovra
