#include "media/FrameConverter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <atomic>

namespace Kovra {

std::shared_ptr<I420Buffer> FrameConverter::freeBuffer(int width, int height) {
    for (auto& buffer : pool_) {
        if (buffer->width() != width || buffer->height() != height) {
            buffer = std::make_shared<I420Buffer>(width, height);
            return buffer;
        }
        // Only the pool holds it: whoever read it last has let go, and its reads happened
        // before that release.
        if (buffer.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return buffer;
        }
    }
    auto buffer = std::make_shared<I420Buffer>(width, height);
    if (pool_.size() < poolSize) pool_.push_back(buffer);
    return buffer;
}

std::shared_ptr<I420Buffer> FrameConverter::convert(const BgrxImage& image, int width, int height) {
    if (!image.pixels || image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return nullptr;
    auto frame = freeBuffer(width, height);

    if (image.width == width && image.height == height) {
        libyuv::ARGBToI420(image.pixels, image.stride, frame->y(), frame->strideY(), frame->u(), frame->strideUV(),
                           frame->v(), frame->strideUV(), width, height);
        return frame;
    }

    // Converting first and scaling the planes moves 1.5 instead of 4 bytes per pixel through
    // the filter, which is what makes it the cheaper order.
    const int sourceStrideUV = (image.width + 1) / 2;
    const std::size_t sizeY = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    const std::size_t sizeUV = static_cast<std::size_t>(sourceStrideUV) * static_cast<std::size_t>((image.height + 1) / 2);
    if (scratch_.size() < sizeY + 2 * sizeUV) scratch_.resize(sizeY + 2 * sizeUV);
    std::uint8_t* y = scratch_.data();
    std::uint8_t* u = y + sizeY;
    std::uint8_t* v = u + sizeUV;
    libyuv::ARGBToI420(image.pixels, image.stride, y, image.width, u, sourceStrideUV, v, sourceStrideUV, image.width,
                       image.height);
    libyuv::I420Scale(y, image.width, u, sourceStrideUV, v, sourceStrideUV, image.width, image.height, frame->y(),
                      frame->strideY(), frame->u(), frame->strideUV(), frame->v(), frame->strideUV(), width, height,
                      libyuv::kFilterBox);
    return frame;
}

}  // namespace Kovra
