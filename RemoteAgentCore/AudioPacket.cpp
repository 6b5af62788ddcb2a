#include "RemoteAgentCore/AudioPacket.h"

namespace Kovra::AudioPacket {

Bytes frame(std::uint16_t sequence, const std::uint8_t* payload, std::size_t size) {
    Bytes packet;
    packet.reserve(2 + size);
    packet.push_back(static_cast<std::uint8_t>(sequence >> 8));
    packet.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    if (size > 0) packet.insert(packet.end(), payload, payload + size);
    return packet;
}

Bytes frame(std::uint16_t sequence, const Bytes& payload) { return frame(sequence, payload.data(), payload.size()); }

std::optional<std::pair<std::uint16_t, Bytes>> parse(const std::uint8_t* data, std::size_t size) {
    if (size <= 2) return std::nullopt;
    const auto sequence = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    return std::pair{sequence, Bytes(data + 2, data + size)};
}

}  // namespace Kovra::AudioPacket
