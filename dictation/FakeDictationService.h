/*
 * Records each transcribe and clean call with its arguments and completion, in call order, and
 * counts warm-ups, so a test can check what was asked and then call a stored completion itself to
 * answer it.
 */
#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "dictation/DictationServiceInterface.h"

#include <string>
#include <utility>
#include <vector>

namespace Kovra {

// Plays both local servers: every request waits until the test completes it.
class FakeDictationService final : public DictationServiceInterface {
public:
    struct Transcribe {
        Bytes pcm;
        TranscribeCompletion done;
    };
    struct Clean {
        std::string transcript;
        CleanCompletion done;
    };
    std::vector<Transcribe> transcribes;
    std::vector<Clean> cleans;
    // Counts warmUp calls; nothing else about them is kept.
    int warmUps = 0;

    void transcribe(Bytes pcm, TranscribeCompletion done) override {
        transcribes.push_back({std::move(pcm), std::move(done)});
    }
    void clean(std::string transcript, CleanCompletion done) override {
        cleans.push_back({std::move(transcript), std::move(done)});
    }
    void warmUp() override { ++warmUps; }
};

}  // namespace Kovra
