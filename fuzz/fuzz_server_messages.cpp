// Server texts into both message readers; any JSON they accept must also survive the
// agent's own writer and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/ServerJson.h"
#include "RemoteAgentCore/SignalMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto agentMessage = Kovra::KovraAgentMessage::parse(text);
    const auto signalMessage = Kovra::SignalMessage::parse(text);
    if (agentMessage) (void)agentMessage->caseName();
    if (signalMessage) (void)signalMessage->caseName();

    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return 0;
    const auto written = Kovra::ServerJson::write(value);
    if (!written) std::abort();  // parsed JSON is valid UTF-8 with finite numbers
    if (nlohmann::json::parse(*written, nullptr, false) != value) std::abort();
    return 0;
}
