/*
 * Builds a loopback-only GstPeerConnection on a private GLib main context and checks the settings
 * of the elements inside its pipeline: the x264enc bitrate and buffer after setVideoRate, the
 * key-frame interval, and whether webrtcbin's first transceiver requests resends. Each test calls
 * make() before inspecting anything. The fixture tears down in the reverse order of construction,
 * so the peer connection and queue are gone before the context is released.
 */
#include "platform/linux/GlibMainQueue.h"
#include "session/linux/GstPeerConnection.h"
#include "tests/support/session/GstElements.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Kovra;
using Kovra::Testing::elementOf;

namespace {

struct GstPeerConnectionRate : ::testing::Test {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    std::unique_ptr<GstPeerConnection> peer;

    void make() {
        PeerConnectionConfig config;
        config.videoTrackId = "screen";
        config.videoStreamIds = {"screen"};
        config.maxBitrate = 6'000'000;
        config.maxFramerate = 60;
        peer = std::make_unique<GstPeerConnection>(*queue, config, GstPeerConnection::Options{.loopbackOnly = true});
    }

    // The peer must go before the queue it was built with, and the queue before the context it
    // runs on. Reordering these resets could leave either one using a released object.
    ~GstPeerConnectionRate() override {
        peer.reset();
        queue.reset();
        g_main_context_unref(context);
    }

    // Reads a guint property from the pipeline's x264enc element. If the element is missing, this
    // records a failure and returns 0.
    guint encoderProperty(const char* name) {
        GstElement* encoder = elementOf(peer->pipeline(), "x264enc");
        EXPECT_NE(encoder, nullptr);
        guint value = 0;
        if (encoder) g_object_get(encoder, name, &value, nullptr);
        return value;
    }
};

TEST_F(GstPeerConnectionRate, TheEncodersRateIsScaledByTheFrameRateCap) {
    make();
    // x264 budgets bits per frame of the caps' 60 frames per second: with fewer frames let
    // through it gets proportionally more per second, and its buffer (200 ms of real time)
    // proportionally fewer nominal milliseconds.
    struct Case {
        int bitrate;
        int maxFramerate;
        guint kbps;
        guint vbvMs;
    };
    // With a 60 fps budget: 1'000'000 at 30 gives 1000 × 60/30 = 2000 kbps and 200 × 30/60 = 100
    // ms. 1'200'000 at 20 gives 3600 kbps and 66.7, rounded to 67 ms. 9'000'000 expects 6000, the
    // configured maximum. 120 fps expects neither value to be scaled.
    for (const Case c : {Case{6'000'000, 60, 6000, 200}, Case{1'000'000, 30, 2000, 100}, Case{1'200'000, 20, 3600, 67},
                         Case{300'000, 15, 1200, 50}, Case{9'000'000, 60, 6000, 200}, Case{500'000, 120, 500, 200}}) {
        SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s at " + std::to_string(c.maxFramerate));
        peer->setVideoRate(c.bitrate, c.maxFramerate);
        EXPECT_EQ(encoderProperty("bitrate"), c.kbps);
        EXPECT_EQ(encoderProperty("vbv-buf-capacity"), c.vbvMs);
    }
}

TEST_F(GstPeerConnectionRate, KeyFramesAreRareAndLostPacketsAreResent) {
    make();
    // Five seconds of pictures at the caps' rate: viewers ask for a key frame when they need one.
    EXPECT_EQ(encoderProperty("key-int-max"), 300u);
    GstElement* webrtc = elementOf(peer->pipeline(), "webrtcbin");
    ASSERT_NE(webrtc, nullptr);
    // sink_0 is the first sink pad of webrtcbin, and its transceiver property gives the
    // transceiver that carries the encoded stream.
    GstPad* sink = gst_element_get_static_pad(webrtc, "sink_0");
    ASSERT_NE(sink, nullptr);
    GObject* transceiver = nullptr;
    // g_object_get hands back a new reference to the transceiver, which is released once do-nack
    // has been read.
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    ASSERT_NE(transceiver, nullptr);
    gboolean nack = FALSE;
    g_object_get(transceiver, "do-nack", &nack, nullptr);
    g_object_unref(transceiver);
    EXPECT_TRUE(nack);
}

}  // namespace
