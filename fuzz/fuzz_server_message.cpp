/*
 * Feeds each input to both message parsers and calls caseName on any message accepted, so crashes
 * in parsing or naming are caught.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/SignalMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto message = Kovra::KovraAgentMessage::parse(text)) (void)message->caseName();
    if (const auto message = Kovra::SignalMessage::parse(text)) (void)message->caseName();
    return 0;
}
