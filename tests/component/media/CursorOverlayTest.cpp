/*
 * Tests compositeCursor, which draws an ARGB cursor image in place onto a BGRx frame whose rows
 * may be padded. It places the cursor's hotspot at its pointer position minus the frame origin,
 * clips at every edge and blends premultiplied colour. Canvas gives a small grey picture with a
 * marker in every pixel's fourth byte, so tests can count changed pixels and see that byte left
 * alone.
 */
#include "media/CursorOverlay.h"

#include <gtest/gtest.h>

#include <array>

using namespace Kovra;

namespace {

// A 10 × 8 picture of one grey with the fourth byte set to a marker.
struct Canvas {
    // Each row is 8 bytes longer than its pixels, so a wrong stride would draw into the wrong row.
    static constexpr int width = 10, height = 8, stride = width * 4 + 8;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(stride * height, 0);
    Canvas() {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) set(x, y, {100, 100, 100, 0x5a});
        }
    }
    using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, x
    Pixel at(int x, int y) const {
        const auto* p = &bytes[y * stride + x * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    void set(int x, int y, Pixel value) { std::copy(value.begin(), value.end(), &bytes[y * stride + x * 4]); }
    void draw(const CursorImage& cursor, int originX = 0, int originY = 0) {
        compositeCursor(bytes.data(), width, height, stride, cursor, originX, originY);
    }
    int changedPixels() const {
        int count = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) count += at(x, y) != Pixel{100, 100, 100, 0x5a};
        }
        return count;
    }
};

// Builds a w × h cursor filled with one ARGB value, at pointer (x, y) with the given hotspot.
CursorImage solidCursor(int w, int h, std::uint32_t argb, int x, int y, int hotX = 0, int hotY = 0) {
    CursorImage cursor;
    cursor.x = x;
    cursor.y = y;
    cursor.width = w;
    cursor.height = h;
    cursor.hotspotX = hotX;
    cursor.hotspotY = hotY;
    cursor.argb.assign(static_cast<std::size_t>(w) * h, argb);
    return cursor;
}

TEST(CursorOverlay, BlendsPremultipliedPixelsAndKeepsTheFourthByte) {
    struct Case {
        std::uint32_t argb;
        Canvas::Pixel expected;
    };
    // Colour channels are premultiplied: each output channel is the cursor's channel plus the
    // background scaled by 255 − alpha, capped at 255. So alpha 0 with colour 0x20 adds 0x20 + 100
    // = 132, and full alpha replaces the pixel.
    for (const Case c : {Case{0xff102030, {0x30, 0x20, 0x10, 0x5a}},    // opaque: replaced
                         Case{0x00000000, {100, 100, 100, 0x5a}},        // transparent: untouched
                         Case{0x80400000, {50, 50, 114, 0x5a}},          // half: 0x40 + 100 × 127/255
                         Case{0x00202020, {132, 132, 132, 0x5a}},        // additive glow
                         Case{0x10ffffff, {255, 255, 255, 0x5a}}}) {     // malformed: saturates
        Canvas canvas;
        canvas.draw(solidCursor(1, 1, c.argb, 3, 4));
        EXPECT_EQ(canvas.at(3, 4), c.expected) << std::hex << c.argb;
    }
}

TEST(CursorOverlay, PlacesTheHotspotAtThePointerAndClipsAtEveryEdge) {
    struct Case {
        const char* what;
        int x, y, originX, originY;
        int expectedCount;
        int firstX, firstY;  // top-left drawn pixel, when any
    };
    // A 4 × 3 cursor with its hotspot at (1, 1).
    for (const Case c : {Case{"inside", 5, 4, 0, 0, 12, 4, 3},
                         Case{"left edge", 0, 4, 0, 0, 9, 0, 3},
                         Case{"top edge", 5, 0, 0, 0, 8, 4, 0},
                         Case{"right edge", 9, 4, 0, 0, 6, 8, 3},
                         Case{"bottom edge", 5, 7, 0, 0, 8, 4, 6},
                         Case{"far outside", -50, 400, 0, 0, 0, 0, 0},
                         Case{"huge coordinates", 2'147'483'000, -2'147'483'000, 0, 0, 0, 0, 0},
                         Case{"monitor offset", 105, 54, 100, 50, 12, 4, 3}}) {
        SCOPED_TRACE(c.what);
        Canvas canvas;
        // The drawn top-left is pointer − hotspot − origin. Inside, (5, 4) gives (4, 3) and all 12
        // pixels. At the right edge, x = 9 gives column 8, leaving 2 columns × 3 rows = 6. The
        // monitor offset subtracts (100, 50) to reach (4, 3) again.
        canvas.draw(solidCursor(4, 3, 0xff000000, c.x, c.y, 1, 1), c.originX, c.originY);
        EXPECT_EQ(canvas.changedPixels(), c.expectedCount);
        if (c.expectedCount > 0) {
            EXPECT_EQ(canvas.at(c.firstX, c.firstY), (Canvas::Pixel{0, 0, 0, 0x5a}));
        }
    }
}

TEST(CursorOverlay, IgnoresCursorsWithTooFewPixels) {
    Canvas canvas;
    CursorImage cursor = solidCursor(4, 4, 0xff000000, 2, 2);
    // A 4 × 4 cursor needs 16 pixels. With 15 it is not drawn at all, not even in part.
    cursor.argb.resize(15);
    canvas.draw(cursor);
    EXPECT_EQ(canvas.changedPixels(), 0);
}

}  // namespace
