/*
 * Binds the platform-neutral media factories to their Linux implementations: X11 for the screen
 * and its capture check, PulseAudio for system sound.
 */
#include "media/MediaPlatform.h"

#include "media/linux/PulseSystemAudioSource.h"
#include "media/linux/X11ScreenSource.h"

namespace Kovra::MediaPlatform {

std::unique_ptr<ScreenSource> makeScreenSource() { return makeX11ScreenSource(); }

std::shared_ptr<SystemAudioSource> makeSystemAudioSource() { return std::make_shared<PulseSystemAudioSource>(); }

std::optional<std::string> screenCapturePermission() { return x11CapturePermission(); }

}  // namespace Kovra::MediaPlatform
