#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "tests/support/session/GstElements.h"
#include "tests/support/session/RecordingViewer.h"
#include "tests/support/session/SyntheticCapturer.h"
#include "tests/support/session/TappedConnection.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <regex>

using namespace Kovra;
using Kovra::Testing::elementOf;
using namespace Kovra::Testing;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Counts framed packets like the real streamer: two-byte sequence, then the "payload".
class FakeFramingEncoder final : public SessionAudioEncoder {
public:
    void encode(const PcmChunk& chunk) override {
        ++sequence_;
        Bytes packet{std::uint8_t(sequence_ >> 8), std::uint8_t(sequence_ & 0xff)};
        packet.resize(2 + chunk.frames() / 8, 0x5A);
        if (onPacket_) onPacket_(packet);
    }
    void setOnPacket(PacketHandler handler) override { onPacket_ = std::move(handler); }

private:
    std::uint16_t sequence_ = 0;
    PacketHandler onPacket_;
};

// One PeerSession on the real backend and a real answerer, wired through a pretend signaling
// server on the test's main loop.
struct SessionLoopback : ::testing::Test {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    std::vector<std::string> logLines;
    RecordingSignalServer server;
    std::vector<std::string> ended;
    std::vector<std::string> controlTexts;
    std::vector<Bytes> controlBinaries;
    std::shared_ptr<SyntheticCapturer> capturer;
    std::unique_ptr<RecordingViewer> answerer;
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<GstPeerConnection> connection;
    std::vector<VideoSenderStats> videoStats;
    LogSink previousSink;
    GstPeerConnection::Options options{.loopbackOnly = true};

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs on the test desktop (DISPLAY unset)";
        previousSink = setLogSink([this](const std::string& line) {
            std::string message = line.substr(line.find(' ') + 1);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            // Log lines come from the main loop and, for pipeline errors, hop there first.
            logLines.push_back(message);
        });
    }

    void TearDown() override {
        if (session) session->close();
        session.reset();
        connection.reset();
        answerer.reset();
        setLogSink(previousSink);
    }

    ~SessionLoopback() override {
        queue.reset();
        g_main_context_unref(context);
    }

    void startSession(int width, int height) {
        answerer = std::make_unique<RecordingViewer>(*queue, answersTo(session));
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = *queue,
                .makePeer =
                    [this](const PeerConnectionConfig& config) {
                        connection = std::make_shared<GstPeerConnection>(*queue, config, options);
                        return std::make_shared<TappedConnection>(
                            connection, [this](const VideoSenderStats& stats) { videoStats.push_back(stats); });
                    },
                .makeCapturer =
                    [this, width, height](std::shared_ptr<VideoSink> sink) {
                        capturer = std::make_shared<SyntheticCapturer>(
                            *queue, std::move(sink), SyntheticCapturer::Options{.width = width, .height = height, .framesPerSecond = 60});
                        return capturer;
                    },
                .makeAudio = [] { return std::make_shared<FakeFramingEncoder>(); },
                .stunHost = "",
            },
            [this](const std::string& message) { server.receive(message, answerer.get()); },
            [](const std::string& sdp) { return SignalMessage::offer(sdp); });
        session->onEnded = [this](const std::string& reason) { ended.push_back(reason); };
        session->onControlText = [this](const std::string& text) { controlTexts.push_back(text); };
        session->onControlBinary = [this](const Bytes& data) { controlBinaries.push_back(data); };
        session->start();
    }

    bool runUntil(const std::function<bool()>& done, MainQueue::Duration limit) {
        return queue->runUntil(done, limit);
    }

    bool streaming() {
        const auto seen = answerer->seen();
        return seen.decodedFrames >= 10 && seen.openChannels.size() == 2 && session->control() &&
               session->control()->readyState() == DataChannelState::open &&
               session->audioChannel()->readyState() == DataChannelState::open;
    }
};

