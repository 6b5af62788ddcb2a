/*
 * Component tests for ScreenCapturer, run against a fake screen source, a fake clock, a recording
 * sink and an optional fake system audio source, checking when frames are sent, how they are timed
 * and sized, and how stop, errors, cursor and audio settings behave. make() builds a fresh set of
 * fakes, and the capturer reads time through a lambda on the same FakeClock, so every frame
 * timestamp is virtual time that the test moves with screen->elapse. start() blocks until the
 * capturer's completion callback has reported. screen points into the source the capturer owns, so
 * it is usable only while capturer is alive.
 */
#include "media/ScreenCapturer.h"

#include "media/FakeScreenSource.h"
#include "media/FakeSystemAudioSource.h"
#include "tests/support/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

using namespace Kovra;
using namespace Kovra::Testing;

namespace {

// Nanoseconds per millisecond, because timestamps and elapse work in nanoseconds.
constexpr std::int64_t ms = 1'000'000;
// Pixels are 0x00RRGGBB, so this is pure red, which the tests compare against expectedYuv(255, 0,
// 0).
constexpr std::uint32_t red = 0x00ff0000;
constexpr std::uint32_t blue = 0x000000ff;
constexpr std::uint32_t white = 0x00ffffff;

class ScreenCapturerTest : public ::testing::Test {
protected:
    // The fake clock's reading when capture starts, so the first frame is stamped exactly this
    // value and timestamps() subtracts it to read 0.
    static constexpr std::int64_t startedAt = 7'000 * ms;

    // Calling make again replaces every fake. The old capturer is destroyed only when the new one
    // is assigned below, and its clock lambda keeps its own FakeClock alive until then.
    void make(int width = 2560, int height = 1440, bool withAudio = true) {
        clock = std::make_shared<FakeClock>(startedAt);
        auto fake = std::make_unique<FakeScreenSource>(clock, width, height);
        screen = fake.get();
        sink = std::make_shared<RecordingSink>();
        audio = withAudio ? std::make_shared<FakeSystemAudioSource>() : nullptr;
        // The lambda copies the shared_ptr, so the capturer's clock does not depend on the
        // fixture's clock member staying unchanged.
        capturer = std::make_unique<ScreenCapturer>(sink, std::move(fake), audio, [c = clock] { return c->now(); });
    }

    // Starts and waits until the capture thread has reported back.
    std::optional<CaptureError> start() {
        // The callback captures done by reference. This holds only because get() waits here until
        // the callback has set the value.
        std::promise<std::optional<CaptureError>> done;
        auto result = done.get_future();
        capturer->start([&done](std::optional<CaptureError> error) { done.set_value(std::move(error)); });
        return result.get();
    }

    // Starts a capture showing `colour` and lets its first frame through.
    void startShowing(std::uint32_t colour) {
        // Must come before start so that the first grab already shows this colour.
        screen->setInitialColour(colour);
        ASSERT_EQ(start(), std::nullopt);
        // Lets the fake finish the work the start triggered before the frame count is read.
        screen->waitUntilSettled();
        ASSERT_EQ(sink->count(), 1u);
    }

    std::vector<std::int64_t> timestamps() const {
        std::vector<std::int64_t> result;
        // Relative to startedAt, so a frame sent at the moment of start reads 0 and one sent 3 s
        // later reads 3'000 * ms.
        for (const auto& frame : sink->frames()) result.push_back(frame.timestampNs - startedAt);
        return result;
    }

