#include "session/linux/GWeakBox.h"
#include "session/linux/GstPeerConnectionImpl.h"
#include "session/linux/GstWebRTCDecl.h"

#include <gst/video/video.h>

#include <chrono>
#include <utility>

// Local candidates, the ICE connection state as sessions see it, and the secure transport
// coming up.

namespace Kovra {

using Impl = GstPeerConnection::Impl;

namespace {

void onTransportState(GObject*, GParamSpec*, gpointer data) {
    if (auto self = lockWeakBox<Impl>(data)) self->transportStateChanged();
}

}  // namespace

void Impl::localCandidate(guint mline, const char* candidate) {
    if (!candidate) return;
    std::string line = candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    IceCandidate ice{std::move(line), std::nullopt, static_cast<std::int32_t>(mline)};
    Events handlers;
    {
        MutexLock lock(mutex);
        if (mline < localMids.size() && !localMids[mline].empty()) ice.sdpMid = localMids[mline];
        handlers = events;
    }
    if (handlers.onIceCandidate) handlers.onIceCandidate(ice);
}

void Impl::nativeIceState() {
    int state = 0;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state < 0 || state > static_cast<int>(IceConnectionState::closed)) return;
    deliverIceState(static_cast<IceConnectionState>(state));
}

void Impl::deliverIceState(IceConnectionState state) {
    Events handlers;
    bool connectedFirst = false;
    {
        MutexLock lock(mutex);
        // After close only the one "closed" goes out; after a silent peer was declared gone
        // the stack's own opinion no longer matters.
        if (closed && state != IceConnectionState::closed) return;
        if (peerGone && state != IceConnectionState::failed && state != IceConnectionState::closed) return;
        if (lastIceState == state) return;
        // The stack may go from checking straight to completed; a connection is established
        // on the way there all the same.
        connectedFirst = state == IceConnectionState::completed && lastIceState != IceConnectionState::connected;
        lastIceState = state;
        handlers = events;
    }
    if (!handlers.onIceConnectionState) return;
    if (connectedFirst) handlers.onIceConnectionState(IceConnectionState::connected);
    handlers.onIceConnectionState(state);
}

void Impl::watchTransport() {
    if (!transceiver) return;
    GObject* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (!sender) return;
    GObject* transport = nullptr;
    g_object_get(sender, "transport", &transport, nullptr);
    g_object_unref(sender);
    if (!transport) return;
    {
        MutexLock lock(mutex);
        if (dtlsTransport || closed) {
            g_object_unref(transport);
            return;
        }
        dtlsTransport = transport;
        dtlsHandler = connectWeak(transport, "notify::state", G_CALLBACK(onTransportState), shared_from_this());
    }
    transportStateChanged();
}

void Impl::transportStateChanged() {
    int state = 0;
    g_object_get(dtlsTransport, "state", &state, nullptr);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
    // Pictures encoded before the secure transport was up were lost: start the viewer off with
    // a key frame now instead of waiting for it to ask.
    gst_element_send_event(encoder, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    // On a still screen the next picture is up to half a second away (the capturer's repeat):
    // send the last one again now, so the key frame goes out at once.
    std::shared_ptr<const I420Buffer> picture;
    {
        MutexLock lock(pushMutex);
        picture = lastPicture;
    }
    if (picture)
        pushFrame(VideoFrame{picture, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()});
}

}  // namespace Kovra
