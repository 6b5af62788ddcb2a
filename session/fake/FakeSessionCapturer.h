/*
 * Stands in for the desktop capturer: start parks its completion until the test calls
 * completeStart, and each setter records its argument in call order so a test can check the
 * sequence of settings. Start, stop and handler changes can also be noted in a shared journal, to
 * order them against other fakes' calls.
 */
#pragma once

#include "media/VideoFrame.h"
#include "session/SessionCapturer.h"

#include <memory>
#include <string>
#include <vector>

namespace Kovra {

// A scriptable capturer: start waits until the test completes it.
class FakeSessionCapturer final : public SessionCapturer {
public:
    explicit FakeSessionCapturer(std::shared_ptr<VideoSink> sink) : sink(std::move(sink)) {}

    void start(StartCompletion completion) override {
        note("start capture");
        startRequests.push_back(std::move(completion));
    }
    void stop() override {
        note("stop capture");
        ++stopCount;
    }
    void setShowsCursor(bool shows) override { showsCursor.push_back(shows); }
    void setCapturesAudio(bool captures) override { capturesAudio.push_back(captures); }
    void setMaxFramerate(int framesPerSecond) override { maxFramerates.push_back(framesPerSecond); }
    void setOnAudio(AudioHandler handler) override {
        onAudio = std::move(handler);
        note(onAudio ? "set onAudio" : "clear onAudio");
    }

    // Completes the oldest start request.
    void completeStart(std::optional<std::string> error = std::nullopt) {
        // Needs a waiting request. The completion is moved out and erased before it runs, so one
        // that calls start again adds a new request instead of being found.
        auto completion = std::move(startRequests.front());
        startRequests.erase(startRequests.begin());
        completion(std::move(error));
    }

    const std::shared_ptr<VideoSink> sink;
    std::vector<StartCompletion> startRequests;
    int stopCount = 0;
    std::vector<bool> showsCursor;
    std::vector<bool> capturesAudio;
    std::vector<int> maxFramerates;
    AudioHandler onAudio;
    // When set, calls are noted here in order (a shared journal).
    std::vector<std::string>* journal = nullptr;

private:
    void note(const char* what) {
        if (journal) journal->push_back(what);
    }
};

}  // namespace Kovra
