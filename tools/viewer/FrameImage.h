#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Kovra::FrameImage {

// Limited-range BT.601 Y'CbCr to 8-bit RGB, the way H.264 decoders hand out pictures.
void rgbOfYuv(int y, int u, int v, std::uint8_t rgb[3]);

// Packed RGB (3 bytes a pixel, rows without padding) from the planes of an I420 picture.
Bytes rgbFromI420(int width, int height, const std::uint8_t* y, int strideY, const std::uint8_t* u, int strideU,
                  const std::uint8_t* v, int strideV);

// Writes an 8-bit RGB PNG; the error text when it fails.
std::optional<std::string> writePng(const std::string& path, int width, int height, const Bytes& rgb);

}  // namespace Kovra::FrameImage
