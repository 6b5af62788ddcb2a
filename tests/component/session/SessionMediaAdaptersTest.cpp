/*
 * Tests two session adapters. The first is a screen capturer: its start result comes from the
 * capture thread and must reach the caller's callback on a GLib-backed main queue as an optional
 * error string. The second is an Opus encoder that turns PCM chunks into framed packets. Each
 * start case builds its own main context, fake clock and fake screen source, then pumps the queue
 * until the callback fires.
 */
#include "media/FakeScreenSource.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/OpusSessionAudioEncoder.h"
#include "session/ScreenSessionCapturer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

// Discards every frame, so the capture test observes only the start result.
struct NullSink final : VideoSink {
    void deliver(const VideoFrame&) override {}
};

// Owns a fresh GMainContext and the queue built over it; the destructor resets the queue first, so
// the queue is gone before the context it was made with is released.
struct ContextQueue {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    ~ContextQueue() {
        queue.reset();
        g_main_context_unref(context);
    }
};

// The screen capturer reports its start on the capture thread; the session expects the result
// on the main thread, as a description.
TEST(ScreenSessionCapturer, StartResultArrivesOnTheMainQueueAsADescription) {
    struct Case {
        std::optional<CaptureError> failure;
        std::optional<std::string> expected;
    };
    // An empty expected value means success; the error cases pin the text each CaptureError
    // becomes, including the detail in parentheses.
    for (const auto& c : {Case{std::nullopt, std::nullopt},
                          Case{CaptureError::noDisplay(), "no display found"},
                          Case{CaptureError::permissionDenied("no DAMAGE"), "screen recording not permitted (no DAMAGE)"}}) {
        SCOPED_TRACE(c.expected.value_or("success"));
        ContextQueue main;
        auto clock = std::make_shared<FakeClock>();
        auto screen = std::make_unique<FakeScreenSource>(clock, 640, 480);
        // Only the failure cases make opening the fake screen fail, so start has an error to
        // report.
        if (c.failure) screen->failOpen(*c.failure);
        auto capturer = std::make_shared<ScreenSessionCapturer>(
            *main.queue, std::make_unique<ScreenCapturer>(std::make_shared<NullSink>(), std::move(screen), nullptr,
                                                          [clock] { return clock->now(); }));
        bool done = false;
        // Starts as "unset" rather than empty, so a success case cannot pass unless the callback
        // actually assigned it.
        std::optional<std::string> result = "unset";
        std::thread::id thread;
        capturer->start([&](std::optional<std::string> error) {
            done = true;
            result = std::move(error);
            thread = std::this_thread::get_id();
        });
        // The callback can only run while this thread pumps the context, which is why its recorded
        // thread id must equal the test thread's; the wait is bounded by 10 s.
        ASSERT_TRUE(main.queue->runUntil([&] { return done; }, 10s));
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(thread, std::this_thread::get_id());
        capturer->stop();
    }
}

TEST(OpusSessionAudioEncoder, TwentyMillisecondsOfSoundMakeOneFramedPacket) {
    OpusSessionAudioEncoder encoder;
    std::vector<Bytes> packets;
    encoder.setOnPacket([&](const Bytes& packet) { packets.push_back(packet); });
    // 960 interleaved stereo frames at 48 kHz last 20 ms (960 / 48000 = 0.02 s), 1920 samples in
    // all, so exactly one packet is expected.
    PcmChunk chunk{{48000, 2}, std::vector<std::int16_t>(960 * 2, 1000)};
    encoder.encode(chunk);
    ASSERT_EQ(packets.size(), 1u);
    // Bytes 0 and 1 hold the sequence number, 1 in high-byte-first order; anything past those two
    // bytes is the encoded payload.
    EXPECT_EQ(packets[0].at(0), 0);
    EXPECT_EQ(packets[0].at(1), 1);  // the first sequence number
    EXPECT_GT(packets[0].size(), 2u);
}

}  // namespace
