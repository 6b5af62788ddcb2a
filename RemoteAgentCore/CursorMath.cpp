/*
 * Pointer-input helpers with no state: one maps a global pointer position into the unit square of
 * a display, the other picks an arrow key for a finished swipe; each returns nothing when no
 * answer is usable.
 */
#include "RemoteAgentCore/CursorMath.h"

#include <cmath>

namespace Kovra {

namespace {

// NaN falls to 0 as well, so the phone never receives a non-number.
double clampUnit(double value) {
    if (!(value > 0)) return 0;
    return value > 1 ? 1 : value;
}

}  // namespace

std::optional<std::pair<double, double>> normalizedCursor(double x, double y, double minX, double minY,
                                                          double width, double height) {
    if (!(width > 1) || !(height > 1)) return std::nullopt;
    // Dividing by width - 1 puts the last pixel at exactly 1: with minX 0 and width 1920, x 1919
    // gives 1.0.
    return std::pair{clampUnit((x - minX) / (width - 1)), clampUnit((y - minY) / (height - 1))};
}

std::optional<std::string> swipeFallbackArrow(bool vertical, double progress, double velocity) {
    if (std::abs(progress) < 0.25 && std::abs(velocity) < 1.5) return std::nullopt;
    // Progress picks the direction once its size is at least 0.05, otherwise the velocity's sign
    // does: progress 0.02 with velocity -2 gives "up" or "right".
    const double s = std::abs(progress) >= 0.05 ? progress : velocity;
    if (vertical) return s < 0 ? "up" : "down";
    return s < 0 ? "right" : "left";
}

}  // namespace Kovra
