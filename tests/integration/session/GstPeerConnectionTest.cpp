/*
 * Runs a GstPeerConnection end to end against a TestAnswerer on one GLib main context. Synthetic
 * video and two data channels go out, and SDP and ICE candidates are relayed both ways by posting
 * to the queue. The flow is createOffer, then setLocalDescription, then the answerer takes the
 * offer, then its answer is applied with raised H264 levels. Every callback posts its work to the
 * queue, so the test's locals change only while queue->runUntil spins. The test then checks the
 * decoded size, messages in both directions and a mid-stream resize.
 */
#include "TestAnswerer.h"

#include "RemoteAgentCore/H264Levels.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/linux/GstPeerConnection.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// Track and stream are both named "screen", with caps on bitrate and framerate set to 6'000'000
// and 60.
PeerConnectionConfig screenConfig() {
    PeerConnectionConfig config;
    config.videoTrackId = "screen";
    config.videoStreamIds = {"screen"};
    config.maxBitrate = 6'000'000;
    config.maxFramerate = 60;
    return config;
}

// Pushes moving synthetic pictures at ~30 frames per second until stopped.
class FramePump {
public:
    // The thread starts here and reads sink_, size_ and stop_. Those members are declared before
    // thread_, so they are already constructed when run() begins.
    FramePump(std::shared_ptr<VideoSink> sink, int width, int height) : sink_(std::move(sink)), size_(Size{width, height}) {
        thread_ = std::thread([this] { run(); });
    }
    // After stop_ is set, the thread finishes at most one more frame and one 33 ms sleep before
    // join returns.
    ~FramePump() {
        stop_ = true;
        thread_.join();
    }
    // Width and height are stored as one atomic pair, so a frame never mixes the sizes of two
    // calls; the next frame built uses the new size.
    void resize(int width, int height) { size_.store({width, height}); }

private:
    // The defaulted arguments make Size default-constructible, which std::atomic<Size> needs.
    struct Size {
        int width, height;
        Size(int w = 0, int h = 0) : width(w), height(h) {}
    };
    // Luma is a diagonal gradient shifted by 4 per frame so the picture moves; for example, with n
    // = 2, pixel (3,5) gets 3+5+8 = 16, wrapping modulo 256 through uint8_t.
    void run() {
        int n = 0;
        while (!stop_) {
            const Size size = size_.load();
            auto picture = std::make_shared<I420Buffer>(size.width, size.height);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) picture->y()[y * picture->strideY() + x] = uint8_t(x + y + n * 4);
            // Chroma rows are half the luma rows rounded up (360 gives 180, 361 gives 181), and
            // each row is filled for its full stride, padding included.
            std::fill(picture->u(), picture->u() + picture->strideUV() * ((size.height + 1) / 2), 90);
            std::fill(picture->v(), picture->v() + picture->strideUV() * ((size.height + 1) / 2), 160);
            // g_get_monotonic_time is in microseconds; multiplying by 1000 gives nanoseconds.
            sink_->deliver({picture, g_get_monotonic_time() * 1000});
            ++n;
            std::this_thread::sleep_for(33ms);
        }
    }
    std::shared_ptr<VideoSink> sink_;
    std::atomic<Size> size_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Loopback : ::testing::Test {
    void SetUp() override {
        // Skipping in SetUp means the test body never runs.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY unset)";
    }
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    // The queue is built on context, so it is destroyed before the context's reference is dropped.
    ~Loopback() override {
        queue.reset();
        g_main_context_unref(context);
    }
};

