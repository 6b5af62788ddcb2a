#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

struct OpusDecoder;

namespace Kovra {

// The phone's reading of the "audio" channel: each message is a 16-bit sequence number and one
// Opus packet (48 kHz stereo). Counts packets and the sequence numbers missing between the
// first and the newest packet (the channel is unordered and unreliable: a late packet fills its
// gap again, a lost one stays missing). With a WAV path, every packet is decoded in arrival
// order, missing packets are concealed by the decoder, and 16-bit 48 kHz stereo is written.
class AudioReceiver {
public:
    AudioReceiver();
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    // Opens the WAV file; the error text when it cannot be created.
    std::optional<std::string> writeWav(const std::string& path);

    // One audio-channel message. Messages of 2 bytes or fewer are not packets and are ignored.
    void receive(const Bytes& message);

    // Completes the WAV header and closes the file; the error text on failure. Idempotent.
    std::optional<std::string> finish();

    std::uint64_t packets() const { return packets_; }
    // Sequence numbers between the first and the newest packet that never arrived.
    std::uint64_t gaps() const;
    std::uint64_t decodeErrors() const { return decodeErrors_; }
    std::uint64_t samplesWritten() const { return framesWritten_; }

private:
    void writeSamples(const std::int16_t* samples, int frames);

    std::uint64_t packets_ = 0;
    std::uint64_t decodeErrors_ = 0;
    // Sequence numbers extended past 16 bits, so that wrapping keeps counting.
    std::optional<std::int64_t> first_;
    std::int64_t newest_ = 0;
    std::uint64_t distinct_ = 0;
    std::unique_ptr<std::uint8_t[]> seenWindow_;  // which of the last 65,536 numbers arrived
    OpusDecoder* decoder_ = nullptr;
    int lastFrameSize_ = 960;
    std::FILE* wav_ = nullptr;
    std::uint64_t framesWritten_ = 0;
    bool writeFailed_ = false;
};

}  // namespace Kovra
