#pragma once

#include "media/VideoFrame.h"
#include "platform/MainQueue.h"
#include "session/SessionCapturer.h"

#include <memory>

namespace Kovra {

// The desktop's primary monitor and the default output's sound, captured into the session's
// video sink (on Linux: X11 at $DISPLAY and PulseAudio).
std::shared_ptr<SessionCapturer> makeDesktopSessionCapturer(MainQueue& queue, std::shared_ptr<VideoSink> sink);

}  // namespace Kovra
