#include "RemoteAgentCore/Log.h"
#include "session/linux/GstPeerConnectionImpl.h"
#include "session/linux/GstPromiseHandler.h"
#include "session/linux/GstSenderStats.h"

#include <utility>

// The stack's statistics, polled on the main queue: the peer-silence watch (does the peer still
// send receiver reports about our video?) and the video sender's figures for the session.

namespace Kovra {

namespace {

// The payloader names the media stream's SSRC in its caps; retransmissions go out on another.
std::optional<guint> mediaSsrcOf(GstPad* pad) {
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    if (!caps) return std::nullopt;
    std::optional<guint> ssrc;
    guint value = 0;
    if (gst_caps_get_size(caps) > 0 && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &value))
        ssrc = value;
    gst_caps_unref(caps);
    return ssrc;
}

}  // namespace

using Impl = GstPeerConnection::Impl;

void Impl::pollStats() {
    {
        MutexLock lock(mutex);
        if (closed || peerGone) return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::optional<guint> mediaSsrc = mediaSsrcOf(sinkPad);
    GstPromise* promise = newPromise([weak, mediaSsrc](GstPromise* promise) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
        const GstStructure* stats = gst_promise_get_reply(promise);
        if (!stats) return;
        auto reading = readSenderStats(stats, mediaSsrc);
        auto self = weak.lock();
        if (!self) return;
        self->queue.post([weak, reading = std::move(reading)] {
            if (auto impl = weak.lock()) impl->statsArrived(reading);
        });
    });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void Impl::statsArrived(const GstSenderStats& reading) {
    Events handlers;
    {
        MutexLock lock(mutex);
        if (closed || peerGone) return;
        handlers = events;
    }
    if (handlers.onVideoStats) handlers.onVideoStats(reading.sender);
    if (!watch.observe(queue.now(), reading.watch)) return;
    statsTimer.cancel();
    log("webrtc: no receiver report from the peer while sending; peer gone");
    {
        MutexLock lock(mutex);
        peerGone = true;
    }
    deliverIceState(IceConnectionState::failed);
}

}  // namespace Kovra
