#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "media/SystemAudioSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct OpusEncoder;

namespace Kovra {

// Turns the computer's sound into framed Opus packets for the viewer's `audio` channel:
// Opus at 96 kbit/s in 20 ms frames, each packet prefixed with a 16-bit sequence number. The
// packets always decode as 48 kHz stereo; mono input is sent as two equal channels.
//
// One streamer per session. Everything (encode and the onPacket calls it makes) happens on the
// caller's thread, the audio thread; the streamer itself is not locked.
class AudioStreamer {
public:
    using PacketHandler = std::function<void(const Bytes& packet)>;

    static constexpr int bitRate = 96000;
    // Our choice of Opus frame: 20 ms, the codec's usual trade between overhead and delay.
    static constexpr int frameMilliseconds = 20;
    // Room for one encoded packet; a single Opus frame never needs more than 1,275 bytes.
    static constexpr std::size_t maxPacketBytes = 1500;

    AudioStreamer();
    ~AudioStreamer();
    AudioStreamer(const AudioStreamer&) = delete;
    AudioStreamer& operator=(const AudioStreamer&) = delete;

    // Receives every framed packet (sequence number, then the Opus packet).
    PacketHandler onPacket;

    // Buffers the chunk's samples and emits one framed packet per complete 20 ms frame,
    // synchronously. Opus takes 8, 12, 16, 24 or 48 kHz with one or two channels; any other
    // format is logged for every chunk and dropped (we do not resample). A new input format
    // rebuilds the encoder and drops the unfinished frame of the old one.
    void encode(const PcmChunk& chunk);

    // Number of the last framed packet; 0 before the first. Runs on across encoder rebuilds.
    std::uint16_t sequence() const { return sequence_; }

    // Frames per channel of one Opus frame at the current input rate (0 without an encoder).
    int frameSize() const { return frameSize_; }

private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };

    void rebuild(const PcmFormat& format);

    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    std::optional<PcmFormat> inputFormat_;
    std::uint16_t sequence_ = 0;
    int frameSize_ = 0;
    std::vector<std::int16_t> pending_;  // stereo samples of the unfinished frame
    std::vector<std::uint8_t> packet_;   // encoder output, reused
};

// Packets go out only while the channel is open and holds at most this much unsent data;
// otherwise they are dropped, never queued.
inline constexpr std::uint64_t maxBufferedAudioBytes = 63999;

constexpr bool shouldSendAudio(bool channelOpen, std::uint64_t bufferedAmount) {
    return channelOpen && bufferedAmount <= maxBufferedAudioBytes;
}

}  // namespace Kovra
