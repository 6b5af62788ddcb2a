#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Kovra {

// One I420 picture in one allocation: Y (width × height), then U and V at half resolution
// (rounded up). The encoder side wraps the memory without copying.
class I420Buffer {
public:
    I420Buffer(int width, int height)
        : width_(width), height_(height), data_(static_cast<std::size_t>(sizeY() + 2 * sizeUV())) {}

    int width() const { return width_; }
    int height() const { return height_; }
    int strideY() const { return width_; }
    int strideUV() const { return (width_ + 1) / 2; }
    std::uint8_t* y() { return data_.data(); }
    std::uint8_t* u() { return data_.data() + sizeY(); }
    std::uint8_t* v() { return data_.data() + sizeY() + sizeUV(); }
    const std::uint8_t* y() const { return data_.data(); }
    const std::uint8_t* u() const { return data_.data() + sizeY(); }
    const std::uint8_t* v() const { return data_.data() + sizeY() + sizeUV(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }

private:
    std::ptrdiff_t sizeY() const { return static_cast<std::ptrdiff_t>(width_) * height_; }
    std::ptrdiff_t sizeUV() const { return static_cast<std::ptrdiff_t>(strideUV()) * ((height_ + 1) / 2); }

    int width_;
    int height_;
    std::vector<std::uint8_t> data_;
};

// A captured picture with its capture time (monotonic nanoseconds). A repeated picture shares
// its buffer and carries a new time stamp.
struct VideoFrame {
    std::shared_ptr<const I420Buffer> buffer;
    std::int64_t timestampNs = 0;
};

// Where the capturer hands its frames: the session's video source. Called on the capture thread.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void deliver(const VideoFrame& frame) = 0;
};

}  // namespace Kovra
