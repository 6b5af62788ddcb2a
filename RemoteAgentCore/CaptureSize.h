#pragma once

#include <string>
#include <utility>

namespace Kovra {

// The size a display of pixelWidth × pixelHeight is captured at: scaled down (never up) to
// at most maxWidth wide with the aspect kept, each side rounded and made even, at least 2.
// (0, 0) when either pixel dimension is 0 or less.
std::pair<int, int> captureSize(int pixelWidth, int pixelHeight, int maxWidth);

// Why screen capture could not start.
struct CaptureError {
    enum class Kind { permissionDenied, noDisplay } kind;
    std::string underlying;  // the platform's description of the failure (permissionDenied)

    // "screen recording not permitted (<underlying>)" or "no display found".
    std::string description() const;

    static CaptureError permissionDenied(std::string underlyingDescription);
    static CaptureError noDisplay();
};

}  // namespace Kovra
