/*
 * Answers the setup controller's questions on Linux by running the permission checks and by
 * reading, writing or deleting an XDG autostart file. The constructor fills every empty option
 * with a default, so both check callbacks are always set afterwards. It also derives the autostart
 * path once; when that path is empty, the login item reads as off and cannot be changed. A request
 * re-runs its check and reports a refusal through the log and the explain callback.
 */
#include "ui/linux/LinuxSetupPlatform.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/UserDirectories.h"
#include "input/InputPlatform.h"
#include "keystore/FileIO.h"
#include "media/linux/X11ScreenSource.h"
#include "ui/AutostartEntry.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace Kovra {

namespace {

// Reads of an autostart file are capped at 64 KiB (65536 bytes); a larger file counts as no login
// item.
constexpr std::size_t entrySizeLimit = 64 * 1024;

#ifndef KOVRA_INSTALL_BINDIR
#error "KOVRA_INSTALL_BINDIR must be defined"
#endif

// Resolves the running binary through /proc/self/exe and lets AutostartEntry choose between it and
// the installed copy, using PATH and the build-time install directory. Returns an empty path when
// the link cannot be read.
std::filesystem::path runningProgram() {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const char* searchPath = std::getenv("PATH");
    return AutostartEntry::programFromRunning(target.string(), searchPath ? searchPath : "", KOVRA_INSTALL_BINDIR);
}

}  // namespace

LinuxSetupPlatform::LinuxSetupPlatform(Options options) : options_(std::move(options)) {
    if (options_.configHome.empty()) options_.configHome = UserDirectories::configHome();
    if (options_.applicationId.empty()) options_.applicationId = std::string(applicationIdentifier());
    if (!options_.screenCheck) options_.screenCheck = [] { return x11CapturePermission(); };
    if (!options_.accessibilityCheck) {
        options_.accessibilityCheck = []() -> std::optional<std::string> {
            auto access = InputPlatform::checkAccess();
            if (access.granted) return std::nullopt;
            return access.reason;
        };
    }
    if (!options_.configHome.empty()) {
        autostartFile_ = AutostartEntry::path(options_.configHome, options_.applicationId);
    }
}

// A check returns nothing when the permission is granted and a reason when it is refused, hence
// the negation.
bool LinuxSetupPlatform::screenGranted() { return !options_.screenCheck(); }

bool LinuxSetupPlatform::accessibilityGranted() { return !options_.accessibilityCheck(); }

void LinuxSetupPlatform::request(const char* title, const char* subject,
                                 const std::function<std::optional<std::string>()>& check) {
    // X11 has no prompt and no settings pane for these: what is missing is the display or one
    // of its extensions, so the best help is to say which.
    const auto refused = check();
    // Already granted: nothing is logged or shown.
    if (!refused) return;
    log(std::string(subject) + ": " + *refused);
    if (options_.explain) options_.explain(title, *refused);
}

void LinuxSetupPlatform::requestScreen() { request(SetupTexts::screenTitle, "screen recording", options_.screenCheck); }

void LinuxSetupPlatform::requestAccessibility() {
    request(SetupTexts::accessibilityTitle, "accessibility", options_.accessibilityCheck);
}

bool LinuxSetupPlatform::loginItemEnabled() {
    if (autostartFile_.empty()) return false;
    const auto read = FileIO::read(autostartFile_, entrySizeLimit);
    if (read.error || read.bytes.size() > entrySizeLimit) return false;
    return AutostartEntry::enabledIn(read.bytes);
}

void LinuxSetupPlatform::setLoginItem(bool on) {
    if (autostartFile_.empty()) {
        log("login item: no config folder");
        return;
    }
    std::error_code error;
    if (!on) {
        // A missing file makes remove return false without setting an error, so switching off an
        // absent item is silent.
        if (!std::filesystem::remove(autostartFile_, error) && error) log("login item: " + error.message());
        return;
    }
    auto program = options_.programPath.empty() ? runningProgram() : options_.programPath;
    // Only an absolute program path is written into the entry; otherwise nothing is written.
    if (program.empty() || !program.is_absolute()) {
        log("login item: the path of this program is unknown");
        return;
    }
    std::filesystem::create_directories(autostartFile_.parent_path(), error);
    if (error) {
        log("login item: " + error.message());
        return;
    }
    // writeAtomically returns an error code that is set only on failure, and the file gets mode
    // 0644.
    if (const auto written = FileIO::writeAtomically(autostartFile_, AutostartEntry::content(program.string()), 0644)) {
        log("login item: " + written.message());
    }
}

}  // namespace Kovra
