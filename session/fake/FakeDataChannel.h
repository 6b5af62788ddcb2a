#pragma once

#include "RemoteAgentCore/Mutex.h"
#include "session/PeerConnection.h"

#include <atomic>
#include <vector>

namespace Kovra {

// A scriptable data channel: tests move its state, feed it messages and read what was sent.
// Sends are recorded whatever the state (the send rules above it are what tests check).
class FakeDataChannel final : public DataChannel {
public:
    FakeDataChannel(std::string label, DataChannelInit init) : label_(std::move(label)), init_(init) {}

    void setEvents(Events events) override { events_ = std::move(events); }
    std::string label() const override { return label_; }
    DataChannelState readyState() const override { return state_.load(); }
    std::uint64_t bufferedAmount() const override { return buffered_.load(); }
    void sendText(std::string_view text) override;
    void sendBinary(const Bytes& data) override;
    void close() override;

    const DataChannelInit& init() const { return init_; }
    int closeCount() const { return closeCount_.load(); }
    std::vector<std::string> sentTexts() const;
    std::vector<Bytes> sentBinaries() const;

    // When set, close() is noted here as "close <label>" (the owning fake's journal).
    std::vector<std::string>* journal = nullptr;

    // As the stack would report them, on "its" thread (the caller's).
    void changeState(DataChannelState state);
    void setBufferedAmount(std::uint64_t amount) { buffered_ = amount; }
    void receiveText(const std::string& text);
    void receiveBinary(const Bytes& data);

private:
    const std::string label_;
    const DataChannelInit init_;
    Events events_;
    std::atomic<DataChannelState> state_{DataChannelState::connecting};
    std::atomic<std::uint64_t> buffered_{0};
    std::atomic<int> closeCount_{0};
    mutable Mutex mutex_;
    std::vector<std::string> sentTexts_ GUARDED_BY(mutex_);
    std::vector<Bytes> sentBinaries_ GUARDED_BY(mutex_);
};

}  // namespace Kovra
