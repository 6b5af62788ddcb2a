// gtest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include "media/FakeScreenSource.h"
#include "media/ScreenCapturer.h"
#include "media/linux/X11ScreenSource.h"
#include "tests/support/x11/X11TestDisplay.h"
#include "tests/support/capture/CaptureTestSupport.h"

#include <future>

using namespace Kovra;
using namespace Kovra::Testing;

namespace {

// Nanoseconds per millisecond, since frame timestamps are in nanoseconds.
constexpr std::int64_t ms = 1'000'000;
constexpr unsigned long redPixel = 0xff0000, bluePixel = 0x0000ff;
// Expected YUV values for pure red, blue and green. Samples are compared within near's tolerance,
// not exactly.
const Yuv red = expectedYuv(255, 0, 0), blue = expectedYuv(0, 0, 255), green = expectedYuv(0, 255, 0);

// Every one of Y, U and V must lie within tolerance of the expected value (default 2).
bool near(Yuv got, Yuv expected, int tolerance = 2) {
    return std::abs(got.y - expected.y) <= tolerance && std::abs(got.u - expected.u) <= tolerance &&
           std::abs(got.v - expected.v) <= tolerance;
}

std::string describe(Yuv value) {
    return "(" + std::to_string(value.y) + ", " + std::to_string(value.u) + ", " + std::to_string(value.v) + ")";
}

// Every sample point of the rectangle (corners 2 pixels in, and the middle) has the colour.
void expectArea(const I420Buffer& frame, int x0, int y0, int x1, int y1, Yuv expected) {
    // x1 and y1 are exclusive edges. For 100…400 the x samples are 102, 250 and 397, giving nine
    // points in all.
    const int xs[] = {x0 + 2, (x0 + x1) / 2, x1 - 3};
    const int ys[] = {y0 + 2, (y0 + y1) / 2, y1 - 3};
    for (int y : ys) {
        for (int x : xs) {
            const Yuv got = sampleYuv(frame, x, y);
            EXPECT_TRUE(near(got, expected)) << "at " << x << "," << y << ": " << describe(got) << " instead of "
                                             << describe(expected);
        }
    }
}

std::optional<CaptureError> startAndWait(ScreenCapturer& capturer) {
    // Blocks until the start callback fires once. The lambda holds done by reference, which is why
    // the wait on result must finish before this frame ends.
    std::promise<std::optional<CaptureError>> done;
    auto result = done.get_future();
    capturer.start([&done](std::optional<CaptureError> error) { done.set_value(std::move(error)); });
    return result.get();
}

// The newest frame once one with a picture other than `previous` has arrived.
std::shared_ptr<const I420Buffer> nextPicture(const RecordingSink& sink, const std::shared_ptr<const I420Buffer>& previous) {
    // Compares buffer pointers, not pixels: repeats reuse the same buffer, so a new pointer means
    // a new picture. If waitUntil gives up, found stays null, which callers check.
    std::shared_ptr<const I420Buffer> found;
    sink.waitUntil([&](const std::vector<VideoFrame>& frames) {
        if (frames.empty() || frames.back().buffer == previous) return false;
        found = frames.back().buffer;
        return true;
    });
    return found;
}

// Waits on the real display for at most `slice` and, when nothing happened, lets the test
// clock jump to the end of the asked timeout: repeats of a still screen without waiting
// seconds for them.
class ClockJumpingSource : public ScreenSource {
public:
    ClockJumpingSource(std::unique_ptr<ScreenSource> inner, std::shared_ptr<FakeClock> clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}
    std::variant<Size, CaptureError> open() override { return inner_->open(); }
    bool canShowCursor() const override { return inner_->canShowCursor(); }
    // Waits on the real display for at most 250 ms. On timedOut it sets the fake clock to start
    // plus the full timeout, e.g. a 500 ms timeout costs 250 ms of real time but moves the clock
    // by 500 ms.
    Wait waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) override {
        const std::int64_t start = clock_->now();
        const auto result = inner_->waitForChange(std::min<std::chrono::nanoseconds>(timeout, slice), cursorCounts);
        if (result == Wait::timedOut) clock_->set(start + timeout.count());
        return result;
    }
    std::optional<BgrxImage> grab(bool withCursor) override { return inner_->grab(withCursor); }
    std::string problem() const override { return inner_->problem(); }
    void wake() override { inner_->wake(); }
    void close() override { inner_->close(); }

private:
    static constexpr std::chrono::milliseconds slice{250};
    std::unique_ptr<ScreenSource> inner_;
    std::shared_ptr<FakeClock> clock_;
};

// --- On the shared test desktop (scripts/with-test-desktop) ---

