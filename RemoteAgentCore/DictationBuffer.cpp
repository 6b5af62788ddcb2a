/*
 * Tracks one active utterance id and its PCM. start resets everything. append grows the bytes only
 * while an id is active and the chunk fits. finish or cancel with the matching id returns the
 * buffer to idle.
 */
#include "RemoteAgentCore/DictationBuffer.h"

#include <utility>

#include "RemoteAgentCore/DictationAudio.h"

namespace Kovra {

void DictationBuffer::start(std::string id) {
    activeID_ = std::move(id);
    pcm_.clear();
    overflowed_ = false;
}

void DictationBuffer::append(const std::uint8_t* data, std::size_t length) {
    if (!activeID_) return;
    // pcm_ never exceeds maxBytes, so the subtraction cannot wrap.
    if (length > DictationAudio::maxBytes - pcm_.size()) {
        overflowed_ = true;
        return;
    }
    if (length > 0) pcm_.insert(pcm_.end(), data, data + length);
}

std::optional<Bytes> DictationBuffer::finish(std::string_view id) {
    if (!isActive(id)) return std::nullopt;
    activeID_.reset();
    // std::exchange leaves pcm_ empty, ready for the next utterance.
    return std::exchange(pcm_, Bytes{});
}

void DictationBuffer::cancel(std::string_view id) {
    if (!isActive(id)) return;
    activeID_.reset();
    pcm_ = Bytes{};
}

}  // namespace Kovra
