#include "session/FrameRateLimit.h"

#include <algorithm>

namespace Kovra {

namespace {

// Two frames may follow each other closely after a pause; a quarter frame of debt absorbs
// jitter around the limit.
constexpr double kBurst = 2.0;
constexpr double kDebt = 0.25;

}  // namespace

FrameRateLimit::FrameRateLimit(int maxFramesPerSecond) : framesPerNs_(std::max(1, maxFramesPerSecond) / 1e9) {}

void FrameRateLimit::setMaxFramesPerSecond(int maxFramesPerSecond) {
    framesPerNs_ = std::max(1, maxFramesPerSecond) / 1e9;
}

bool FrameRateLimit::accept(std::int64_t timestampNs) {
    if (!started_) {
        started_ = true;
        last_ = timestampNs;
        return true;
    }
    if (timestampNs <= last_) return false;
    credit_ = std::min(credit_ + static_cast<double>(timestampNs - last_) * framesPerNs_, kBurst);
    last_ = timestampNs;
    if (credit_ < 1.0 - kDebt) return false;
    credit_ -= 1.0;
    return true;
}

}  // namespace Kovra
