#pragma once

#include <optional>
#include <string_view>

namespace Kovra {

// How a window manager lays out its desktops (the EWMH desktop layout): desktops are numbered
// row by row (horizontal) or column by column (vertical) from the starting corner. Zero
// columns or rows means "as many as the desktop count needs".
struct DesktopGrid {
    enum class Orientation { horizontal, vertical };
    enum class Corner { topLeft, topRight, bottomRight, bottomLeft };

    Orientation orientation = Orientation::horizontal;
    int columns = 0;
    int rows = 1;
    Corner corner = Corner::topLeft;

    // The grid an EWMH layout property describes (orientation, columns, rows, starting
    // corner); without the property (or with nonsense in it) one row of desktops.
    static DesktopGrid fromLayout(const long* values, int count);

    // The desktop next to `current` in the direction of an arrow ("left", "right", "up",
    // "down"), without wrapping; nothing at an edge, for an unknown direction, or when the
    // current desktop is outside 0…count−1.
    std::optional<int> neighbour(int current, int count, std::string_view direction) const;
};

}  // namespace Kovra
