#pragma once

#include "media/ScreenSource.h"
#include "media/SystemAudioSource.h"

#include <memory>
#include <optional>
#include <string>

// The platform's screen and sound backends, picked at build time (X11 and PulseAudio on Linux).
namespace Kovra::MediaPlatform {

// The primary monitor of the desktop the process runs on.
std::unique_ptr<ScreenSource> makeScreenSource();

// What goes to the default output.
std::shared_ptr<SystemAudioSource> makeSystemAudioSource();

// The "screen recording" permission: nothing when capture would work, otherwise why not.
std::optional<std::string> screenCapturePermission();

}  // namespace Kovra::MediaPlatform
