#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace Kovra {

// A QR symbol as a square matrix of modules, without the quiet zone around it.
struct QrCode {
    // Drawn at this many pixels (points) per module, then scaled to the view.
    static constexpr int pixelsPerModule = 10;
    // Light modules a renderer leaves around the symbol so that cameras find its edges.
    static constexpr int quietZoneModules = 4;

    int size = 0;            // modules per side
    std::vector<bool> dark;  // row by row, size * size entries

    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)]; }

    // The UTF-8 bytes of the text in byte mode, error correction level M, the smallest version
    // that holds them. Nothing when the text does not fit in any version.
    static std::optional<QrCode> encode(std::string_view text);

    bool operator==(const QrCode&) const = default;
};

}  // namespace Kovra
