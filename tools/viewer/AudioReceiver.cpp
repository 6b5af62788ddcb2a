/*
 * Tracks, and optionally decodes, the Opus packets of the audio channel. receive parses each
 * message, extends its 16-bit sequence number against the newest one seen and marks it in a
 * 65,536-slot window. Once writeWav has made a decoder, receive also conceals the missing packets
 * and appends the decoded PCM. The WAV file starts with a blank 44-byte header, which finish fills
 * in from framesWritten_ before closing the file; the destructor calls finish. gaps compares the
 * span from first_ to newest_ with the number of distinct numbers seen.
 */
#include "tools/viewer/AudioReceiver.h"

#include "RemoteAgentCore/AudioPacket.h"

#include <opus/opus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Kovra {

namespace {

constexpr int sampleRate = 48000;
constexpr int channels = 2;
// The longest Opus packet: 120 ms.
constexpr int maxFrames = sampleRate * 120 / 1000;
// Longer runs of missing packets are not concealed: the decoder would only fade to silence.
constexpr std::int64_t maxConcealedPackets = 50;

// Little-endian: for value 0x1234 and 2 bytes, at[0] is 0x34 and at[1] is 0x12.
void putLE(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

// The trailing () zero-fills the window, so no number counts as seen at first.
AudioReceiver::AudioReceiver() : seenWindow_(new std::uint8_t[65536]()) {}

AudioReceiver::~AudioReceiver() {
    finish();
    if (decoder_) opus_decoder_destroy(decoder_);
}

std::optional<std::string> AudioReceiver::writeWav(const std::string& path) {
    int error = OPUS_OK;
    // receive decodes only once decoder_ exists; without a call to writeWav it only counts
    // packets.
    decoder_ = opus_decoder_create(sampleRate, channels, &error);
    if (!decoder_ || error != OPUS_OK) return "cannot start the Opus decoder";
    wav_ = std::fopen(path.c_str(), "wb");
    if (!wav_) return "cannot create " + path + ": " + std::strerror(errno);
    std::uint8_t header[44] = {};  // completed by finish()
    if (std::fwrite(header, 1, sizeof header, wav_) != sizeof header) writeFailed_ = true;
    return std::nullopt;
}

void AudioReceiver::receive(const Bytes& message) {
    const auto packet = AudioPacket::parse(message.data(), message.size());
    if (!packet) return;
    ++packets_;
    const std::uint16_t number = packet->first;
    std::int64_t extended = number;
    std::int64_t missingBefore = 0;
    if (!first_) {
        first_ = newest_ = extended;
    } else {
        // The number nearest to the newest one, forward or back.
        const std::int64_t delta = std::int16_t(std::uint16_t(number - std::uint16_t(newest_)));
        // Casting the difference to int16 gives -32768 to 32767. With newest_ 65535 and number 2
        // the delta is 3, extended becomes 65538, and the two numbers between them count as
        // missing.
        extended = newest_ + delta;
        // Only a newer number moves newest_ and triggers concealment. A late one (delta 0 or less)
        // is decoded at once with nothing concealed.
        if (delta > 0) {
            missingBefore = delta - 1;
            // Slots that fall out of the window are reused for the new numbers.
            for (std::int64_t n = newest_ + 1; n <= extended; ++n) seenWindow_[std::uint16_t(n)] = 0;
            newest_ = extended;
        }
        if (extended < *first_) first_ = extended;
    }
    // The window is indexed by the raw 16-bit number, which equals extended modulo 65,536. A
    // duplicate counts in packets_ but not in distinct_.
    if (!seenWindow_[number]) {
        seenWindow_[number] = 1;
        ++distinct_;
    }

    if (!decoder_) return;
    std::vector<std::int16_t> pcm(std::size_t(maxFrames) * channels);
    // A null payload makes the decoder conceal a lost packet. It produces lastFrameSize_ frames
    // (960, which is 20 ms, until a packet has been decoded) for each of at most 50 missing
    // packets.
    for (std::int64_t i = 0; i < std::min(missingBefore, maxConcealedPackets); ++i) {
        const int frames = opus_decode(decoder_, nullptr, 0, pcm.data(), lastFrameSize_, 0);
        if (frames > 0) writeSamples(pcm.data(), frames);
    }
    const Bytes& payload = packet->second;
    // maxFrames (5,760, which is 120 ms) is the room given, so any legal packet fits. A packet
    // that fails to decode writes nothing and leaves lastFrameSize_ as it was.
    const int frames = opus_decode(decoder_, payload.data(), opus_int32(payload.size()), pcm.data(), maxFrames, 0);
    if (frames < 0) {
        ++decodeErrors_;
        return;
    }
    lastFrameSize_ = frames;
    writeSamples(pcm.data(), frames);
}

std::uint64_t AudioReceiver::gaps() const {
    if (!first_) return 0;
    // For example, with first 10, newest 14 and numbers 10, 11, 13 and 14 received, the span is 5
    // and distinct is 4, so there is one gap. The comparison keeps the unsigned result from
    // wrapping.
    const auto span = std::uint64_t(newest_ - *first_ + 1);
    return span > distinct_ ? span - distinct_ : 0;
}

void AudioReceiver::writeSamples(const std::int16_t* samples, int frames) {
    if (!wav_ || frames <= 0) return;
    std::vector<std::uint8_t> bytes(std::size_t(frames) * channels * 2);
    // Interleaved samples are written as 16-bit little-endian, 4 bytes per stereo frame.
    for (std::size_t i = 0; i < std::size_t(frames) * channels; ++i) putLE(&bytes[i * 2], std::uint16_t(samples[i]), 2);
    if (std::fwrite(bytes.data(), 1, bytes.size(), wav_) != bytes.size()) writeFailed_ = true;
    framesWritten_ += std::uint64_t(frames);
}

std::optional<std::string> AudioReceiver::finish() {
    if (!wav_) return std::nullopt;
    // Capped so that the RIFF size, the data plus the 36 header bytes after the first 8, still
    // fits in 32 bits.
    const std::uint64_t dataBytes = std::min<std::uint64_t>(framesWritten_ * channels * 2, 0xFFFFFFFFu - 36);
    std::uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    putLE(header + 4, std::uint32_t(dataBytes + 36), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLE(header + 16, 16, 4);
    putLE(header + 20, 1, 2);
    putLE(header + 22, channels, 2);
    putLE(header + 24, sampleRate, 4);
    // A byte rate of 192,000 and a block align of 4 follow from 48 kHz, two channels and 2 bytes
    // per sample.
    putLE(header + 28, sampleRate * channels * 2, 4);
    putLE(header + 32, channels * 2, 2);
    putLE(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    putLE(header + 40, std::uint32_t(dataBytes), 4);
    if (std::fseek(wav_, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, wav_) != sizeof header)
        writeFailed_ = true;
    if (std::fclose(wav_) != 0) writeFailed_ = true;
    // Clearing wav_ makes any later call, the destructor's included, return at once.
    wav_ = nullptr;
    if (writeFailed_) return "cannot write the WAV file";
    return std::nullopt;
}

}  // namespace Kovra