TEST_F(SessionLoopback, VideoDecodesAtThePushedSizeAndBothChannelsCarryMessages) {
    const auto started = std::chrono::steady_clock::now();
    startSession(1280, 720);
    ASSERT_TRUE(runUntil([&] { return streaming(); }, 30s))
        << "decoded " << answerer->seen().decodedFrames << ", answerer channels " << answerer->seen().openChannels.size();
    std::cerr << "[ figures ] first decoded frame " << answerer->seen().firstFrameSeconds << " s after the answerer was made, "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s until 10 frames and both channels; decoder " << answerer->decoder() << "\n";

    auto seen = answerer->seen();
    EXPECT_EQ(seen.width, 1280);
    EXPECT_EQ(seen.height, 720);
    EXPECT_EQ(server.offers.size(), 1u);
    EXPECT_THAT(server.offers.empty() ? "" : server.offers.back(), ::testing::HasSubstr("msid:screen screen"));
    EXPECT_THAT(logLines, Contains("codec preference: H264"));
    // Bundled: every local candidate belongs to the first section, named by its mid.
    ASSERT_FALSE(server.candidateMids.empty());
    EXPECT_THAT(server.candidateMids, ::testing::Each(std::string("video0")));
    EXPECT_THAT(logLines, Contains("peer-to-peer connection established"));
    EXPECT_THAT(logLines, Contains("control channel state: 1"));
    EXPECT_TRUE(session->answered());

    // Phone → agent on "control": text and binary, in order.
    ASSERT_TRUE(answerer->peer().sendControlText(R"({"t":"click","x":0.25,"y":0.5})"));
    ASSERT_TRUE(answerer->peer().sendControlBinary(Bytes(640, 3)));
    ASSERT_TRUE(answerer->peer().sendControlText(R"({"t":"apps"})"));
    // Agent → phone on "control", and system sound on "audio" once it is switched on.
    session->control()->sendText(R"({"t":"status","input":true})");
    capturer->setCapturesAudio(true);
    ASSERT_TRUE(runUntil(
        [&] {
            auto s = answerer->seen();
            // The status sent on opening, the one sent here, and a status refusal per command
            // (this session has no input parts, so no input access).
            return controlTexts.size() == 2 && controlBinaries.size() == 1 && s.texts["control"].size() == 4 &&
                   s.binaries["audio"].size() >= 10;
        },
        20s));
    EXPECT_THAT(controlTexts, ElementsAre(R"({"t":"click","x":0.25,"y":0.5})", R"({"t":"apps"})"));
    EXPECT_EQ(controlBinaries[0], Bytes(640, 3));
    seen = answerer->seen();
    EXPECT_THAT(seen.texts["control"], Contains(R"({"input":false,"screen":[0,0],"t":"status"})"));
    EXPECT_THAT(seen.texts["control"], Contains(R"({"t":"status","input":true})"));
    EXPECT_EQ(std::count(seen.texts["control"].begin(), seen.texts["control"].end(), R"({"input":false,"t":"status"})"), 2);
    EXPECT_THAT(seen.texts["audio"], ::testing::IsEmpty());
    EXPECT_EQ(seen.binaries["audio"][0].size(), 2u + 960 / 8);

    // A message beyond what the viewer announced it accepts (64 KiB when its answer names no
    // maximum) is refused by the stack: that is logged, not lost without a trace.
    session->control()->sendText(std::string(100'000, 'x'));
    EXPECT_THAT(logLines, Contains(::testing::StartsWith("data channel control: message of 100000 bytes not sent: ")));

    // A new screen size: never scaled, an odd column and row are left out.
    capturer->resize(1921, 1081);
    ASSERT_TRUE(runUntil([&] { auto s = answerer->seen(); return s.width == 1920 && s.height == 1080; }, 20s))
        << answerer->seen().width << "x" << answerer->seen().height;

    EXPECT_THAT(server.byes, ::testing::IsEmpty());
    EXPECT_THAT(ended, ::testing::IsEmpty());
    const auto closing = std::chrono::steady_clock::now();
    session->close();
    std::cerr << "[ figures ] close took "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count() << " ms\n";
    runUntil([&] { return !ended.empty(); }, 5s);
    EXPECT_THAT(ended, ElementsAre("closed"));
    EXPECT_THAT(logLines, Contains("ice state: 6"));

    // A late answer only fails to apply.
    session->handle(SignalMessage{SignalMessage::Answer{"v=0"}});
    runUntil([&] { return logLines.back().starts_with("set answer failed"); }, 5s);
    EXPECT_EQ(logLines.back(), "set answer failed: the peer connection is closed");
    EXPECT_THAT(server.byes, ::testing::IsEmpty());
}

TEST_F(SessionLoopback, AViewerThatVanishesEndsTheSessionAsIceFailed) {
    // RTCP receiver reports come every few seconds; the real limit is thirty.
    options.peerSilenceLimit = 12s;
    startSession(640, 360);
    ASSERT_TRUE(runUntil([&] { return streaming(); }, 30s));
    // Alive and reporting: longer than the limit without a false alarm.
    runUntil([] { return false; }, 15s);
    EXPECT_THAT(ended, ::testing::IsEmpty());

    // The phone disappears without a goodbye; the stack itself notices nothing.
    const auto vanished = std::chrono::steady_clock::now();
    answerer.reset();
    ASSERT_TRUE(runUntil([&] { return !ended.empty(); }, 40s));
    std::cerr << "[ figures ] silent peer detected after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count() << " s\n";
    EXPECT_EQ(ended.front(), "ice_failed");
    EXPECT_THAT(server.byes, ElementsAre("ice_failed"));
    EXPECT_THAT(logLines, Contains("ice state: 4"));
    EXPECT_TRUE(session->ended());
}

TEST_F(SessionLoopback, TheOfferAsksForRetransmissionAndAKeyFrameRequestGivesAnIdrAtOnce) {
    startSession(640, 360);
    ASSERT_TRUE(runUntil([&] { return streaming(); }, 30s));

    // "nack" stays on the video codec, and a retransmission payload is tied to it.
    ASSERT_FALSE(server.offers.empty());
    const std::string offer = server.offers.back();
    EXPECT_THAT(offer, ::testing::HasSubstr("a=rtcp-fb:96 nack\r\n"));
    std::smatch rtx;
    ASSERT_TRUE(std::regex_search(offer, rtx, std::regex(R"(a=rtpmap:(\d+) rtx/90000)"))) << offer;
    EXPECT_THAT(offer, ::testing::HasSubstr("a=fmtp:" + rtx[1].str() + " apt=96"));
    // The video packets carry transport-wide sequence numbers, for viewers that send feedback.
    EXPECT_THAT(offer, ::testing::HasSubstr("a=rtcp-fb:96 transport-cc\r\n"));
    EXPECT_THAT(offer, ::testing::HasSubstr(
                           "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"));

    // Key frames as they leave the encoder.
    struct KeyFrames {
        std::atomic<int> count{0};
        std::atomic<std::int64_t> lastNs{0};
    } keyFrames;
    auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    GstElement* encoder = elementOf(connection->pipeline(), "x264enc");
    GstElement* payloader = elementOf(connection->pipeline(), "rtph264pay");
    ASSERT_TRUE(encoder && payloader);
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    const gulong probe = gst_pad_add_probe(
        encoded, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                auto* seen = static_cast<KeyFrames*>(data);
                seen->lastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
                ++seen->count;
            }
            return GST_PAD_PROBE_OK;
        },
        &keyFrames, nullptr);

    // Periodic key frames are five seconds apart: two quiet seconds after streaming began, an
    // IDR within the next second can only be the one asked for.
    const std::int64_t quietFrom = nowNs();
    runUntil([] { return false; }, 2s);
    const int before = keyFrames.count;
    EXPECT_LT(keyFrames.lastNs.load(), quietFrom) << "a key frame without a request";
    // A viewer's picture-loss request reaches the video branch as this event.
    GstPad* payloaded = gst_element_get_static_pad(payloader, "src");
    const std::int64_t askedAt = nowNs();
    gst_pad_send_event(payloaded, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(payloaded);
    EXPECT_TRUE(runUntil([&] { return keyFrames.count > before; }, 1s));
    EXPECT_GE(keyFrames.lastNs.load(), askedAt);
    gst_pad_remove_probe(encoded, probe);
    gst_object_unref(encoded);
}

TEST_F(SessionLoopback, TheViewersReceiverReportsReachTheSessionAsFigures) {
    startSession(640, 360);
    ASSERT_TRUE(runUntil([&] { return streaming(); }, 30s));
    // A GStreamer viewer reports every few seconds.
    auto reported = [&] {
        return std::any_of(videoStats.begin(), videoStats.end(),
                           [](const VideoSenderStats& s) { return s.report && s.report->roundTripSeconds; });
    };
    ASSERT_TRUE(runUntil(reported, 15s)) << videoStats.size() << " polls";
    const VideoSenderStats last = videoStats.back();
    ASSERT_TRUE(last.report);
    EXPECT_FALSE(last.report->id.empty());
    // Loopback: nothing lost, a round trip of a few milliseconds.
    EXPECT_GE(last.report->fractionLost, 0.0);
    EXPECT_LT(last.report->fractionLost, 0.05);
    ASSERT_TRUE(last.report->roundTripSeconds);
    EXPECT_GT(*last.report->roundTripSeconds, 0.0);
    EXPECT_LT(*last.report->roundTripSeconds, 0.5);
    // The video keeps going out: the next poll counts more bytes.
    const std::size_t polls = videoStats.size();
    ASSERT_TRUE(runUntil([&] { return videoStats.size() > polls; }, 3s));
    EXPECT_GT(videoStats.back().bytesSent, last.bytesSent);
}

}  // namespace
