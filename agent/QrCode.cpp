/*
 * Turns text into a QR module matrix with libqrencode's data encoder and copies each module's
 * colour bit into a plain vector, so the library's symbol is freed before returning.
 */
#include "agent/QrCode.h"

#include <qrencode.h>

#include <limits>
#include <memory>

namespace Kovra {

std::optional<QrCode> QrCode::encode(std::string_view text) {
    // libqrencode takes the length as an int, so longer text would not survive the cast and is
    // refused instead.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // Version 0 lets the library pick the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // A null symbol means encoding failed, for example text too long for any version.
    if (!symbol || symbol->width <= 0) return std::nullopt;
    QrCode code;
    code.size = symbol->width;
    const auto count = static_cast<std::size_t>(symbol->width) * static_cast<std::size_t>(symbol->width);
    code.dark.resize(count);
    // Bit 0 of each byte is the module's colour; the other bits describe its role.
    for (std::size_t i = 0; i < count; ++i) code.dark[i] = (symbol->data[i] & 1) != 0;
    return code;
}

}  // namespace Kovra
