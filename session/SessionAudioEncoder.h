#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "media/SystemAudioSource.h"

#include <functional>

namespace Kovra {

// Turns the session's system sound into framed packets for the "audio" channel. encode and the
// packet handler run on the capturer's audio thread.
class SessionAudioEncoder {
public:
    using PacketHandler = std::function<void(const Bytes& packet)>;

    virtual ~SessionAudioEncoder() = default;

    virtual void encode(const PcmChunk& chunk) = 0;
    // Set once while the session is built, before any sound flows.
    virtual void setOnPacket(PacketHandler handler) = 0;
};

}  // namespace Kovra