TEST_F(Loopback, BackendVideoDecodesAtPushedSizeAndChannelsCarryMessages) {
    auto peer = std::make_shared<GstPeerConnection>(*queue, screenConfig(), GstPeerConnection::Options{.loopbackOnly = true});
    std::unique_ptr<TestAnswerer> answerer;
    std::vector<IceConnectionState> states;
    std::vector<std::string> controlTexts;
    std::vector<Bytes> controlBinaries;
    std::vector<DataChannelState> controlStates, audioStates;
    std::string offerSdp;

    // A candidate that arrives while answerer is still null is dropped by the check.
    peer->setEvents({
        .onIceCandidate = [&](const IceCandidate& c) { queue->post([&, c] { if (answerer) answerer->addCandidate(uint32_t(c.sdpMLineIndex), c.candidate); }); },
        .onIceConnectionState = [&](IceConnectionState s) { queue->post([&, s] { states.push_back(s); }); },
    });
    auto control = peer->createDataChannel("control", {.ordered = true});
    // Audio messages may arrive out of order and are never retransmitted.
    auto audio = peer->createDataChannel("audio", {.ordered = false, .maxRetransmits = 0});
    ASSERT_TRUE(control && audio);
    control->setEvents({
        .onStateChange = [&](DataChannelState s) { queue->post([&, s] { controlStates.push_back(s); }); },
        .onText = [&](std::string t) { queue->post([&, t] { controlTexts.push_back(t); }); },
        .onBinary = [&](Bytes b) { queue->post([&, b] { controlBinaries.push_back(b); }); },
    });
    audio->setEvents({.onStateChange = [&](DataChannelState s) { queue->post([&, s] { audioStates.push_back(s); }); }});

    // The sender's own codec list becomes the preference unchanged; the ASSERT ends the test if
    // none is reported.
    auto codecs = peer->videoSenderCodecs();
    ASSERT_TRUE(codecs);
    peer->setVideoCodecPreferences(*codecs);

    answerer = std::make_unique<TestAnswerer>(TestAnswerer::Events{
        .onAnswer = [&](std::string sdp) {
            queue->post([&, sdp] {
                // The answer's H264 levels are raised before it is applied; a failure is reported
                // with EXPECT from inside the callback.
                peer->setRemoteDescription(SdpType::answer, raiseH264Levels(sdp), [](auto error) {
                    EXPECT_FALSE(error) << *error;
                });
            });
        },
        .onCandidate = [&](uint32_t mline, std::string candidate) {
            queue->post([&, mline, candidate] {
                peer->addIceCandidate({candidate, std::nullopt, int32_t(mline)}, [](auto error) { EXPECT_FALSE(error) << *error; });
            });
        },
    });

    const auto started = std::chrono::steady_clock::now();
    FramePump pump(peer->videoSink(), 640, 360);
    // The offer is set locally on the queue, and only once that succeeds is it handed to the
    // answerer.
    peer->createOffer([&](std::optional<std::string> sdp, std::optional<std::string> error) {
        ASSERT_TRUE(sdp) << error.value_or("?");
        queue->post([&, sdp = *sdp] {
            offerSdp = sdp;
            peer->setLocalDescription(SdpType::offer, sdp, [&, sdp](auto error) {
                ASSERT_FALSE(error) << *error;
                queue->post([&, sdp] { answerer->takeOffer(sdp); });
            });
        });
    });

    // The failure message dumps progress so far; the ICE entry is -1 when no state has been seen
    // yet.
    ASSERT_TRUE(queue->runUntil([&] {
        auto seen = answerer->seen();
        return seen.decodedFrames >= 10 && seen.openChannels.size() == 2 && control->readyState() == DataChannelState::open &&
               audio->readyState() == DataChannelState::open;
    }, 30s)) << "decoded " << answerer->seen().decodedFrames << " open " << answerer->seen().openChannels.size()
              << " control " << int(control->readyState()) << " audio " << int(audio->readyState()) << " ice " << (states.empty() ? -1 : int(states.back()));
    std::cerr << "first decoded frame after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s (answerer: " << answerer->seen().firstFrameSeconds << " s)\n";
    std::cerr << offerSdp << "\n";
    auto seen = answerer->seen();
    EXPECT_EQ(seen.width, 640);
    EXPECT_EQ(seen.height, 360);

    control->sendText(R"({"t":"status"})");
    audio->sendBinary({0, 1, 0xAA});
    ASSERT_TRUE(answerer->sendText("control", R"({"t":"click"})"));
    ASSERT_TRUE(answerer->sendBinary("control", {1, 2, 3}));
    ASSERT_TRUE(queue->runUntil([&] {
        auto s = answerer->seen();
        return s.texts["control"].size() == 1 && s.binaries["audio"].size() == 1 && controlTexts.size() == 1 && controlBinaries.size() == 1;
    }, 20s));

    pump.resize(800, 600);
    ASSERT_TRUE(queue->runUntil([&] { auto s = answerer->seen(); return s.width == 800 && s.height == 600; }, 20s));

    // A predicate that never holds keeps the loop running about three seconds more before closing;
    // the last wait lets close-related callbacks run.
    for (int i = 0; i < 3; ++i) queue->runUntil([] { return false; }, 1s);
    peer->close();
    queue->runUntil([] { return false; }, 200ms);
    for (auto s : states) std::cerr << "ice " << int(s) << "\n";
}

}  // namespace
