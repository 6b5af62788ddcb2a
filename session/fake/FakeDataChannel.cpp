/*
 * Records sends under the mutex, so a test can read them from any thread, and plays the stack's
 * side: state changes and incoming messages go straight to the handlers set through setEvents, on
 * the caller's thread.
 */
#include "session/fake/FakeDataChannel.h"

namespace Kovra {

void FakeDataChannel::sendText(std::string_view text) {
    MutexLock lock(mutex_);
    sentTexts_.emplace_back(text);
}

void FakeDataChannel::sendBinary(const Bytes& data) {
    MutexLock lock(mutex_);
    sentBinaries_.push_back(data);
}

// Only counted and journaled; the state stays where the test put it until changeState moves it.
void FakeDataChannel::close() {
    ++closeCount_;
    if (journal) journal->push_back("close " + label_);
}

std::vector<std::string> FakeDataChannel::sentTexts() const {
    MutexLock lock(mutex_);
    return sentTexts_;
}

std::vector<Bytes> FakeDataChannel::sentBinaries() const {
    MutexLock lock(mutex_);
    return sentBinaries_;
}

void FakeDataChannel::changeState(DataChannelState state) {
    state_ = state;
    if (events_.onStateChange) events_.onStateChange(state);
}

void FakeDataChannel::receiveText(const std::string& text) {
    if (events_.onText) events_.onText(text);
}

void FakeDataChannel::receiveBinary(const Bytes& data) {
    if (events_.onBinary) events_.onBinary(data);
}

}  // namespace Kovra
