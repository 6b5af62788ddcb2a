#pragma once

#include "input/EventPoster.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// How the event vocabulary maps onto an X11 desktop. Pure functions (no connection), so the
// choices a Linux user sees can be checked on their own.
namespace Kovra::X11Translation {

// The keysym of the key at a virtual key code of the US ANSI layout (the unshifted character
// or the named key: Return, BackSpace for "delete", Delete for "forwarddelete", Prior/Next for
// page up/down, ...); 0 for a code without one.
std::uint32_t keysymForKeyCode(std::uint16_t code);

// The modifier keys held around a key. The phone sends command for shortcuts, so command is
// the Linux shortcut modifier Control (Command-C copies), except with Tab, where
// Command-Tab switches applications as Alt-Tab does. The implicit fn and numeric-pad bits add
// nothing.
struct HeldModifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool operator==(const HeldModifiers&) const = default;
};
HeldModifiers heldModifiers(std::uint16_t code, std::uint64_t flags);

// A media key in a system-defined event: its auxiliary-control key type and direction.
struct MediaKeyStroke {
    std::int32_t type = 0;
    bool down = true;
    bool operator==(const MediaKeyStroke&) const = default;
};
std::optional<MediaKeyStroke> mediaKeyStroke(const SystemDefinedEvent& event);

// The XF86 keysym of a media key type (volume, mute, play, next, previous, brightness); 0 for
// other types.
std::uint32_t keysymForMediaKeyType(std::int32_t type);

// The code points of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::vector<char32_t> codePoints(std::u16string_view text);

// The keysyms that type a character, best first: the keysym keymaps use for it (ğ is
// gbreve), then the Unicode keysym 0x1000000 + code point. Nothing for control characters,
// which no key types.
std::vector<std::uint32_t> keysymsForCharacter(char32_t character);

// The X pointer button of a mouse button number (0 left → 1, 1 right → 3).
unsigned pointerButton(int button);

// Wheel clicks for pixel scrolling. A click stands for `pixelsPerClick` pixels; what is left
// over is carried to the next scroll in the same direction and dropped when the direction
// turns, so a reversal answers at once.
class WheelAccumulator {
public:
    static constexpr int pixelsPerClick = 50;

    struct Clicks {
        int vertical = 0;    // positive: toward the top (button 4), negative: button 5
        int horizontal = 0;  // positive: toward the left (button 6), negative: button 7
        bool operator==(const Clicks&) const = default;
    };
    Clicks add(const ScrollEvent& scroll);

private:
    static int take(int& remainder, std::int32_t pixels);
    int vertical_ = 0;
    int horizontal_ = 0;
};

}  // namespace Kovra::X11Translation
