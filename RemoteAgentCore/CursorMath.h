#pragma once

#include <optional>
#include <string>
#include <utility>

namespace Kovra {

// The pointer position relative to the main display's bounds (global coordinates, y down):
// (0, 0) is its top-left point, (1, 1) its bottom-right point, each axis clamped to [0, 1].
// Nothing when the display is 1 point wide or high or less.
std::optional<std::pair<double, double>> normalizedCursor(double x, double y, double minX, double minY,
                                                          double width, double height);

// The arrow key ("up", "down", "left", "right") pressed with Control for a finished swipe
// when dock swipes cannot be posted; nothing for a swipe too short and too slow.
std::optional<std::string> swipeFallbackArrow(bool vertical, double progress, double velocity);

}  // namespace Kovra
