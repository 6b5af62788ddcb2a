/*
 * Builds the desktop session capturer: a ScreenCapturer fed by the platform's screen and
 * system-audio sources and writing to the given sink, wrapped in a ScreenSessionCapturer tied to
 * the main queue.
 */
#include "session/SessionPlatform.h"

#include "media/MediaPlatform.h"
#include "session/ScreenSessionCapturer.h"

#include <utility>

namespace Kovra {

std::shared_ptr<SessionCapturer> makeDesktopSessionCapturer(MainQueue& queue, std::shared_ptr<VideoSink> sink) {
    auto capturer = std::make_unique<ScreenCapturer>(std::move(sink), MediaPlatform::makeScreenSource(),
                                                     MediaPlatform::makeSystemAudioSource());
    return std::make_shared<ScreenSessionCapturer>(queue, std::move(capturer));
}

}  // namespace Kovra
