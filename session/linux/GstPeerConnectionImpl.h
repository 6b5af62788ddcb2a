#pragma once

#include "RemoteAgentCore/Mutex.h"
#include "platform/MainQueue.h"
#include "session/FrameRateLimit.h"
#include "session/ReceiverReportWatch.h"
#include "session/linux/GstPeerConnection.h"
#include "session/linux/GstSenderStats.h"

#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// The connection's state, shared by its parts: the pipeline and offers
// (GstPeerConnectionPipeline.cpp), candidates and transport states
// (GstPeerConnectionTransport.cpp), the receiver-report watch (GstPeerConnectionStats.cpp) and
// the video frames (GstPeerConnectionFrames.cpp).
struct GstPeerConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(MainQueue& queue, const PeerConnectionConfig& config, Options options);
    ~Impl();

    void build();
    void maybeCreateOffer();
    std::shared_ptr<VideoSink> makeVideoSink();
    void pushFrame(const VideoFrame& frame);
    void localCandidate(guint mline, const char* candidate);
    void nativeIceState();
    void deliverIceState(IceConnectionState state);
    void pollStats();
    void statsArrived(const GstSenderStats& reading);
    void setVideoRate(int bitrate, int maxFramerate);
    void pipelineError(std::string text);
    void latencyChanged();
    void watchTransport();
    void transportStateChanged();

    MainQueue& queue;
    const PeerConnectionConfig config;
    const Options options;

    GstElement* pipeline = nullptr;
    GstElement* appsrc = nullptr;
    GstElement* encoder = nullptr;
    GstElement* webrtc = nullptr;
    GstPad* sinkPad = nullptr;
    GObject* transceiver = nullptr;
    std::vector<gulong> webrtcHandlers;
    gulong capsHandler = 0;
    GObject* dtlsTransport = nullptr;  // set once, on the connection thread, under `mutex`
    gulong dtlsHandler = 0;
    TaskHandle statsTimer;
    ReceiverReportWatch watch;  // main thread

    // Reached from the main thread and webrtcbin's threads.
    Mutex mutex;
    Events events GUARDED_BY(mutex);
    bool negotiationNeeded GUARDED_BY(mutex) = false;
    bool sinkHasCaps GUARDED_BY(mutex) = false;
    OfferCompletion pendingOffer GUARDED_BY(mutex);
    std::vector<std::string> localMids GUARDED_BY(mutex);
    std::optional<std::size_t> remoteMediaCount GUARDED_BY(mutex);
    std::optional<IceConnectionState> lastIceState GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
    bool peerGone GUARDED_BY(mutex) = false;

    const int framesPerSecond;
    // Frames are pushed on the capture thread, and once more from the connection's thread when
    // the secure transport comes up.
    Mutex pushMutex;
    std::shared_ptr<const I420Buffer> lastPicture GUARDED_BY(pushMutex);
    FrameRateLimit frameLimit GUARDED_BY(pushMutex);
    int capsWidth GUARDED_BY(pushMutex) = 0;
    int capsHeight GUARDED_BY(pushMutex) = 0;
    bool haveOffset GUARDED_BY(pushMutex) = false;
    GstClockTimeDiff ptsOffset GUARDED_BY(pushMutex) = 0;
    GstClockTime lastPts GUARDED_BY(pushMutex) = GST_CLOCK_TIME_NONE;
};

}  // namespace Kovra
