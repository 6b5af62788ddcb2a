#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RemoteAgentCore/Kovra.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = Kovra::dataFromBase64URL(text)) {
        // Whatever decodes must survive our own encode and decode, at the same length.
        const std::string again = Kovra::base64URL(*bytes);
        if (again.size() != text.size() || Kovra::dataFromBase64URL(again) != bytes) std::abort();
    }
    (void)Kovra::idOfKey(text);
    return 0;
}