    // Collects the log lines the tests inspect through lines().
    LogLines logs;
    std::shared_ptr<FakeClock> clock;
    FakeScreenSource* screen = nullptr;  // owned by the capturer
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<FakeSystemAudioSource> audio;
    std::unique_ptr<ScreenCapturer> capturer;
};

TEST_F(ScreenCapturerTest, StartLogsTheCaptureSizeAndDeliversTheFirstPictureAtThatSize) {
    struct Case {
        int width, height, frameWidth, frameHeight;
    };
    // Screens larger than 1920x1080 come out at 1920x1080, a 1920x1080 screen is kept as it is,
    // and 1365x767 drops to 1364x766, the even size just below it.
    for (const Case c : {Case{2560, 1440, 1920, 1080}, Case{5120, 2880, 1920, 1080}, Case{1920, 1080, 1920, 1080},
                         Case{1365, 767, 1364, 766}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A collector made for each case, so the expectation sees only this case's started line.
        LogLines lines;
        make(c.width, c.height);
        startShowing(white);
        const std::string started = "screen capture started " + std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight);
        EXPECT_EQ(lines.lines(), std::vector<std::string>{started});
        const VideoFrame frame = sink->frames().at(0);
        EXPECT_EQ(frame.timestampNs, startedAt);
        EXPECT_EQ(frame.buffer->width(), c.frameWidth);
        EXPECT_EQ(frame.buffer->height(), c.frameHeight);
        // White has luma 235 in limited-range YUV. Sampling the last pixel checks that the picture
        // fills the frame right to its corner.
        EXPECT_EQ(sampleYuv(*frame.buffer, c.frameWidth - 1, c.frameHeight - 1).y, 235);
        // Ends this capture before make replaces the fakes for the next case.
        capturer.reset();
    }
}

TEST_F(ScreenCapturerTest, FramesComeOnlyWhenTheScreenChanges) {
    make();
    ASSERT_EQ(start(), std::nullopt);
    screen->elapse(3'000 * ms);  // six repeat checks, still no picture
    EXPECT_EQ(sink->count(), 0u);
    // While the screen is unchanged, nothing is grabbed at all, not even for the repeat checks.
    EXPECT_TRUE(screen->grabs().empty());

    screen->change(red);
    screen->elapse(100 * ms);
    screen->change(blue);
    screen->elapse(300 * ms);

    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 2u);
    // Each frame carries the time of its change, 3'000 and 3'100 ms after the start.
    EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{3'000 * ms, 3'100 * ms}));
    EXPECT_NE(frames[0].buffer, frames[1].buffer);
    // Red is checked on y and v and blue on y and u, allowing 1 for rounding in the conversion.
    const Yuv r = expectedYuv(255, 0, 0), b = expectedYuv(0, 0, 255);
    const Yuv first = sampleYuv(*frames[0].buffer, 10, 10), second = sampleYuv(*frames[1].buffer, 10, 10);
    EXPECT_NEAR(first.y, r.y, 1);
    EXPECT_NEAR(first.v, r.v, 1);
    EXPECT_NEAR(second.y, b.y, 1);
    EXPECT_NEAR(second.u, b.u, 1);
    EXPECT_EQ(screen->grabs().size(), 2u);
}

