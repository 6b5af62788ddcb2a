/*
 * Maps each modifier to its wire name and its event-flag bit. modifierFromRaw scans allModifiers
 * against rawValue, so the three must be kept in step.
 */
#include "RemoteAgentCore/Modifier.h"

namespace Kovra {

std::optional<Modifier> modifierFromRaw(std::string_view raw) {
    for (Modifier modifier : allModifiers) {
        if (rawValue(modifier) == raw) return modifier;
    }
    return std::nullopt;
}

std::string_view rawValue(Modifier modifier) {
    switch (modifier) {
        case Modifier::cmd: return "cmd";
        case Modifier::shift: return "shift";
        case Modifier::alt: return "alt";
        case Modifier::ctrl: return "ctrl";
    }
    return {};
}

// Each modifier returns a different single bit, so held modifiers can be OR-ed into one flags
// value.
std::uint64_t flagBit(Modifier modifier) {
    switch (modifier) {
        case Modifier::cmd: return 0x100000;
        case Modifier::shift: return 0x20000;
        case Modifier::alt: return 0x80000;
        case Modifier::ctrl: return 0x40000;
    }
    // An out-of-range value returns 0 and adds no bit when OR-ed in.
    return 0;
}

}  // namespace Kovra
