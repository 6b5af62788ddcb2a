#pragma once

#include "media/ScreenSource.h"
#include "media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Kovra {

// Turns BGRx pictures into I420 frames of a fixed size. A picture of another size is first
// converted at its own size and then scaled with a box filter. Scratch memory is kept between
// calls. Delivered frames are shared with the encoder and the repeat timer, so a result's
// memory is written again only once nobody else holds it; until then a new buffer is used.
// Reusing them spares allocating and clearing 3 MB per 1080p frame.
class FrameConverter {
public:
    // Buffers kept for reuse: the frame being encoded, the one kept for repeats and the next.
    static constexpr std::size_t poolSize = 4;

    // Nothing when a size is not positive or the picture has no pixels.
    std::shared_ptr<I420Buffer> convert(const BgrxImage& image, int width, int height);

private:
    std::shared_ptr<I420Buffer> freeBuffer(int width, int height);

    std::vector<std::uint8_t> scratch_;
    std::vector<std::shared_ptr<I420Buffer>> pool_;
};

}  // namespace Kovra