TEST_F(ScreenCapturerTest, StillScreenRepeatsTheLastFrameOnTheFirstCheckThatFindsItOlderThan450Ms) {
    // Checks run every 500 ms from the start; a frame is repeated when strictly older than 450 ms.
    struct Case {
        std::int64_t changeAt;
        std::vector<std::int64_t> expected;  // frame times up to 2.1 s after the start
    };
    // Worked cases: a change at 40 ms is 460 ms old at the 500 ms check, so it repeats there. A
    // change at 50 ms is exactly 450 ms old, so it is not repeated until 1'000 ms. A change at
    // 1'600 ms is only 400 ms old at the 2'000 ms check, so nothing is repeated before 2.1 s.
    for (const Case& c : {Case{40 * ms, {40 * ms, 500 * ms, 1'000 * ms, 1'500 * ms, 2'000 * ms}},
                          Case{50 * ms, {50 * ms, 1'000 * ms, 1'500 * ms, 2'000 * ms}},  // exactly 450 ms at 0.5 s
                          Case{100 * ms, {100 * ms, 1'000 * ms, 1'500 * ms, 2'000 * ms}},
                          Case{1'600 * ms, {1'600 * ms}}}) {
        SCOPED_TRACE(c.changeAt / ms);
        make();
        ASSERT_EQ(start(), std::nullopt);
        screen->elapse(c.changeAt);
        screen->change(red);
        screen->elapse(2'100 * ms - c.changeAt);
        EXPECT_EQ(timestamps(), c.expected);
        const auto frames = sink->frames();
        for (const auto& frame : frames) EXPECT_EQ(frame.buffer, frames.front().buffer) << "a repeat shares its buffer";
        EXPECT_EQ(screen->grabs().size(), 1u) << "a repeat grabs nothing";
        // Ends the capture before the next case rebuilds the fakes.
        capturer.reset();
    }
}

TEST_F(ScreenCapturerTest, ChangingScreenIsNeverRepeated) {
    make(640, 360);
    screen->setInitialColour(red);
    ASSERT_EQ(start(), std::nullopt);
    // Changes arrive 100 ms apart, so no check ever finds the last frame older than 450 ms.
    for (int i = 0; i < 30; ++i) {
        screen->elapse(100 * ms);
        screen->change(i % 2 ? red : blue);
    }
    const auto frames = sink->frames();
    // One frame for the initial picture plus one for each of the 30 changes.
    ASSERT_EQ(frames.size(), 31u);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i].buffer, frames[i - 1].buffer);
}

TEST_F(ScreenCapturerTest, ChangesFasterThanSixtyPerSecondAreCoalesced) {
    make();
    startShowing(white);
    screen->elapse(100 * ms);
    screen->change(red);      // grabbed at once
    screen->elapse(5 * ms);
    screen->change(blue);     // too soon: waits for the frame interval
    screen->elapse(1 * ms);
    screen->change(red);      // folded into the same pending grab
    // At 106 ms only the white frame and the first red frame have been sent. The two later changes
    // are still waiting out the interval.
    EXPECT_EQ(sink->count(), 2u);
    screen->elapse(20 * ms);
    // Both late changes become a single frame, stamped one minimum interval after the 100 ms frame
    // rather than at either change's own time.
    EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{0, 100 * ms, 100 * ms + ScreenCapturer::minimumFrameIntervalNs}));
    const Yuv r = expectedYuv(255, 0, 0);
    EXPECT_NEAR(sampleYuv(*sink->frames().back().buffer, 0, 0).v, r.v, 1) << "the newest picture is the one grabbed";
}

TEST_F(ScreenCapturerTest, TheFrameRateLimitChangesWhileCapturing) {
    make();
    startShowing(white);
    // Each step: the limit, then two changes 1 ms apart after a pause; the second waits for
    // the frame interval of the limit in force (never shorter than a 60th of a second).
    struct Step {
        int framesPerSecond;
        std::int64_t interval;
    };
    // 240 frames per second is held to the minimum interval, so it behaves like 60.
    const Step steps[] = {{15, 1'000'000'000 / 15}, {30, 1'000'000'000 / 30}, {240, ScreenCapturer::minimumFrameIntervalNs},
                          {60, ScreenCapturer::minimumFrameIntervalNs}};
    std::vector<std::int64_t> expected{0};
    std::int64_t at = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.framesPerSecond);
        capturer->setMaxFramerate(step.framesPerSecond);
        screen->elapse(200 * ms);
        at += 200 * ms;
        screen->change(red);
        expected.push_back(at);
        screen->elapse(1 * ms);
        screen->change(blue);
        // The second change came at at + 1 ms, so this brings the clock to 1 ms before its frame
        // is due.
        screen->elapse(step.interval - 2 * ms);
        EXPECT_EQ(timestamps(), expected) << "too early";
        screen->elapse(1 * ms);
        expected.push_back(at + step.interval);
        EXPECT_EQ(timestamps(), expected);
        // The time spent in one step totals 1 ms + (interval - 2 ms) + 1 ms + 2 * interval = 3 *
        // interval, which is what at gains below.
        screen->elapse(step.interval * 2);
        at += 3 * step.interval;
    }
}

TEST_F(ScreenCapturerTest, StopDuringStartLeavesNoCaptureAndNoTimer) {
    make();
    screen->setInitialColour(red);
    // The order matters: hold the open before start, wait until it is under way, stop, then let it
    // finish, so that stop lands in the middle of the open.
    screen->holdOpen();
    std::promise<std::optional<CaptureError>> done;
    capturer->start([&done](std::optional<CaptureError> error) { done.set_value(std::move(error)); });
    screen->waitUntilOpening();
    capturer->stop();
    screen->releaseOpen();

    // A stop during start is reported as a success, not as an error.
    EXPECT_EQ(done.get_future().get(), std::nullopt);
    screen->waitUntilSettled();
    EXPECT_TRUE(screen->closed());
    EXPECT_TRUE(screen->waitCursorFlags().empty()) << "the capture loop never ran";
    screen->elapse(2'000 * ms);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_TRUE(logs.lines().empty());
    // Audio settings made after such a stop start nothing.
    capturer->setCapturesAudio(true);
    EXPECT_EQ(audio->starts, 0);
}

TEST_F(ScreenCapturerTest, StartReportsWhyTheDisplayCannotBeCaptured) {
    // Both kinds of failure reach the caller with their description unchanged.
    for (const auto& error : {CaptureError::permissionDenied("cannot open X display \":5\""), CaptureError::noDisplay()}) {
        make();
        screen->failOpen(error);
        const auto result = start();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->description(), error.description());
        EXPECT_TRUE(screen->closed());
        // After a failed start, cursor and audio settings have no effect.
        capturer->setShowsCursor(false);
        capturer->setCapturesAudio(true);
        EXPECT_EQ(audio->starts, 0);
        capturer.reset();
    }
    EXPECT_TRUE(logs.lines().empty()) << "the session logs the failure, not the capturer";
}

