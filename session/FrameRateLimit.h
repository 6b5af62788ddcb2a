#pragma once

#include <chrono>
#include <cstdint>

namespace Kovra {

// Caps a stream of time-stamped frames at a maximum rate: each frame spends one credit, and
// credit grows with the time stamps at the maximum rate, up to a small burst. A little debt is
// allowed so that capture jitter costs no frame; a faster source is thinned out evenly.
class FrameRateLimit {
public:
    explicit FrameRateLimit(int maxFramesPerSecond);

    // `timestampNs`: monotonic capture time. Returns whether the frame goes out.
    bool accept(std::int64_t timestampNs);
    // A new maximum from the next frame on; the credit gathered so far is kept.
    void setMaxFramesPerSecond(int maxFramesPerSecond);

private:
    double framesPerNs_;
    bool started_ = false;
    std::int64_t last_ = 0;
    double credit_ = 0;
};

}  // namespace Kovra
