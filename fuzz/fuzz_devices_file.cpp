#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RemoteAgentCore/PairedDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto devices = Kovra::decodeDevicesFile(text)) {
        // A file we accept must survive our own save and load unchanged.
        const auto again = Kovra::decodeDevicesFile(Kovra::encodeDevicesFile(*devices));
        if (!again || *again != *devices) std::abort();
    }
    return 0;
}
