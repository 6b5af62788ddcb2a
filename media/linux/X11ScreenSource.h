#pragma once

#include "media/ScreenSource.h"

#include <memory>
#include <optional>
#include <string>

namespace Kovra {

// Captures the primary monitor of an X display (by default the one named by DISPLAY):
// MIT-SHM (or plain GetImage when shared memory cannot be attached), XDamage for change
// notices, XFixes for the cursor picture, XRandR for the monitor layout. Uses a connection of
// its own.
std::unique_ptr<ScreenSource> makeX11ScreenSource(std::optional<std::string> displayName = std::nullopt);

// The "screen recording" permission of X11: the display opens, has the DAMAGE extension and
// its picture can be read. Nothing when capture would work, otherwise why not.
std::optional<std::string> x11CapturePermission(std::optional<std::string> displayName = std::nullopt);

}  // namespace Kovra