TEST_F(ScreenCapturerTest, StopBeforeStartMeansStartCapturesNothing) {
    make();
    screen->setInitialColour(red);
    capturer->stop();
    // A stop issued before start makes start finish without an error, close the source and send no
    // frames.
    EXPECT_EQ(start(), std::nullopt);
    screen->waitUntilSettled();
    EXPECT_TRUE(screen->closed());
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ScreenCapturerTest, StopEndsCaptureAndIsIdempotent) {
    make();
    startShowing(red);
    capturer->setCapturesAudio(true);
    capturer->stop();
    // A second stop does nothing more: audio is stopped once and the source is not closed again.
    capturer->stop();
    screen->waitUntilSettled();
    EXPECT_TRUE(screen->closed());
    EXPECT_EQ(audio->stops, 1);
    screen->elapse(2'000 * ms);
    EXPECT_EQ(sink->count(), 1u);
    // Turning audio off after the stop does not stop it a second time.
    capturer->setCapturesAudio(false);
    EXPECT_EQ(audio->stops, 1);

    // Another start completes at once and captures nothing.
    bool completed = false;
    // The callback runs before start returns, and the source is not opened again.
    capturer->start([&](std::optional<CaptureError> error) { completed = !error; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(screen->opens(), 1);
}

TEST_F(ScreenCapturerTest, CursorSettingChangesOnlyWhileRunningAndRedrawsAtOnce) {
    make();
    capturer->setShowsCursor(false);  // not running yet: forgotten
    startShowing(red);
    // The cursor is shown by default, because the earlier setting was made before running.
    EXPECT_TRUE(screen->grabs().back().withCursor);
    EXPECT_TRUE(screen->waitCursorFlags().back()) << "cursor movement counts as a change while it is shown";

    screen->elapse(100 * ms);
    // Turning the cursor off triggers a grab at once, without waiting for a screen change.
    capturer->setShowsCursor(false);
    screen->waitUntilSettled();
    ASSERT_EQ(screen->grabs().size(), 2u) << "a picture without the cursor is sent right away";
    EXPECT_FALSE(screen->grabs().back().withCursor);
    EXPECT_FALSE(screen->waitCursorFlags().back());
    EXPECT_EQ(sink->count(), 2u);

    // Setting the value it already has does not even wake the capture loop.
    const int wakes = screen->wakes();
    capturer->setShowsCursor(false);  // unchanged: nothing happens
    screen->waitUntilSettled();
    EXPECT_EQ(screen->wakes(), wakes);
    EXPECT_EQ(screen->grabs().size(), 2u);

    screen->elapse(100 * ms);
    capturer->setShowsCursor(true);
    screen->waitUntilSettled();
    ASSERT_EQ(screen->grabs().size(), 3u);
    EXPECT_TRUE(screen->grabs().back().withCursor);
    EXPECT_EQ(logs.lines().size(), 1u) << "only the started line";
}

TEST_F(ScreenCapturerTest, CursorThatCannotBeDrawnIsLoggedOnce) {
    make();
    // This display cannot draw the cursor, so asking for it can only fail.
    screen->setCanShowCursor(false);
    startShowing(red);
    capturer->setShowsCursor(false);
    screen->waitUntilSettled();
    // Asked for twice, the cursor failure is still logged once: lines holds the started line plus
    // one failure.
    capturer->setShowsCursor(true);
    capturer->setShowsCursor(true);
    screen->elapse(100 * ms);
    screen->change(blue);
    // Later grabs go on without the cursor.
    EXPECT_FALSE(screen->grabs().back().withCursor);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "cursor visibility update failed: this display cannot provide the cursor image");
}

TEST_F(ScreenCapturerTest, AudioFollowsTheSettingOnlyWhileRunning) {
    make();
    capturer->setCapturesAudio(true);  // not running yet: forgotten
    std::vector<std::size_t> heard;
    capturer->setOnAudio([&](const PcmChunk& chunk) { heard.push_back(chunk.frames()); });
    startShowing(red);
    EXPECT_EQ(audio->starts, 0);

    // Two requests for the same setting start the audio source only once.
    capturer->setCapturesAudio(true);
    capturer->setCapturesAudio(true);
    EXPECT_EQ(audio->starts, 1);
    PcmChunk chunk;
    // 1'920 samples make 960 frames, so frames() counts two samples per frame.
    chunk.samples.assign(960 * 2, 0);
    EXPECT_TRUE(audio->deliver(chunk));
    EXPECT_EQ(heard, std::vector<std::size_t>{960});
    capturer->setOnAudio(nullptr);
    // The chunk is still delivered once the listener is cleared, but it reaches no one.
    EXPECT_TRUE(audio->deliver(chunk));  // arrives, but nobody listens any more
    EXPECT_EQ(heard.size(), 1u);

    capturer->setCapturesAudio(false);
    capturer->setCapturesAudio(false);
    EXPECT_EQ(audio->stops, 1);
    // Once audio is stopped, the source no longer accepts chunks.
    EXPECT_FALSE(audio->deliver(chunk));
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ScreenCapturerTest, FailedAudioUpdateIsLoggedAndTheSettingKept) {
    make();
    startShowing(red);
    // Makes the audio start fail with this reason.
    audio->failure = "sound server not running";
    capturer->setCapturesAudio(true);
    // The setting stays on after the failure, so the repeated request does not retry.
    capturer->setCapturesAudio(true);  // the setting already says on
    EXPECT_EQ(audio->starts, 1);
    // Nothing is running, so turning audio off stops nothing.
    capturer->setCapturesAudio(false);  // nothing runs, so nothing to stop
    EXPECT_EQ(audio->stops, 0);
    capturer->stop();
    EXPECT_EQ(audio->stops, 0);

    // A second capturer without an audio source, whose audio request fails differently.
    make(1920, 1080, /*withAudio=*/false);
    startShowing(red);
    capturer->setCapturesAudio(true);

    auto lines = logs.lines();
    // Each of the two captures logged a started line, so those are dropped before comparing.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("screen capture started"); }),
                lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"audio capture update failed: sound server not running",
                                               "audio capture update failed: no system audio source"}));
}

