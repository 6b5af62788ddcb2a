#pragma once

#include <cstddef>
#include <cstdint>

#include "RemoteAgentCore/Bytes.h"

// Dictation audio: 16-bit little-endian mono PCM from the phone, kept as sent and wrapped
// into a WAV file for the speech-to-text server.
namespace Kovra::DictationAudio {

inline constexpr int sampleRate = 16000;

// 180 seconds at 32,000 bytes per second: the most PCM kept for one utterance.
inline constexpr std::size_t maxBytes = 5760000;

// A 44-byte RIFF/WAVE header (PCM, one channel, 16 bits) followed by the PCM bytes as they
// are. A sample rate above 2,147,483,647 is written as 2,147,483,647 so that it and the byte
// rate (twice the sample rate) both fit their 32-bit fields. PCM longer than a WAV file can
// declare gets the largest size the fields hold.
Bytes wav(const Bytes& pcm, std::uint32_t sampleRate);

}  // namespace Kovra::DictationAudio
