#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <optional>
#include <string>

namespace Kovra {

// The samples of a WAV file in the phone's dictation format (16-bit PCM, one channel,
// 16,000 Hz), exactly as they are to be sent; the error text for any other file.
struct DictationWav {
    std::optional<Bytes> pcm;
    std::string error;

    static DictationWav read(const std::string& path);
    static DictationWav parse(const Bytes& file);
};

}  // namespace Kovra
