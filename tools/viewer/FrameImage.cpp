/*
 * Converts decoded I420 pictures to packed 8-bit RGB and saves them as PNG files. rgbFromI420
 * walks every pixel, reads its luma sample and the chroma sample shared by its 2×2 block, and
 * hands them to rgbOfYuv. writePng then takes that buffer as rows of width × 3 bytes.
 */
#include "tools/viewer/FrameImage.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Kovra::FrameImage {

void rgbOfYuv(int y, int u, int v, std::uint8_t rgb[3]) {
    // The 1.164 factor stretches luma 16..235 to 0..255. Y 16 with U and V at 128 gives black
    // (0,0,0). Y 235 gives 254.9, plus 0.5 for rounding, clamped to 255.
    const double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
    const double values[3] = {c + 1.596 * e, c - 0.392 * d - 0.813 * e, c + 2.017 * d};
    for (int i = 0; i < 3; ++i) rgb[i] = std::uint8_t(std::clamp(values[i] + 0.5, 0.0, 255.0));
}

Bytes rgbFromI420(int width, int height, const std::uint8_t* y, int strideY, const std::uint8_t* u, int strideU,
                  const std::uint8_t* v, int strideV) {
    // The buffer holds width × height × 3 bytes with no row padding, which is the layout writePng
    // checks for.
    Bytes rgb(std::size_t(width) * std::size_t(height) * 3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The chroma planes are half size in both directions, so row 3, column 5 reads chroma
            // sample (1, 2). The strides let padded planes be read.
            rgbOfYuv(y[std::ptrdiff_t(row) * strideY + column], u[std::ptrdiff_t(row / 2) * strideU + column / 2],
                     v[std::ptrdiff_t(row / 2) * strideV + column / 2],
                     &rgb[(std::size_t(row) * std::size_t(width) + std::size_t(column)) * 3]);
        }
    }
    return rgb;
}

std::optional<std::string> writePng(const std::string& path, int width, int height, const Bytes& rgb) {
    // The row pointers built below assume exactly width × 3 bytes per row, so any other buffer
    // size is refused here.
    if (width <= 0 || height <= 0 || rgb.size() != std::size_t(width) * std::size_t(height) * 3)
        return "the picture has no pixels";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "cannot create " + path + ": " + std::strerror(errno);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return "cannot start the PNG encoder";
    }
    // png_write_image takes non-const row pointers, hence the const_cast. The pointers are built
    // before setjmp.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        rows[std::size_t(row)] = const_cast<png_bytep>(&rgb[std::size_t(row) * std::size_t(width) * 3]);
    // libpng reports its errors by longjmp back here; nothing with a destructor is made after this.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return "cannot write " + path;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose can fail while flushing buffered data, so its result decides success.
    if (std::fclose(file) != 0) return "cannot write " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace Kovra::FrameImage
