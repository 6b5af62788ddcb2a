/*
 * Tests FrameConverter::convert, which turns a BGRx picture into an I420 frame of a requested
 * size, scaling when the sizes differ. Frames come back as shared pointers from a small pool of
 * buffers. Picture builds padded BGRx images painted in flat rectangles, and expectColour samples
 * a frame and allows one step of error per component against expectedYuv of the painted colour.
 * The tests check colours at edges and after scaling, check that a buffer a caller still holds is
 * never reused, and check that empty input yields no frame.
 */
#include "media/FrameConverter.h"

#include "tests/support/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

using namespace Kovra;
using namespace Kovra::Testing;

namespace {

struct Picture {
    int width, height, stride;
    std::vector<std::uint8_t> pixels;

    // Starts every byte at 0xee, including row padding, so unpainted areas are not zero; stride
    // counts the padding bytes.
    Picture(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding), pixels(static_cast<std::size_t>(stride) * h, 0xee) {}

    void paint(int x0, int y0, int x1, int y1, int r, int g, int b) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // The byte offset uses stride, not width × 4, so the padding at each row's end is
                // skipped.
                std::uint8_t* p = &pixels[static_cast<std::size_t>(y) * stride + x * 4];
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(r);
                p[3] = 0;
            }
        }
    }
    BgrxImage view() const { return {pixels.data(), width, height, stride}; }
};

void expectColour(const I420Buffer& frame, int x, int y, Yuv expected) {
    const Yuv got = sampleYuv(frame, x, y);
    EXPECT_NEAR(got.y, expected.y, 1) << "at " << x << "," << y;
    EXPECT_NEAR(got.u, expected.u, 1) << "at " << x << "," << y;
    EXPECT_NEAR(got.v, expected.v, 1) << "at " << x << "," << y;
}

TEST(FrameConverter, ConvertsAtTheSameSizeWithPaddedRows) {
    Picture picture(64, 48, /*padding=*/32);
    picture.paint(0, 0, 32, 48, 255, 0, 0);
    picture.paint(32, 0, 64, 48, 0, 255, 0);
    FrameConverter converter;
    auto frame = converter.convert(picture.view(), 64, 48);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width(), 64);
    ASSERT_EQ(frame->height(), 48);
    // Checks the first and last rows, and the columns on both sides of the red–green border at x =
    // 32.
    for (int y : {0, 47}) {
        expectColour(*frame, 0, y, expectedYuv(255, 0, 0));
        expectColour(*frame, 31, y, expectedYuv(255, 0, 0));
        expectColour(*frame, 32, y, expectedYuv(0, 255, 0));
        expectColour(*frame, 63, y, expectedYuv(0, 255, 0));
    }
}

TEST(FrameConverter, ScalesDownKeepingWhereThingsAre) {
    struct Case {
        int width, height, toWidth, toHeight;
    };
    // Sizes include a shrink of under one pixel (1365 × 767 to 1364 × 766) and a 3:2 picture
    // scaled to 1920 × 1280.
    for (const Case c : {Case{2560, 1440, 1920, 1080}, Case{1365, 767, 1364, 766}, Case{3000, 2000, 1920, 1280}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Left half red, right half blue, a white bottom band of a quarter of the height.
        Picture picture(c.width, c.height);
        picture.paint(0, 0, c.width / 2, c.height, 255, 0, 0);
        picture.paint(c.width / 2, 0, c.width, c.height, 0, 0, 255);
        picture.paint(0, c.height * 3 / 4, c.width, c.height, 255, 255, 255);
        FrameConverter converter;
        auto frame = converter.convert(picture.view(), c.toWidth, c.toHeight);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width(), c.toWidth);
        ASSERT_EQ(frame->height(), c.toHeight);
        // Samples stay 4 pixels away from the colour borders so that blur from scaling does not
        // reach them; for 1920 × 1080 the border is at x = 960 and the band begins at y = 810.
        const int middle = c.toWidth / 2, band = c.toHeight * 3 / 4;
        expectColour(*frame, 0, 0, expectedYuv(255, 0, 0));
        expectColour(*frame, middle - 4, band - 4, expectedYuv(255, 0, 0));
        expectColour(*frame, middle + 4, 0, expectedYuv(0, 0, 255));
        expectColour(*frame, c.toWidth - 1, band - 4, expectedYuv(0, 0, 255));
        expectColour(*frame, 0, band + 4, expectedYuv(255, 255, 255));
        expectColour(*frame, c.toWidth - 1, c.toHeight - 1, expectedYuv(255, 255, 255));
    }
}

TEST(FrameConverter, AFrameSomebodyStillHoldsIsNeverWrittenAgain) {
    FrameConverter converter;
    const int colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    // There are more colours than the pool holds, so while all frames are held the converter must
    // hand out buffers beyond the pool.
    static_assert(std::size(colours) > FrameConverter::poolSize);
    for (bool scaled : {false, true}) {
        // The scaled pass converts 640 × 480 down to 320 × 240; the other pass converts at the
        // same size.
        Picture picture(scaled ? 640 : 320, scaled ? 480 : 240);
        // More frames held at once (by the encoder, the repeat timer, …) than the converter keeps.
        std::vector<std::shared_ptr<I420Buffer>> held;
        for (const auto& c : colours) {
            picture.paint(0, 0, picture.width, picture.height, c[0], c[1], c[2]);
            held.push_back(converter.convert(picture.view(), 320, 240));
            ASSERT_TRUE(held.back());
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            // Every held frame has its own memory, distinct from all earlier ones.
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i]->data(), held[j]->data());
            expectColour(*held[i], 10, 10, expectedYuv(colours[i][0], colours[i][1], colours[i][2]));
        }

        // Once let go, memory is used again, but never the frame still held.
        const std::uint8_t* stillHeld = held[1]->data();
        std::set<const std::uint8_t*> released;
        for (std::size_t i = 0; i < held.size(); ++i)
            if (i != 1) released.insert(held[i]->data());
        // Only frame 1, painted green, is still held after the clear; the others are released.
        auto kept = held[1];
        held.clear();
        picture.paint(0, 0, picture.width, picture.height, 255, 255, 255);
        auto next = converter.convert(picture.view(), 320, 240);
        ASSERT_TRUE(next);
        EXPECT_NE(next->data(), stillHeld);
        // The next frame reuses one of the released buffers.
        EXPECT_TRUE(released.count(next->data())) << "a released buffer is used again";
        // The frame still held keeps its green content after the new convert.
        expectColour(*kept, 10, 10, expectedYuv(0, 255, 0));
        expectColour(*next, 10, 10, expectedYuv(255, 255, 255));
    }
}

TEST(FrameConverter, RefusesEmptyInput) {
    FrameConverter converter;
    Picture picture(16, 16);
    // A default image, a zero width or a negative height each give an empty pointer.
    EXPECT_FALSE(converter.convert(BgrxImage{}, 16, 16));
    EXPECT_FALSE(converter.convert(picture.view(), 0, 16));
    EXPECT_FALSE(converter.convert(picture.view(), 16, -2));
}

}  // namespace
