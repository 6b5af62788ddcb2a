/*
 * Encodes PCM chunks into Opus packets. Each chunk is widened to interleaved stereo, appended to a
 * pending buffer, and cut into fixed frames that are encoded one by one and handed to onPacket
 * with a running sequence number. A change of input format rebuilds the encoder and discards the
 * pending partial frame.
 */
#include "media/AudioStreamer.h"

#include "RemoteAgentCore/AudioPacket.h"
#include "RemoteAgentCore/Log.h"

#include <opus/opus.h>

namespace Kovra {

namespace {

constexpr int outputChannels = 2;

// These are the only rates, and one or two channels the only layouts, that opus_encoder_create
// accepts, so other formats never reach it.
bool opusTakes(const PcmFormat& format) {
    switch (format.sampleRate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
        return format.channels == 1 || format.channels == 2;
    default:
        return false;
    }
}

}  // namespace

void AudioStreamer::EncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

AudioStreamer::AudioStreamer() : packet_(maxPacketBytes) {}

AudioStreamer::~AudioStreamer() = default;

void AudioStreamer::rebuild(const PcmFormat& format) {
    inputFormat_ = format;
    encoder_.reset();
    frameSize_ = 0;
    pending_.clear();
    if (!opusTakes(format)) return;
    int error = OPUS_OK;
    // Always created for two channels at the input rate; encode duplicates mono samples to match.
    OpusEncoder* encoder = opus_encoder_create(format.sampleRate, outputChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder == nullptr) return;
    encoder_.reset(encoder);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
    // Example: 48000 Hz gives 48000*20/1000 = 960 frames per channel; 16000 Hz gives 320.
    frameSize_ = format.sampleRate * frameMilliseconds / 1000;
}

void AudioStreamer::encode(const PcmChunk& chunk) {
    const std::size_t frames = chunk.frames();
    if (frames == 0) return;

    // The !encoder_ test comes first, so inputFormat_ is dereferenced only after a successful
    // rebuild has set it.
    if (!encoder_ || chunk.format != *inputFormat_) {
        rebuild(chunk.format);
        if (!encoder_) {
            // Not remembered as a failure: the next chunk tries (and logs) again.
            log("audio: cannot convert " + chunk.format.description() + " to Opus");
            return;
        }
    }

    // Only whole frames of the chunk are used; a trailing odd sample has no partner channel.
    const std::int16_t* samples = chunk.samples.data();
    if (chunk.format.channels == outputChannels) {
        pending_.insert(pending_.end(), samples, samples + frames * outputChannels);
    } else {
        pending_.reserve(pending_.size() + frames * outputChannels);
        for (std::size_t i = 0; i < frames; ++i) {
            pending_.push_back(samples[i]);
            pending_.push_back(samples[i]);
        }
    }

    const std::size_t frameSamples = static_cast<std::size_t>(frameSize_) * outputChannels;
    std::size_t consumed = 0;
    // Example at 48 kHz: one frame is 960*2 = 1920 samples; a mono chunk of 1000 frames adds 2000,
    // so one packet goes out and 80 samples wait for the next chunk.
    while (pending_.size() - consumed >= frameSamples) {
        const opus_int32 size = opus_encode(encoder_.get(), pending_.data() + consumed, frameSize_, packet_.data(),
                                            static_cast<opus_int32>(packet_.size()));
        consumed += frameSamples;
        if (size <= 0) continue;  // an encoder error: that frame is lost, unnumbered and unlogged
        // A uint16_t, so after 65535 the number wraps to 0.
        ++sequence_;
        if (onPacket) onPacket(AudioPacket::frame(sequence_, packet_.data(), static_cast<std::size_t>(size)));
    }
    // Erased once after the loop, so the leftover samples are moved only once per chunk.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

}  // namespace Kovra
