#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RemoteAgentCore/ControlCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto command = Kovra::ControlCommand::parse(text)) {
        // A decoded command is fully validated: it must survive being looked at.
        (void)command->caseName();
        (void)(*command == *command);
    }
    return 0;
}
