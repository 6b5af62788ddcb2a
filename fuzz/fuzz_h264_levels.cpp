#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RemoteAgentCore/H264Levels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sdp(reinterpret_cast<const char*>(data), size);
    const std::string once = Kovra::raiseH264Levels(sdp);
    // The rewrite only replaces two hex digits per match: same length, and a fixed point.
    if (once.size() != sdp.size()) std::abort();
    if (Kovra::raiseH264Levels(once) != once) std::abort();
    return 0;
}
