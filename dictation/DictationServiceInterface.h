#pragma once

#include <functional>
#include <string>
#include <variant>

#include "RemoteAgentCore/Bytes.h"

namespace Kovra {

// What the session's dictation flow needs from the speech services: a transcript for the
// audio of one utterance, an optional clean-up of it, and a nudge to load the clean-up model.
// Completions run on the main thread.
class DictationServiceInterface {
public:
    // Why a transcription failed. `whisper`: the server answered, but not with a usable
    // transcript. `client`: the HTTP client's own error (refused, timed out, …). The
    // description is what a log line shows.
    struct Failure {
        enum class Kind { whisper, client };
        Kind kind;
        std::string description;
        bool operator==(const Failure&) const = default;
    };

    // The transcript (possibly empty) or the failure.
    using Transcription = std::variant<std::string, Failure>;
    using TranscribeCompletion = std::function<void(Transcription)>;
    // The text to type; the transcript itself when the clean-up could not be done.
    using CleanCompletion = std::function<void(std::string)>;

    virtual ~DictationServiceInterface() = default;

    // 16 kHz mono 16-bit PCM of one utterance.
    virtual void transcribe(Bytes pcm, TranscribeCompletion done) = 0;
    // Never fails.
    virtual void clean(std::string transcript, CleanCompletion done) = 0;
    // Fire and forget.
    virtual void warmUp() = 0;
};

}  // namespace Kovra
