#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Kovra {

// A physical key, as the virtual key code of the US ANSI layout.
struct Key {
    std::uint16_t code;

    // "return", "pageup", "f1"..."f12", ... or one character such as "a", "7", ";". Matched after
    // Unicode lower-casing, so "RETURN" and "A" work; characters that need Shift ("!") and
    // everything outside the tables give nothing.
    static std::optional<Key> named(std::string_view name);
    // Every name `named` knows apart from the single characters, in lower case.
    static std::span<const std::string_view> names();

    // Flags real keyboards report with the key: fn for the function row and navigation
    // keys, fn and numeric pad for the arrows.
    struct Flags {
        bool fn;
        bool numericPad;
        bool operator==(const Flags&) const = default;
    };
    Flags implicitFlags() const;

    bool operator==(const Key&) const = default;
};

}  // namespace Kovra
