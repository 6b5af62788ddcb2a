// The rendezvous server's decoding of agent and viewer frames. The first byte picks the
// endpoint; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tools/rendezvous/RendezvousMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto role = (data[0] & 1) ? Kovra::RendezvousRole::viewer : Kovra::RendezvousRole::agent;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // A small limit as well, so the size check is crossed both ways.
    for (const std::size_t limit : {Kovra::RendezvousMessage::maxFrameBytes, std::size_t{64}}) {
        const auto result = Kovra::RendezvousMessage::decode(role, text, limit);
        if (const auto* refusal = std::get_if<Kovra::RendezvousRefusal>(&result)) {
            if (refusal->code.empty() || refusal->message.empty()) __builtin_trap();
        } else if (std::get<Kovra::RendezvousMessage>(result).kind == Kovra::RendezvousMessage::Kind::ping &&
                   text != "ping") {
            __builtin_trap();
        }
    }
    return 0;
}
