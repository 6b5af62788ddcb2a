#pragma once

#include "media/ScreenCapturer.h"
#include "media/VideoFrame.h"
#include "platform/MainQueue.h"
#include "session/SessionCapturer.h"

#include <memory>
#include <optional>
#include <string>

namespace Kovra {

// A session's capturer over the screen capturer: hands the start result to the main queue
// (the capturer reports it on its capture thread) as the error's description, and passes
// everything else straight through.
class ScreenSessionCapturer final : public SessionCapturer {
public:
    ScreenSessionCapturer(MainQueue& queue, std::unique_ptr<ScreenCapturer> capturer);

    void start(StartCompletion completion) override;
    void stop() override;
    void setShowsCursor(bool shows) override;
    void setCapturesAudio(bool captures) override;
    void setMaxFramerate(int framesPerSecond) override;
    void setOnAudio(AudioHandler handler) override;

private:
    MainQueue& queue_;
    std::unique_ptr<ScreenCapturer> capturer_;
};

}  // namespace Kovra
