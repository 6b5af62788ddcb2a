#include "session/linux/GstPeerConnectionImpl.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <utility>

// Frames into the pipeline: the capture thread's I420 pictures become appsrc buffers without a
// copy, stamped on the pipeline's clock.

namespace Kovra {

using Impl = GstPeerConnection::Impl;

namespace {

class GstVideoSinkAdapter final : public VideoSink {
public:
    explicit GstVideoSinkAdapter(std::weak_ptr<Impl> impl);
    void deliver(const VideoFrame& frame) override;

private:
    std::weak_ptr<Impl> impl_;
};

GstVideoSinkAdapter::GstVideoSinkAdapter(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

void GstVideoSinkAdapter::deliver(const VideoFrame& frame) {
    if (auto impl = impl_.lock()) impl->pushFrame(frame);
}

}  // namespace

std::shared_ptr<VideoSink> Impl::makeVideoSink() {
    return std::make_shared<GstVideoSinkAdapter>(weak_from_this());
}

void Impl::pushFrame(const VideoFrame& frame) {
    const auto& picture = frame.buffer;
    if (!picture || picture->width() < 2 || picture->height() < 2) return;
    MutexLock lock(pushMutex);
    if (!frameLimit.accept(frame.timestampNs)) return;
    lastPicture = picture;

    // 4:2:0 needs even sizes: an odd last column or row is left out.
    const int width = picture->width() & ~1;
    const int height = picture->height() & ~1;
    if (width != capsWidth || height != capsHeight) {
        // The nominal rate is the ceiling, not a promise: frames come when the screen changes.
        // A variable rate (0/1) would make x264 hold every picture until the next one arrives,
        // to learn its duration: a frame interval of delay while the screen moves, and on a
        // still screen the last change would wait for the repeat timer.
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                            "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                            framesPerSecond, 1,
                                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(appsrc, "caps", caps, nullptr);
        gst_caps_unref(caps);
        capsWidth = width;
        capsHeight = height;
    }

    // Running time now; frames keep their capture spacing but stay anchored to the clock.
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    if (now < base) return;
    const auto running = static_cast<GstClockTimeDiff>(now - base);
    GstClockTimeDiff pts = frame.timestampNs + ptsOffset;
    if (!haveOffset || pts > running + 50 * GST_MSECOND || pts < running - 200 * GST_MSECOND) {
        haveOffset = true;
        ptsOffset = running - frame.timestampNs;
        pts = running;
    }
    if (GST_CLOCK_TIME_IS_VALID(lastPts) && pts <= static_cast<GstClockTimeDiff>(lastPts))
        pts = static_cast<GstClockTimeDiff>(lastPts) + 1;
    lastPts = static_cast<GstClockTime>(pts);

    using Holder = std::shared_ptr<const I420Buffer>;
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(picture->data()), picture->size(), 0, picture->size(),
        new Holder(picture), [](gpointer holder) { delete static_cast<Holder*>(holder); });
    const gsize lumaSize = static_cast<gsize>(picture->strideY()) * static_cast<gsize>(picture->height());
    const gsize chromaSize = static_cast<gsize>(picture->strideUV()) * static_cast<gsize>((picture->height() + 1) / 2);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, lumaSize, lumaSize + chromaSize, 0};
    gint strides[GST_VIDEO_MAX_PLANES] = {picture->strideY(), picture->strideUV(), picture->strideUV(), 0};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, guint(width),
                                   guint(height), 3, offsets, strides);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

}  // namespace Kovra
