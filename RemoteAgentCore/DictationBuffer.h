#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RemoteAgentCore/Bytes.h"

namespace Kovra {

// Collects the PCM chunks of the one utterance being dictated in a session. Holds at most
// DictationAudio::maxBytes; a chunk that does not fit whole is dropped and marks the
// utterance as overflowed.
class DictationBuffer {
public:
    const std::optional<std::string>& activeID() const { return activeID_; }
    const Bytes& pcm() const { return pcm_; }
    // Set once a chunk of the current utterance was refused; cleared only by start.
    bool overflowed() const { return overflowed_; }

    // Begins a new utterance; audio of an unfinished earlier one is discarded.
    void start(std::string id);

    // Adds one chunk to the active utterance; ignored when none is active.
    void append(const std::uint8_t* data, std::size_t length);
    void append(const Bytes& chunk) { append(chunk.data(), chunk.size()); }

    // The collected audio when id is the active utterance (the buffer becomes idle);
    // nothing, with no change, otherwise. The bytes are moved out, not copied.
    std::optional<Bytes> finish(std::string_view id);

    // Discards the active utterance when id names it; otherwise does nothing.
    void cancel(std::string_view id);

private:
    bool isActive(std::string_view id) const { return activeID_ && *activeID_ == id; }

    std::optional<std::string> activeID_;
    Bytes pcm_;
    bool overflowed_ = false;
};

}  // namespace Kovra
