/*
 * Serializes an nlohmann JSON value into one fixed byte form. write hands the tree to writeValue,
 * which recurses through arrays and objects into writeString, writeDouble and writeInteger, all
 * appending to one shared output string. The first value that cannot be written stops the walk,
 * and write then discards the partial text, so the caller gets either the complete text or
 * nothing.
 */
#include "RemoteAgentCore/ServerJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Kovra::ServerJson {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        // C0 and C1 fall to the else branch because they could only start overlong two-byte forms;
        // 80 to BF are continuation bytes, and F5 to FF lead past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // E0 9F BF would spell U+07FF in three bytes, which two bytes already cover, so after
            // E0 the second byte must be at least A0.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end is
        // rejected without reading past the text.
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        // Only the bytes after the second need the plain 80 to BF test; the second was checked
        // against the narrowed range above.
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

bool writeString(std::string_view text, std::string& out) {
    if (!isValidUtf8(text)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the pending run of bytes that need no escape; each run is copied with one append
    // when an escape or the end is reached.
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '/': escape = "\\/"; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default:
                // Skips the flush for ordinary bytes, including every byte of a multi-byte UTF-8
                // sequence, since all of them are 0x20 or above.
                if (c >= 0x20) continue;
        }
        out.append(text.substr(plainStart, i - plainStart));
        plainStart = i + 1;
        if (escape) {
            out += escape;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text.substr(plainStart));
    out += '"';
    return true;
}

bool writeDouble(double value, std::string& out) {
    // NaN and the infinities have no JSON spelling.
    if (!std::isfinite(value)) return false;
    char buffer[32];
    // Without a format argument, to_chars gives the shortest text that reads back to the same
    // double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc{}) return false;
    out.append(buffer, result.ptr);
    return true;
}

template <typename Integer>
void writeInteger(Integer value, std::string& out) {
    // 24 bytes hold the longest 64-bit text: 20 digits unsigned, or a sign plus 19 digits.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Values nest as deep as the caller built them; they come from our own code, not from
// outside, so plain recursion is fine.
bool writeValue(const nlohmann::json& value, std::string& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; return true;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case Type::number_integer: writeInteger(value.get<std::int64_t>(), out); return true;
        case Type::number_unsigned: writeInteger(value.get<std::uint64_t>(), out); return true;
        case Type::number_float: return writeDouble(value.get<double>(), out);
        case Type::string: return writeString(value.get_ref<const std::string&>(), out);
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (!writeValue(element, out)) return false;
            }
            out += ']';
            return true;
        }
        case Type::object: {
            // The object's map keeps its keys in std::string order, which is byte order.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                // Keys go through writeString too, so a key with invalid UTF-8 fails the whole
                // write.
                if (!writeString(key, out)) return false;
                out += ':';
                if (!writeValue(member, out)) return false;
            }
            out += '}';
            return true;
        }
        // Neither type has a JSON text form, so the write fails.
        case Type::binary:
        case Type::discarded:
            return false;
    }
    return false;
}

}  // namespace

std::optional<std::string> write(const nlohmann::json& value) {
    std::string out;
    if (!writeValue(value, out)) return std::nullopt;
    return out;
}

}  // namespace Kovra::ServerJson
