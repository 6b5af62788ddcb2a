#pragma once

#include <cstdint>
#include <vector>

namespace Kovra {

// A cursor picture as the display server hands it out: premultiplied ARGB (alpha in the top
// byte), row after row, placed so that its hotspot sits at (x, y).
struct CursorImage {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::vector<std::uint32_t> argb;
};

// Draws the cursor over a BGRx picture whose top-left pixel is at (originX, originY) in the
// cursor's coordinates (a monitor inside a larger screen). Parts outside the picture are cut
// off; the fourth byte of each pixel is left alone.
void compositeCursor(std::uint8_t* bgrx, int width, int height, int stride, const CursorImage& cursor,
                     int originX = 0, int originY = 0);

}  // namespace Kovra
