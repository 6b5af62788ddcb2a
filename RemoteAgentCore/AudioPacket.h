#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "RemoteAgentCore/Bytes.h"

// One message on the "audio" data channel: a 16-bit big-endian sequence number followed by
// one complete Opus packet. No length, time stamp or header: the message boundary
// delimits the packet.
namespace Kovra::AudioPacket {

Bytes frame(std::uint16_t sequence, const std::uint8_t* payload, std::size_t size);
Bytes frame(std::uint16_t sequence, const Bytes& payload);

// The viewer's side: nothing for a message of 2 bytes or fewer.
std::optional<std::pair<std::uint16_t, Bytes>> parse(const std::uint8_t* data, std::size_t size);

}  // namespace Kovra::AudioPacket
