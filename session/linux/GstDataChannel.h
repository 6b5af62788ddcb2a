/*
 * Declares the webrtcbin data channel wrapper; instances come only from wrap, which must run after
 * a shared_ptr owns the object so signal handlers can hold weak pointers to it.
 */
#pragma once

#include "RemoteAgentCore/Mutex.h"
#include "session/PeerConnection.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Declared rather than included, so users of this header do not pull in GLib.
typedef struct _GObject GObject;
typedef struct _GError GError;

namespace Kovra {

// A webrtcbin data channel. Events come on webrtcbin's SCTP and connection threads.
class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    // Takes a reference of its own to `channel`.
    static std::shared_ptr<GstDataChannel> wrap(GObject* channel, std::string label);
    ~GstDataChannel() override;
    GstDataChannel(const GstDataChannel&) = delete;
    GstDataChannel& operator=(const GstDataChannel&) = delete;

    void setEvents(Events events) override;
    std::string label() const override { return label_; }
    DataChannelState readyState() const override;
    std::uint64_t bufferedAmount() const override;
    void sendText(std::string_view text) override;
    void sendBinary(const Bytes& data) override;
    void close() override;

    // For the signal handlers.
    void stateNotified();
    void textReceived(const char* text);
    void dataReceived(const void* data, std::size_t size);

private:
    GstDataChannel(GObject* channel, std::string label);
    void connectSignals();
    Events events() const;
    void refused(std::size_t size, GError* error);

    GObject* channel_;
    // Signal handler ids from connectSignals, disconnected by the destructor.
    std::vector<unsigned long> handlers_;
    const std::string label_;
    mutable Mutex mutex_;
    Events events_ GUARDED_BY(mutex_);
    // The last state reported, as an int; -1 matches no state, so the first notification is always
    // passed on.
    std::atomic<int> lastState_{-1};
};

}  // namespace Kovra
