/*
 * Reads an EWMH desktop layout into a DesktopGrid and finds the desktop beside a given one.
 * fromLayout keeps the default single row when a value is out of range. neighbour fills zero
 * dimensions from the desktop count, maps the index to a screen row and column, steps once and
 * maps back.
 */
#include "input/DesktopGrid.h"

namespace Kovra {

DesktopGrid DesktopGrid::fromLayout(const long* values, int count) {
    DesktopGrid grid;
    if (!values || count < 3) return grid;
    if (values[0] != 0 && values[0] != 1) return grid;
    if (values[1] < 0 || values[2] < 0 || (values[1] == 0 && values[2] == 0)) return grid;
    if (values[1] > 1000 || values[2] > 1000) return grid;
    grid.orientation = values[0] == 1 ? Orientation::vertical : Orientation::horizontal;
    grid.columns = static_cast<int>(values[1]);
    grid.rows = static_cast<int>(values[2]);
    if (count >= 4 && values[3] >= 0 && values[3] <= 3) grid.corner = static_cast<Corner>(values[3]);
    return grid;
}

std::optional<int> DesktopGrid::neighbour(int current, int count, std::string_view direction) const {
    if (count <= 0 || current < 0 || current >= count) return std::nullopt;
    int cols = columns, rowCount = rows;
    // With both zero one row is assumed, so 5 desktops give cols = (5 + 1 − 1) / 1 = 5.
    if (cols <= 0 && rowCount <= 0) rowCount = 1;
    if (cols <= 0) cols = (count + rowCount - 1) / rowCount;
    if (rowCount <= 0) rowCount = (count + cols - 1) / cols;
    const bool vertical = orientation == Orientation::vertical;
    // Position counted from the starting corner, then mirrored onto the screen.
    int row = vertical ? current % rowCount : current / cols;
    int col = vertical ? current / rowCount : current % cols;
    const bool mirrorCols = corner == Corner::topRight || corner == Corner::bottomRight;
    const bool mirrorRows = corner == Corner::bottomRight || corner == Corner::bottomLeft;
    if (mirrorCols) col = cols - 1 - col;
    if (mirrorRows) row = rowCount - 1 - row;

    if (direction == "left") {
        --col;
    } else if (direction == "right") {
        ++col;
    } else if (direction == "up") {
        --row;
    } else if (direction == "down") {
        ++row;
    } else {
        return std::nullopt;
    }
    if (col < 0 || col >= cols || row < 0 || row >= rowCount) return std::nullopt;

    if (mirrorCols) col = cols - 1 - col;
    if (mirrorRows) row = rowCount - 1 - row;
    const int index = vertical ? col * rowCount + row : row * cols + col;
    // A partly filled last row or column has empty cells: with 5 desktops in 3 columns, "down"
    // from desktop 2 gives index 5, which does not exist.
    if (index >= count) return std::nullopt;
    return index;
}

}  // namespace Kovra
