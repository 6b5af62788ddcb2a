#include "RemoteAgentCore/CaptureSize.h"

#include <algorithm>
#include <cmath>

namespace Kovra {

namespace {

// Rounded half away from zero, then even and at least 2. The comparison is made on the
// double so that no out-of-range value is ever converted to int.
int evenSide(double side) {
    const double rounded = std::round(side);
    if (!(rounded >= 3)) return 2;
    return static_cast<int>(rounded) & ~1;
}

}  // namespace

std::pair<int, int> captureSize(int pixelWidth, int pixelHeight, int maxWidth) {
    if (pixelWidth <= 0 || pixelHeight <= 0) return {0, 0};
    const double scale = std::min(static_cast<double>(maxWidth) / pixelWidth, 1.0);
    return {evenSide(pixelWidth * scale), evenSide(pixelHeight * scale)};
}

std::string CaptureError::description() const {
    switch (kind) {
        case Kind::permissionDenied: return "screen recording not permitted (" + underlying + ")";
        case Kind::noDisplay: return "no display found";
    }
    return {};
}

CaptureError CaptureError::permissionDenied(std::string underlyingDescription) {
    return CaptureError{Kind::permissionDenied, std::move(underlyingDescription)};
}

CaptureError CaptureError::noDisplay() { return CaptureError{Kind::noDisplay, {}}; }

}  // namespace Kovra
