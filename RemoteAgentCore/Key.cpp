#include "RemoteAgentCore/Key.h"

#include <array>
#include <string>
#include <utility>

#include "RemoteAgentCore/Unicode.h"

namespace Kovra {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 26> namedKeys{{
    {"return", 36},         {"tab", 48},     {"space", 49},   {"delete", 51},   // delete is backspace
    {"escape", 53},         {"home", 115},   {"pageup", 116}, {"forwarddelete", 117},
    {"end", 119},           {"pagedown", 121},
    {"left", 123},          {"right", 124},  {"down", 125},   {"up", 126},
    {"f1", 122},            {"f2", 120},     {"f3", 99},      {"f4", 118},
    {"f5", 96},             {"f6", 97},      {"f7", 98},      {"f8", 100},
    {"f9", 101},            {"f10", 109},    {"f11", 103},    {"f12", 111},
}};

constexpr std::array<std::string_view, namedKeys.size()> keyNames = [] {
    std::array<std::string_view, namedKeys.size()> names{};
    for (std::size_t i = 0; i < namedKeys.size(); ++i) names[i] = namedKeys[i].first;
    return names;
}();

// Unshifted characters of the US ANSI layout.
constexpr std::array<std::pair<char, std::uint16_t>, 47> characterKeys{{
    {'a', 0},   {'s', 1},   {'d', 2},   {'f', 3},   {'h', 4},   {'g', 5},   {'z', 6},   {'x', 7},
    {'c', 8},   {'v', 9},   {'b', 11},  {'q', 12},  {'w', 13},  {'e', 14},  {'r', 15},  {'y', 16},
    {'t', 17},  {'1', 18},  {'2', 19},  {'3', 20},  {'4', 21},  {'6', 22},  {'5', 23},  {'=', 24},
    {'9', 25},  {'7', 26},  {'-', 27},  {'8', 28},  {'0', 29},  {']', 30},  {'o', 31},  {'u', 32},
    {'[', 33},  {'i', 34},  {'p', 35},  {'l', 37},  {'j', 38},  {'\'', 39}, {'k', 40},  {';', 41},
    {'\\', 42}, {',', 43},  {'/', 44},  {'n', 45},  {'m', 46},  {'.', 47},  {'`', 50},
}};

// Indexed by code - 96 over 96...126: the function keys, home, pageup, forwarddelete, end,
// pagedown carry fn; the four arrows carry fn and numeric pad.
constexpr std::uint16_t firstFlaggedCode = 96;
constexpr std::array<Key::Flags, 31> flagTable = [] {
    std::array<Key::Flags, 31> table{};
    for (std::uint16_t code : {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111}) {
        table[code - firstFlaggedCode] = {true, false};
    }
    for (std::uint16_t code : {115, 116, 117, 119, 121}) table[code - firstFlaggedCode] = {true, false};
    for (std::uint16_t code : {123, 124, 125, 126}) table[code - firstFlaggedCode] = {true, true};
    return table;
}();

// Lower-casing shrinks a name at most threefold (KELVIN SIGN to "k"), so nothing longer
// than this can become one of the names above.
constexpr std::size_t longestMatchableName = 64;

}  // namespace

std::optional<Key> Key::named(std::string_view name) {
    if (name.empty() || name.size() > longestMatchableName) return std::nullopt;
    const std::string lowered = Unicode::lowercase(name);
    for (const auto& [keyName, code] : namedKeys) {
        if (lowered == keyName) return Key{code};
    }
    // Every character in the table is one ASCII byte, so a lowered name that is one
    // character and equal to a table entry is exactly one byte long.
    if (lowered.size() == 1) {
        for (const auto& [character, code] : characterKeys) {
            if (lowered[0] == character) return Key{code};
        }
    }
    return std::nullopt;
}

std::span<const std::string_view> Key::names() { return keyNames; }

Key::Flags Key::implicitFlags() const {
    if (code < firstFlaggedCode || code >= firstFlaggedCode + flagTable.size()) return {false, false};
    return flagTable[code - firstFlaggedCode];
}

}  // namespace Kovra
