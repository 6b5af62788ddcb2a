#include "session/ScreenSessionCapturer.h"

#include <utility>

namespace Kovra {

ScreenSessionCapturer::ScreenSessionCapturer(MainQueue& queue, std::unique_ptr<ScreenCapturer> capturer)
    : queue_(queue), capturer_(std::move(capturer)) {}

void ScreenSessionCapturer::start(StartCompletion completion) {
    MainQueue* queue = &queue_;
    capturer_->start([queue, completion = std::move(completion)](std::optional<CaptureError> error) {
        std::optional<std::string> description;
        if (error) description = error->description();
        queue->post([completion, description = std::move(description)] {
            if (completion) completion(description);
        });
    });
}

void ScreenSessionCapturer::stop() { capturer_->stop(); }

void ScreenSessionCapturer::setShowsCursor(bool shows) { capturer_->setShowsCursor(shows); }

void ScreenSessionCapturer::setCapturesAudio(bool captures) { capturer_->setCapturesAudio(captures); }

void ScreenSessionCapturer::setMaxFramerate(int framesPerSecond) { capturer_->setMaxFramerate(framesPerSecond); }

void ScreenSessionCapturer::setOnAudio(AudioHandler handler) { capturer_->setOnAudio(std::move(handler)); }

}  // namespace Kovra
