// Headless Chromium as the viewer of a real session: our PeerSession on webrtcbin sends a
// screen of one known colour as H.264 and Opus packets on the "audio" channel; Chromium
// answers, decodes the video and collects the packets. Signaling runs over the stdin and
// stdout of a Node script (viewer.mjs) that drives the browser; media over 127.0.0.1.

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "media/AudioStreamer.h"
#include "media/VideoFrame.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "session/OpusSessionAudioEncoder.h"
#include "tests/e2e/chromium/BrowserTools.h"
#include "tests/support/JsonLinesProcess.h"
#include "tests/support/session/SyntheticCapturer.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace Kovra;
using namespace std::chrono_literals;
using nlohmann::json;
using Kovra::Testing::JsonLinesProcess;
using Kovra::Testing::SyntheticCapturer;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Pure red in BT.601 video range; a decoder that reads it as BT.709 lands within the tolerance.
constexpr std::uint8_t kY = 81, kU = 90, kV = 240;
constexpr int kRed = 255, kGreen = 0, kBlue = 0;
constexpr int kColourTolerance = 40;

TEST(ChromiumInterop, ChromiumDecodesTheScreenAndReceivesFramedOpusOnTheAudioChannel) {
    const std::string directory = KOVRA_CHROMIUM_VIEWER_DIR;
    const std::string missing = Testing::missingBrowserTools(directory);
    ASSERT_TRUE(missing.empty()) << "browser test tools missing:" << missing << " run scripts/install-deps";

    GMainContext* context = g_main_context_new();
    auto queue = std::make_unique<GlibMainQueue>(context);
    std::vector<std::string> logLines;
    auto previousSink = setLogSink([&](const std::string& line) {
        std::fprintf(stderr, "%s", line.c_str());
        logLines.push_back(line.substr(line.find(' ') + 1));
    });

    std::shared_ptr<PeerSession> session;
    std::shared_ptr<SyntheticCapturer> capturer;
    std::vector<std::string> viewerErrors;
    std::vector<std::string> byes;
    std::optional<json> ready, report;
    bool viewerExited = false;
    {
        // The Node viewer: JSON lines both ways.
        JsonLinesProcess viewer(*queue, {"node", directory + "/viewer.mjs"}, [&](json message) {
            const std::string type = message.value("type", "");
            if (type == "ready") {
                ready = message;
            } else if (type == "answer") {
                if (session) session->handle(SignalMessage{SignalMessage::Answer{message.at("sdp")}});
            } else if (type == "ice") {
                std::optional<std::string> mid;
                if (message.contains("sdpMid") && message["sdpMid"].is_string()) mid = message["sdpMid"];
                if (session)
                    session->handle(SignalMessage{SignalMessage::Ice{message.at("candidate"), mid,
                                                                     message.value("sdpMLineIndex", 0)}});
            } else if (type == "report") {
                report = message;
            } else if (type == "error") {
                viewerErrors.push_back(message.value("message", "?"));
            } else if (type == "exit") {
                viewerExited = true;
            }
        });
        ASSERT_TRUE(queue->runUntil([&] { return ready || viewerExited || !viewerErrors.empty(); }, 60s))
            << "Chromium did not start within 60 s";
        ASSERT_TRUE(ready) << "the viewer failed: " << (viewerErrors.empty() ? "exited" : viewerErrors.front());
        std::fprintf(stderr, "[ viewer ] Chromium %s\n", ready->value("browser", "?").c_str());

        GstPeerConnection::warmUp();
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = *queue,
                .makePeer = [&](const PeerConnectionConfig& config) {
                    return std::make_shared<GstPeerConnection>(*queue, config,
                                                               GstPeerConnection::Options{.loopbackOnly = true});
                },
                .makeCapturer = [&](std::shared_ptr<VideoSink> sink) {
                    capturer = std::make_shared<SyntheticCapturer>(
                        *queue, std::move(sink),
                        SyntheticCapturer::Options{.width = kWidth, .height = kHeight, .solid = {{kY, kU, kV}}});
                    return capturer;
                },
                .makeAudio = [] { return std::make_shared<OpusSessionAudioEncoder>(); },
                .stunHost = "",
            },
            [&](const std::string& text) {
                // What the agent would send to the rendezvous server goes to the viewer as is.
                const auto message = json::parse(text);
                if (message.at("type") == "bye") byes.push_back(message.value("reason", "?"));
                else if (!viewer.send(message)) ADD_FAILURE() << "cannot write to the viewer";
            },
            [](const std::string& sdp) { return SignalMessage::offer(sdp); });
        std::vector<std::string> ended;
        session->onEnded = [&](const std::string& reason) { ended.push_back(reason); };
        session->start();

        // The viewer switches sound on once the control channel is up, as a phone would.
        ASSERT_TRUE(queue->runUntil(
            [&] { return session->ended() || (session->control() && session->control()->readyState() == DataChannelState::open); },
            60s))
            << "the control channel did not open; viewer errors: " << viewerErrors.size();
        ASSERT_FALSE(session->ended()) << (ended.empty() ? "" : ended.front());
        capturer->setCapturesAudio(true);

        auto pixelMatches = [](const json& r) {
            if (!r["pixel"].is_array() || r["pixel"].size() < 3) return false;
            const int expected[3] = {kRed, kGreen, kBlue};
            for (int i = 0; i < 3; ++i)
                if (std::abs(r["pixel"][i].get<int>() - expected[i]) > kColourTolerance) return false;
            return true;
        };
        auto complete = [&](const json& r) {
            return r.value("framesDecoded", 0) >= 30 && r.value("videoWidth", 0) == kWidth && pixelMatches(r) &&
                   r.value("audioMessages", 0) >= 50 &&
                   (!r.value("audioDecoderAvailable", false) || r.value("audioDecoded", 0) >= 50);
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !viewerExited && !session->ended()) {
            report.reset();
            if (!viewer.send({{"type", "report"}})) ADD_FAILURE() << "cannot write to the viewer";
            queue->runUntil([&] { return report.has_value() || viewerExited; }, 10s);
            if (report && complete(*report)) break;
            queue->runUntil([] { return false; }, 500ms);
        }
        ASSERT_TRUE(report) << "no report from the viewer";
        const json r = *report;
        std::fprintf(stderr, "[ viewer ] %s\n", r.dump().substr(0, 600).c_str());

        EXPECT_EQ(r.value("iceConnectionState", ""), "connected");
        EXPECT_EQ(r.value("codec", ""), "video/H264");
        EXPECT_EQ(r.value("videoWidth", 0), kWidth);
        EXPECT_EQ(r.value("videoHeight", 0), kHeight);
        EXPECT_GE(r.value("framesDecoded", 0), 30);
        EXPECT_TRUE(pixelMatches(r)) << "centre pixel " << r["pixel"].dump() << ", expected about [" << kRed << ","
                                     << kGreen << "," << kBlue << "]";
        EXPECT_EQ(r["channels"].value("control", ""), "open");
        EXPECT_EQ(r["channels"].value("audio", ""), "open");

        // Framing: a big-endian sequence number per packet, counting up by one from the first
        // packet of the session; packets sent before the channel opened were dropped but numbered.
        std::vector<int> sequences = r["audioSequences"].get<std::vector<int>>();
        EXPECT_GE(r.value("audioMessages", 0), 50);
        ASSERT_FALSE(sequences.empty());
        EXPECT_GE(sequences.front(), 1);
        std::vector<int> sorted = sequences;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a sequence number came twice";
        EXPECT_EQ(sorted.back() - sorted.front() + 1, int(sorted.size())) << "packets were lost on loopback";
        // About 240 bytes of Opus per 20 ms at 96 kbit/s.
        const double meanPayload = r.value("audioPayloadBytes", 0.0) / double(sequences.size());
        EXPECT_GT(meanPayload, 100);
        EXPECT_LT(meanPayload, 600);
        if (r.value("audioDecoderAvailable", false)) {
            EXPECT_EQ(r.value("audioDecodeErrors", -1), 0);
            EXPECT_GE(r.value("audioDecoded", 0), 50);
            EXPECT_EQ(r["audioFormat"].value("sampleRate", 0), 48000);
            EXPECT_EQ(r["audioFormat"].value("channels", 0), 2);
        } else {
            std::fprintf(stderr, "[ viewer ] no WebCodecs AudioDecoder: Opus payloads not decoded\n");
        }
        EXPECT_THAT(r["errors"].get<std::vector<std::string>>(), ::testing::IsEmpty());
        EXPECT_THAT(viewerErrors, ::testing::IsEmpty());
        EXPECT_THAT(byes, ::testing::IsEmpty());
        EXPECT_THAT(ended, ::testing::IsEmpty());

        if (!viewer.send({{"type", "close"}})) ADD_FAILURE() << "cannot write to the viewer";
        session->close();
        queue->runUntil([&] { return viewerExited; }, 15s);
        session.reset();
        capturer.reset();
    }
    setLogSink(previousSink);
    queue.reset();
    g_main_context_unref(context);
}

}  // namespace
