#pragma once

#include "media/AudioStreamer.h"
#include "session/SessionAudioEncoder.h"

#include <utility>

namespace Kovra {

// A session's audio encoder over the Opus streamer; everything runs on the audio thread.
class OpusSessionAudioEncoder final : public SessionAudioEncoder {
public:
    void encode(const PcmChunk& chunk) override { streamer_.encode(chunk); }
    void setOnPacket(PacketHandler handler) override { streamer_.onPacket = std::move(handler); }

    const AudioStreamer& streamer() const { return streamer_; }

private:
    AudioStreamer streamer_;
};

}  // namespace Kovra
