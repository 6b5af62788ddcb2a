#pragma once

#include "media/SystemAudioSource.h"

#include <memory>

namespace Kovra {

// Records what goes to the default output (the monitor of the default PulseAudio sink, also
// served by PipeWire's pulse server) as 48 kHz stereo s16 in fragments of about 10 ms.
//
// Threading: start() and stop() are called from one thread (the main loop), never from the
// chunk handler. Chunks arrive on the source's own thread, "kovra-audio", which exists from
// start() to stop(); stop() joins it, so no chunk arrives after stop() returns. start() after
// stop() starts afresh; start() while running restarts with the new handler.
//
// A sound server that cannot be reached, or a monitor that cannot be recorded, is logged once
// per start ("audio: …") and then nothing is delivered until the next start.
class PulseSystemAudioSource final : public SystemAudioSource {
public:
    static constexpr const char* threadName = "kovra-audio";
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int fragmentMilliseconds = 10;

    PulseSystemAudioSource();
    ~PulseSystemAudioSource() override;
    PulseSystemAudioSource(const PulseSystemAudioSource&) = delete;
    PulseSystemAudioSource& operator=(const PulseSystemAudioSource&) = delete;

    void start(ChunkHandler onChunk) override;
    void stop() override;

private:
    struct Recording;
    std::unique_ptr<Recording> recording_;
};

}  // namespace Kovra