class X11DesktopCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when DISPLAY is unset or empty.
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "needs an X display: run under scripts/with-test-desktop";
        client = std::make_unique<TestClient>(name);
        ASSERT_TRUE(client->connected());
    }

    // Collects log lines during the test so messages can be checked.
    LogLines logs;
    std::unique_ptr<TestClient> client;
};

TEST_F(X11DesktopCapture, DisplayIsCapturedAtItsOwnSize) {
    EXPECT_EQ(x11CapturePermission(), std::nullopt);
    // Expected capture size for the display, limited to ScreenCapturer::maxWidth. It is 1920×1080
    // unless KOVRA_DESKTOP_GEOMETRY sets another desktop size.
    const auto [width, height] = captureSize(client->width(), client->height(), ScreenCapturer::maxWidth);
    if (!std::getenv("KOVRA_DESKTOP_GEOMETRY")) {
        EXPECT_EQ(width, 1920);
        EXPECT_EQ(height, 1080);
    }
    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(), nullptr);
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(1));
    const auto frame = sink->frames().front();
    EXPECT_EQ(frame.buffer->width(), width);
    EXPECT_EQ(frame.buffer->height(), height);
    // The first logged line must report the size actually captured.
    EXPECT_EQ(logs.lines().front(), "screen capture started " + std::to_string(width) + "x" + std::to_string(height));
}

TEST_F(X11DesktopCapture, WindowsAppearInTheirColoursAtTheirPlaces) {
    // Red covers 100…400 × 150…350 and blue covers 1500…1740 × 800…960, the exclusive edges used
    // by expectArea below.
    client->paintedWindow(100, 150, 300, 200, redPixel);
    client->paintedWindow(1500, 800, 240, 160, bluePixel);
    client->warpPointer(10, 10);  // keep the cursor off the windows

    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(), nullptr);
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(1));
    const auto frame = sink->frames().front().buffer;
    ASSERT_EQ(frame->width(), client->width());
    expectArea(*frame, 100, 150, 400, 350, red);
    expectArea(*frame, 1500, 800, 1740, 960, blue);
    // Two pixels left of the red window's left edge, so it must not be red.
    EXPECT_FALSE(near(sampleYuv(*frame, 98, 250), red)) << "the red window ends where it should";

    // Shared memory is the normal path; inside another IPC namespace capture falls back.
    const auto lines = logs.lines();
    const bool fellBack =
        std::find(lines.begin(), lines.end(), "screen capture: shared memory unavailable, reading the screen without it") != lines.end();
    // Falling back must happen exactly when the test runs in another IPC namespace.
    EXPECT_EQ(fellBack, std::getenv("KOVRA_TEST_OTHER_IPC_NAMESPACE") != nullptr);
}

TEST_F(X11DesktopCapture, CursorIsDrawnOnlyWhileShownAndFollowsThePointer) {
    const Cursor square = client->squareCursor(16, 0, 65535, 0);  // green, hotspot in the middle
    // The window carries the square cursor, so it shows only while the pointer is over this
    // window.
    client->paintedWindow(600, 300, 400, 300, redPixel, square);
    client->warpPointer(700, 400);

    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(), nullptr);
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(1));
    auto picture = sink->frames().front().buffer;
    // The 16 × 16 square covers 692…707 × 392…407.
    expectArea(*picture, 692, 392, 708, 408, green);
    // Just right of the cursor square the window must still be red.
    expectArea(*picture, 712, 392, 740, 408, red);

    capturer.setShowsCursor(false);
    // Turning the cursor off must yield a new picture in which the square's area shows the
    // window's red.
    picture = nextPicture(*sink, picture);
    ASSERT_TRUE(picture);
    expectArea(*picture, 692, 392, 708, 408, red);

    capturer.setShowsCursor(true);
    picture = nextPicture(*sink, picture);
    ASSERT_TRUE(picture);
    expectArea(*picture, 692, 392, 708, 408, green);

    // The pointer moving over a still window is a change of its own.
    client->warpPointer(850, 500);
    picture = nextPicture(*sink, picture);
    ASSERT_TRUE(picture);
    // Pointer at 850,500 puts the square at 842…857 × 492…507, and its old place must be red
    // again.
    expectArea(*picture, 842, 492, 858, 508, green);
    expectArea(*picture, 692, 392, 708, 408, red);
}

// --- On an X server of the test's own ---

class X11PrivateCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed when Xvfb is missing.
        if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    }
    LogLines logs;
};

