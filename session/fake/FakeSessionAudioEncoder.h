#pragma once

#include "session/SessionAudioEncoder.h"

#include <vector>

namespace Kovra {

// Records what it is asked to encode; the test emits packets through emit().
class FakeSessionAudioEncoder final : public SessionAudioEncoder {
public:
    void encode(const PcmChunk& chunk) override { encoded.push_back(chunk); }
    void setOnPacket(PacketHandler handler) override { onPacket = std::move(handler); }

    void emit(const Bytes& packet) {
        if (onPacket) onPacket(packet);
    }

    std::vector<PcmChunk> encoded;
    PacketHandler onPacket;
};

}  // namespace Kovra
