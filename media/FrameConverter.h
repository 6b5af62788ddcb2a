#pragma once

#include "media/ScreenSource.h"
#include "media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Kovra {

// Turns BGRx pictures into I420 frames of a fixed size. A picture of another size is first
// converted at its own size and then scaled with a box filter. Scratch memory is kept between
// calls; every result is a new buffer, because delivered frames are shared with the encoder.
class FrameConverter {
public:
    // Nothing when a size is not positive or the picture has no pixels.
    std::shared_ptr<I420Buffer> convert(const BgrxImage& image, int width, int height);

private:
    std::vector<std::uint8_t> scratch_;
};

}  // namespace Kovra