TEST_F(ScreenCapturerTest, LostDisplayIsLoggedAndTheLastFrameKeepsRepeating) {
    make();
    startShowing(red);
    screen->elapse(100 * ms);
    screen->loseDisplay("the connection to the X server was lost");
    screen->elapse(1'500 * ms);
    // After the loss, the 0 ms frame is repeated at 500, 1'000 and 1'500 ms without any new grab.
    EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{0, 500 * ms, 1'000 * ms, 1'500 * ms}));
    EXPECT_EQ(screen->grabs().size(), 1u);
    EXPECT_EQ(logs.lines().back(), "screen capture stopped: the connection to the X server was lost");
    capturer->stop();
    screen->waitUntilSettled();
    // Stop still closes the source after the display was lost.
    EXPECT_TRUE(screen->closed());
}

TEST_F(ScreenCapturerTest, FailingGrabsAreLoggedOncePerRun) {
    make();
    startShowing(red);
    screen->failGrabs("XShmGetImage failed (X error 8)");
    screen->elapse(100 * ms);
    screen->change(blue);
    screen->elapse(100 * ms);
    screen->change(red);
    screen->failGrabs(std::nullopt);
    screen->elapse(100 * ms);
    screen->change(blue);
    // Four grabs: the initial one, the two failed attempts at 100 and 200 ms, and the one at 300
    // ms that succeeds.
    EXPECT_EQ(screen->grabs().size(), 4u);
    EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{0, 300 * ms}));
    const auto lines = logs.lines();
    // Two failures in one run produce a single log line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "screen grab failed: XShmGetImage failed (X error 8)"), 1);
}

// Releasing the capturer from its own completion (the session may hold the last reference
// there) must neither deadlock nor touch freed state.
TEST_F(ScreenCapturerTest, CapturerReleasedOnItsOwnThreadEndsCleanly) {
    // The sink's destructor signals the promise, so the test ends only once the capturer has
    // released its sink.
    struct NoticingSink : RecordingSink {
        std::promise<void>* gone;
        ~NoticingSink() override { gone->set_value(); }
    };
    std::promise<void> gone;
    auto clockOfTest = std::make_shared<FakeClock>(startedAt);
    auto fake = std::make_unique<FakeScreenSource>(clockOfTest, 640, 480);
    fake->setInitialColour(red);
    auto noticing = std::make_shared<NoticingSink>();
    noticing->gone = &gone;
    // A shared holder lets the completion callback, which captures it, destroy the capturer from
    // within that callback.
    auto holder = std::make_shared<std::unique_ptr<ScreenCapturer>>();
    *holder = std::make_unique<ScreenCapturer>(std::move(noticing), std::move(fake), nullptr,
                                               [clockOfTest] { return clockOfTest->now(); });
    (*holder)->start([holder](std::optional<CaptureError>) { holder->reset(); });
    // Hangs, rather than failing, if releasing the capturer from its own callback never lets go of
    // the sink.
    gone.get_future().wait();
}

}  // namespace