TEST_F(X11PrivateCapture, StillScreenYieldsOnlyRepeatsUntilItChanges) {
    PrivateXServer server("640x480x24");
    TestClient client(server.name());
    ASSERT_TRUE(client.connected());
    const Window window = client.paintedWindow(100, 100, 200, 150, redPixel);

    auto clock = std::make_shared<FakeClock>();
    const std::int64_t startedAt = clock->now();
    auto sink = std::make_shared<RecordingSink>();
    // The capturer reads time from the fake clock that ClockJumpingSource moves, so the repeat
    // spacing is measured without waiting seconds.
    ScreenCapturer capturer(sink, std::make_unique<ClockJumpingSource>(makeX11ScreenSource(server.name()), clock), nullptr,
                            [clock] { return clock->now(); });
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(5));
    auto frames = sink->frames();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].buffer, frames[0].buffer) << "frame " << i << " is a repeat";
        // Repeats are 500 ms apart on the fake clock: 0, 500, 1000, 1500 and 2000 ms after the
        // start.
        EXPECT_EQ(frames[i].timestampNs - startedAt, static_cast<std::int64_t>(i) * 500 * ms);
    }
    expectArea(*frames[0].buffer, 100, 100, 300, 250, red);

    // Repainting must produce a picture with a new buffer, and later repeats must reuse that new
    // buffer.
    client.repaint(window, bluePixel);
    const auto changed = nextPicture(*sink, frames[0].buffer);
    ASSERT_TRUE(changed);
    expectArea(*changed, 100, 100, 300, 250, blue);
    const std::size_t seen = sink->count();
    // At least two more frames after the change, all of which must be repeats of the changed
    // picture.
    ASSERT_TRUE(sink->waitForCount(seen + 2));
    frames = sink->frames();
    for (std::size_t i = seen; i < frames.size(); ++i) EXPECT_EQ(frames[i].buffer, changed);
}

TEST_F(X11PrivateCapture, WiderDisplayIsScaledTo1920Wide) {
    PrivateXServer server("2560x1440x24");
    TestClient client(server.name());
    ASSERT_TRUE(client.connected());
    client.paintedWindow(1280, 720, 640, 360, redPixel);
    client.warpPointer(10, 10);  // the pointer starts in the middle, right on the window's corner

    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(server.name()), nullptr);
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(1));
    const auto frame = sink->frames().front().buffer;
    EXPECT_EQ(frame->width(), 1920);
    EXPECT_EQ(frame->height(), 1080);
    EXPECT_EQ(logs.lines().front(), "screen capture started 1920x1080");
    // Scaling by 1920/2560 = 0.75 maps the window 1280…1920 × 720…1080 to 960…1440 × 540…810. The
    // further 2 px inset keeps samples clear of edge blending.
    expectArea(*frame, 960 + 2, 540 + 2, 1440 - 2, 810 - 2, red);
    // 20 px up and left of the scaled window's corner, so it must not be red.
    EXPECT_FALSE(near(sampleYuv(*frame, 940, 520), red));
}

TEST_F(X11PrivateCapture, LostServerIsLoggedAndTheLastPictureKeepsRepeating) {
    PrivateXServer server("320x240x24");
    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(server.name()), nullptr);
    ASSERT_EQ(startAndWait(capturer), std::nullopt);
    ASSERT_TRUE(sink->waitForCount(1));

    server.kill();
    EXPECT_TRUE(logs.waitFor("screen capture stopped: the connection to the X server was lost"));
    const std::size_t seen = sink->count();
    // After the loss is logged, at least one more frame must still arrive, repeating the first
    // picture.
    ASSERT_TRUE(sink->waitForCount(seen + 1));
    EXPECT_EQ(sink->frames().back().buffer, sink->frames().front().buffer);
    capturer.stop();
}

TEST_F(X11PrivateCapture, PermissionCheckSaysWhyCaptureCannotWork) {
    // An empty name gives "no display found". An unopenable display gives its own message, and a
    // working private server gives no objection.
    EXPECT_EQ(x11CapturePermission(""), "no display found");
    EXPECT_EQ(x11CapturePermission(":59999"), "cannot open X display \":59999\"");
    PrivateXServer server("320x240x24");
    EXPECT_EQ(x11CapturePermission(server.name()), std::nullopt);

    auto sink = std::make_shared<RecordingSink>();
    ScreenCapturer capturer(sink, makeX11ScreenSource(":59999"), nullptr);
    const auto error = startAndWait(capturer);
    ASSERT_TRUE(error);
    // Starting capture on an unopenable display fails, and the permission check's reason is
    // wrapped in the error description.
    EXPECT_EQ(error->description(), "screen recording not permitted (cannot open X display \":59999\")");
}

}  // namespace
