/*
 * Builds a WAV file in memory by writing the fixed 44-byte RIFF header field by field, in
 * little-endian order, and then appending the PCM bytes unchanged.
 */
#include "RemoteAgentCore/DictationAudio.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Kovra::DictationAudio {

namespace {

constexpr std::uint32_t largestSampleRate = 2147483647;
constexpr std::size_t headerSize = 44;

// Writes the lowest byte first, as every RIFF integer field is little-endian.
void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putASCII(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }

}  // namespace

Bytes wav(const Bytes& pcm, std::uint32_t sampleRate) {
    const std::uint32_t rate = std::min(sampleRate, largestSampleRate);
    // The RIFF size field holds dataSize + 36, the header length after its first 8 bytes, so
    // dataSize can be at most 2^32 - 1 - 36 for that sum to fit in 32 bits.
    constexpr std::size_t largestData = std::numeric_limits<std::uint32_t>::max() - 36;
    const auto dataSize = static_cast<std::uint32_t>(std::min(pcm.size(), largestData));

    Bytes out;
    out.reserve(headerSize + pcm.size());
    putASCII(out, "RIFF");
    putU32(out, dataSize + 36);
    putASCII(out, "WAVEfmt ");
    putU32(out, 16);        // format chunk length
    putU16(out, 1);         // integer PCM
    putU16(out, 1);         // one channel
    putU32(out, rate);
    putU32(out, rate * 2);  // bytes per second
    putU16(out, 2);         // bytes per frame
    putU16(out, 16);        // bits per sample
    putASCII(out, "data");
    putU32(out, dataSize);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

}  // namespace Kovra::DictationAudio
