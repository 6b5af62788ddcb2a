// Screen capture costs per frame. Prints figures only; the X benchmarks need a display
// (run under scripts/with-test-desktop).

#include "media/FrameConverter.h"
#include "media/linux/X11ScreenSource.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace Kovra;

namespace {

// A busy synthetic picture, so that nothing can take a shortcut over flat areas.
std::vector<std::uint8_t> syntheticBgrx(int width, int height) {
    // The width is cast to size_t before multiplying, so large sizes such as 3840 × 2160 × 4 are
    // computed in size_t rather than int.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // A linear congruential step with a fixed seed gives the same picture on every run. Bytes
        // 0 and 2 take high bits of the seed, byte 1 ramps with the column and wraps every 256
        // pixels, and byte 3 is the unused x byte.
        seed = seed * 1664525u + 1013904223u;
        pixels[i] = static_cast<std::uint8_t>(seed >> 24);
        pixels[i + 1] = static_cast<std::uint8_t>((i / 4) % static_cast<std::size_t>(width));
        pixels[i + 2] = static_cast<std::uint8_t>(seed >> 16);
        pixels[i + 3] = 0;
    }
    return pixels;
}

bool haveDisplay(benchmark::State& state) {
    const char* name = std::getenv("DISPLAY");
    // An empty DISPLAY counts the same as an unset one.
    if (name && *name) return true;
    state.SkipWithError("no DISPLAY: run under scripts/with-test-desktop");
    return false;
}

std::unique_ptr<ScreenSource> openedSource(benchmark::State& state) {
    auto source = makeX11ScreenSource();
    auto opened = source->open();
    // open() yields either a Size or a CaptureError. The error text becomes the skip reason, and
    // the caller must check for nullptr.
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        state.SkipWithError(error->description().c_str());
        return nullptr;
    }
    const auto size = std::get<ScreenSource::Size>(opened);
    // The counters record the size the source actually opened, which differs between displays.
    state.counters["width"] = size.width;
    state.counters["height"] = size.height;
    return source;
}

// XShmGetImage of the whole primary monitor (1920 × 1080 on the test desktop).
void BM_X11Grab(benchmark::State& state) {
    if (!haveDisplay(state)) return;
    auto source = openedSource(state);
    if (!source) return;
    // The registration below runs this benchmark with argument 0 and argument 1, giving the timing
    // without the cursor and with it.
    const bool withCursor = state.range(0) != 0;
    for (auto _ : state) {
        auto picture = source->grab(withCursor);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_X11Grab)->ArgName("cursor")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What one changed frame costs on the capture thread: grab, convert, new buffer.
void BM_X11GrabAndConvert(benchmark::State& state) {
    if (!haveDisplay(state)) return;
    auto source = openedSource(state);
    if (!source) return;
    FrameConverter converter;
    for (auto _ : state) {
        auto picture = source->grab(true);
        // The output size equals the picture's size, so this measures conversion without scaling.
        auto frame = converter.convert(*picture, picture->width, picture->height);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_X11GrabAndConvert)->Unit(benchmark::kMillisecond);

// Plain GetImage, the path taken when shared memory cannot be attached.
void BM_X11GetImageWithoutSharedMemory(benchmark::State& state) {
    if (!haveDisplay(state)) return;
    // This is a separate Xlib connection from any capture source. A null name makes Xlib use
    // DISPLAY.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("cannot open the display");
        return;
    }
    const int screen = DefaultScreen(display);
    const unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
    const unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
    for (auto _ : state) {
        // Each call allocates a new XImage, which is freed inside the loop. The timing therefore
        // includes allocation and release, and memory does not grow across iterations.
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
        benchmark::DoNotOptimize(image);
        if (image) XDestroyImage(image);
    }
    XCloseDisplay(display);
}
// The run is held to 10 iterations.
BENCHMARK(BM_X11GetImageWithoutSharedMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ARGBToI420(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto pixels = syntheticBgrx(width, height);
    I420Buffer frame(width, height);
    for (auto _ : state) {
        // libyuv's ARGB is B, G, R, A in memory, which matches the BGRx bytes. The output buffer
        // is reused across iterations, so unlike the converter benchmarks no allocation is timed.
        libyuv::ARGBToI420(pixels.data(), width * 4, frame.y(), frame.strideY(), frame.u(), frame.strideUV(), frame.v(),
                           frame.strideUV(), width, height);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_ARGBToI420)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The converter as the capturer uses it: from the picture's size to the capture size, with a
// new output buffer each time.
void BM_FrameConverter(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto pixels = syntheticBgrx(width, height);
    // The same captureSize call is used in BM_ScaleThenConvert, so both orders produce frames of
    // equal size for a given input.
    const auto [toWidth, toHeight] = captureSize(width, height, 1920);
    FrameConverter converter;
    // The image only points into `pixels`, which must outlive the loop. The row stride is width ×
    // 4 bytes.
    const BgrxImage image{pixels.data(), width, height, width * 4};
    for (auto _ : state) {
        auto frame = converter.convert(image, toWidth, toHeight);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FrameConverter)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The other order, for comparison: box-scale the BGRx picture, then convert.
void BM_ScaleThenConvert(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto pixels = syntheticBgrx(width, height);
    const auto [toWidth, toHeight] = captureSize(width, height, 1920);
    // The scaled BGRx buffer is allocated once. The I420 frame is new on every iteration, matching
    // the converter's cost of a new output buffer.
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(toWidth) * toHeight * 4);
    for (auto _ : state) {
        // The box filter averages the source pixels covered by each output pixel.
        libyuv::ARGBScale(pixels.data(), width * 4, width, height, scaled.data(), toWidth * 4, toWidth, toHeight,
                          libyuv::kFilterBox);
        auto frame = std::make_shared<I420Buffer>(toWidth, toHeight);
        libyuv::ARGBToI420(scaled.data(), toWidth * 4, frame->y(), frame->strideY(), frame->u(), frame->strideUV(),
                           frame->v(), frame->strideUV(), toWidth, toHeight);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_ScaleThenConvert)->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
