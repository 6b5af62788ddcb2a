#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RemoteAgentCore/DictationCleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)Kovra::DictationCleanup::stripWhisperMarkers(text);
    // First byte splits the input into the model's answer and the transcript.
    const std::size_t split = size ? data[0] % (size + 1) : 0;
    (void)Kovra::DictationCleanup::sanitize(text.substr(0, split), text.substr(split));
    return 0;
}
