#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dictation/DictationServiceInterface.h"
#include "platform/MainQueue.h"

namespace Kovra {

// Speech-to-text and transcript clean-up through the two local HTTP servers (libsoup on the
// GLib main loop). Bodies are built and replies read on background threads; completions come
// back on the main thread through the main queue. No state is kept between requests, and a
// request in flight runs to its end even when the service is destroyed first.
class DictationService final : public DictationServiceInterface {
public:
    static constexpr std::string_view defaultWhisperURL = "http://127.0.0.1:8178/inference";
    static constexpr std::string_view defaultGenerateURL = "http://127.0.0.1:11434/api/generate";
    static constexpr std::chrono::seconds defaultTimeout{60};

    // Where the servers are and how long a request may stall (socket inactivity, whole
    // seconds); tests point these elsewhere.
    struct Options {
        std::string whisperURL;
        std::string generateURL;
        std::chrono::seconds timeout;
        // The clean-up model; empty for cleanupModel().
        std::string model;
    };
    static Options defaultOptions();

    // Main thread. Nothing is contacted yet. The queue must outlive every request (it is the
    // process's main queue).
    explicit DictationService(MainQueue& queue);
    DictationService(MainQueue& queue, Options options);
    ~DictationService() override;
    DictationService(const DictationService&) = delete;
    DictationService& operator=(const DictationService&) = delete;

    // Main thread, like their completions.
    void transcribe(Bytes pcm, TranscribeCompletion done) override;
    void clean(std::string transcript, CleanCompletion done) override;
    void warmUp() override;

    // VELMOR_DICTATION_MODEL as it was at the first call (even when empty), otherwise
    // "gemma3:12b". Safe to reach first from several threads at once.
    static const std::string& cleanupModel();

    // What the service and its requests in flight share (the HTTP session, the queue, the
    // addresses); defined with the implementation.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace Kovra
