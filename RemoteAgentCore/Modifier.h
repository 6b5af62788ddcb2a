#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Kovra {

// A modifier key held during a key press, named on the wire by its raw value.
enum class Modifier { cmd, shift, alt, ctrl };

inline constexpr std::array<Modifier, 4> allModifiers{Modifier::cmd, Modifier::shift, Modifier::alt,
                                                      Modifier::ctrl};

// Event flag bits that real keyboards report for function-row, navigation and arrow keys.
inline constexpr std::uint64_t fnFlagBit = 0x800000;
inline constexpr std::uint64_t numericPadFlagBit = 0x200000;

// Exact, case-sensitive match: "CMD" is not a modifier.
std::optional<Modifier> modifierFromRaw(std::string_view raw);
std::string_view rawValue(Modifier modifier);

// The modifier's bit in the event flags.
std::uint64_t flagBit(Modifier modifier);

}  // namespace Kovra
