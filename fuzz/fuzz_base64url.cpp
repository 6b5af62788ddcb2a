#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RemoteAgentCore/Kovra.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = Kovra::dataFromBase64URL(text)) {
        // Whatever decodes must encode back to the same text.
        if (Kovra::base64URL(*bytes) != text) std::abort();
    }
    (void)Kovra::idOfKey(text);
    return 0;
}
