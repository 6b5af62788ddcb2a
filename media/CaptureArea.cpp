/*
 * Chooses which monitor's rectangle to capture and clips it to the screen, returning the whole
 * screen whenever no usable rectangle is left.
 */
#include "media/CaptureArea.h"

#include <algorithm>
#include <cstdint>

namespace Kovra {

ScreenRect captureArea(const std::vector<Monitor>& monitors, int screenWidth, int screenHeight) {
    const ScreenRect whole{0, 0, std::max(screenWidth, 0), std::max(screenHeight, 0)};
    if (monitors.empty()) return whole;
    auto chosen = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    if (chosen == monitors.end()) chosen = monitors.begin();
    // A monitor may stick out of the screen for a moment while the layout changes.
    const ScreenRect& m = chosen->bounds;
    const std::int64_t left = std::max<std::int64_t>(0, m.x);
    const std::int64_t top = std::max<std::int64_t>(0, m.y);
    // Negative sizes count as zero, and the sums are done in 64 bits so a monitor near the int
    // limit cannot overflow; e.g. x=1800 and width=400 on a 1920-wide screen give right=1920, so
    // the width is 120.
    const std::int64_t right = std::min<std::int64_t>(whole.width, std::int64_t{m.x} + std::max(m.width, 0));
    const std::int64_t bottom = std::min<std::int64_t>(whole.height, std::int64_t{m.y} + std::max(m.height, 0));
    if (right <= left || bottom <= top) return whole;
    return ScreenRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top)};
}

}  // namespace Kovra
