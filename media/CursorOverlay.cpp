/*
 * Blends a premultiplied ARGB cursor onto a BGRx picture, clipping the cursor's rectangle to the
 * picture, so only pixels inside it are written.
 */
#include "media/CursorOverlay.h"

#include <algorithm>

namespace Kovra {

namespace {

// Adds the source channel to the destination scaled by inverseAlpha/255, rounded to nearest; e.g.
// source 100, destination 200 and alpha 128 give 100 + (200*127+127)/255 = 100 + 100 = 200.
std::uint8_t over(std::uint32_t source, std::uint32_t destination, std::uint32_t inverseAlpha) {
    // Premultiplied "over"; a malformed cursor with colour above its alpha saturates.
    const std::uint32_t value = source + (destination * inverseAlpha + 127) / 255;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

}  // namespace

void compositeCursor(std::uint8_t* bgrx, int width, int height, int stride, const CursorImage& cursor,
                     int originX, int originY) {
    if (!bgrx || width <= 0 || height <= 0 || cursor.width <= 0 || cursor.height <= 0) return;
    // A pixel vector shorter than width × height draws nothing, so the row reads below stay inside
    // it.
    if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) return;

    // Top-left of the cursor picture in picture coordinates; 64-bit so that no sum overflows.
    const std::int64_t left = std::int64_t{cursor.x} - cursor.hotspotX - originX;
    const std::int64_t top = std::int64_t{cursor.y} - cursor.hotspotY - originY;
    const std::int64_t firstColumn = std::max<std::int64_t>(0, -left);
    const std::int64_t firstRow = std::max<std::int64_t>(0, -top);
    // The end bounds stop at the picture's right and bottom edges; e.g. picture width 100, left 90
    // and cursor width 32 give endColumn 10. A cursor wholly outside gives first >= end, and the
    // loops do nothing.
    const std::int64_t endColumn = std::min<std::int64_t>(cursor.width, std::int64_t{width} - left);
    const std::int64_t endRow = std::min<std::int64_t>(cursor.height, std::int64_t{height} - top);

    for (std::int64_t row = firstRow; row < endRow; ++row) {
        std::uint8_t* line = bgrx + (top + row) * stride;
        const std::uint32_t* source = cursor.argb.data() + row * cursor.width;
        for (std::int64_t column = firstColumn; column < endColumn; ++column) {
            const std::uint32_t pixel = source[column];
            const std::uint32_t alpha = pixel >> 24;
            // Only fully transparent black pixels are skipped; a zero-alpha pixel with colour
            // still adds that colour.
            if (alpha == 0 && (pixel & 0xffffff) == 0) continue;
            std::uint8_t* target = line + (left + column) * 4;
            const std::uint32_t inverse = 255 - alpha;
            target[0] = over(pixel & 0xff, target[0], inverse);
            target[1] = over((pixel >> 8) & 0xff, target[1], inverse);
            target[2] = over((pixel >> 16) & 0xff, target[2], inverse);
        }
    }
}

}  // namespace Kovra
