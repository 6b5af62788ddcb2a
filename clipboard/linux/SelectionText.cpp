/*
 * Converts X selection text between ISO Latin-1 bytes and UTF-8, using ICU wherever UTF-8 has to
 * be decoded. Latin-1 to UTF-8 is done by hand, because each byte maps straight to the code point
 * of the same value.
 */
#include "clipboard/linux/SelectionText.h"

#include <unicode/unistr.h>

namespace Kovra::SelectionText {

std::string utf8FromLatin1(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char byte : bytes) {
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Bytes 0x80–0xFF become two UTF-8 bytes: e.g. 0xE9 (é) gives 0xC0|3 = 0xC3 and
            // 0x80|0x29 = 0xA9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

std::string latin1FromUtf8(const std::string& utf8) {
    const auto unicode = icu::UnicodeString::fromUTF8(utf8);
    std::string bytes;
    bytes.reserve(utf8.size());
    // moveIndex32 steps one code point at a time, so a surrogate pair becomes a single "?" rather
    // than two.
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        const UChar32 c = unicode.char32At(i);
        bytes += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return bytes;
}

std::string validUtf8(const std::string& bytes) {
    std::string text;
    // The round trip through UTF-16 is what replaces ill-formed sequences.
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(text);
    return text;
}

}  // namespace Kovra::SelectionText
