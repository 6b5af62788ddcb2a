#pragma once

#include "media/SystemAudioSource.h"

#include <functional>
#include <optional>
#include <string>

namespace Kovra {

// What a session needs from its screen capturer. The capturer is built around the session's
// video sink and delivers frames into it on its own capture thread.
class SessionCapturer {
public:
    using StartCompletion = std::function<void(std::optional<std::string> error)>;
    using AudioHandler = std::function<void(const PcmChunk&)>;

    virtual ~SessionCapturer() = default;

    // Starts capture. The completion runs once, on the main thread, with nothing on success or
    // the error's description.
    virtual void start(StartCompletion completion) = 0;
    // Stops capture and sound; safe at any time, idempotent.
    virtual void stop() = 0;
    virtual void setShowsCursor(bool shows) = 0;
    virtual void setCapturesAudio(bool captures) = 0;
    // At most this many pictures per second from the next one on; the rate controller lowers
    // it on a congested link. Main thread, at any time.
    virtual void setMaxFramerate(int framesPerSecond) = 0;
    // System sound, delivered on the capturer's audio thread. Replacing or clearing the handler
    // from the main thread is safe while sound runs: no call starts after the change.
    virtual void setOnAudio(AudioHandler handler) = 0;
};

}  // namespace Kovra
