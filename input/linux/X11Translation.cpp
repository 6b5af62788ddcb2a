/*
 * Translates the phone's key, modifier, media-key, text, mouse and scroll events into X11 terms
 * using only table lookups and arithmetic, with no connection. The only state is in
 * WheelAccumulator, whose per-axis remainders carry over from one add call to the next, so one
 * accumulator must see each scroll in order.
 */
#include "input/linux/X11Translation.h"

#include "RemoteAgentCore/Modifier.h"

#include <array>
#include <utility>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace Kovra::X11Translation {

namespace {

// Equals the code that the table below maps to XK_Tab; heldModifiers compares against it to tell
// Command-Tab from other Command shortcuts.
constexpr std::uint16_t tabCode = 48;

// Virtual key codes of the US ANSI layout and the keysyms of what those keys type unshifted.
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 73> keysyms{{
    {0, XK_a},          {1, XK_s},          {2, XK_d},          {3, XK_f},
    {4, XK_h},          {5, XK_g},          {6, XK_z},          {7, XK_x},
    {8, XK_c},          {9, XK_v},          {11, XK_b},         {12, XK_q},
    {13, XK_w},         {14, XK_e},         {15, XK_r},         {16, XK_y},
    {17, XK_t},         {18, XK_1},         {19, XK_2},         {20, XK_3},
    {21, XK_4},         {22, XK_6},         {23, XK_5},         {24, XK_equal},
    {25, XK_9},         {26, XK_7},         {27, XK_minus},     {28, XK_8},
    {29, XK_0},         {30, XK_bracketright}, {31, XK_o},      {32, XK_u},
    {33, XK_bracketleft}, {34, XK_i},       {35, XK_p},         {36, XK_Return},
    {37, XK_l},         {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},     {44, XK_slash},
    {45, XK_n},         {46, XK_m},         {47, XK_period},    {48, XK_Tab},
    {49, XK_space},     {50, XK_grave},     {51, XK_BackSpace}, {53, XK_Escape},
    {96, XK_F5},        {97, XK_F6},        {98, XK_F7},        {99, XK_F3},
    {100, XK_F8},       {101, XK_F9},       {103, XK_F11},      {109, XK_F10},
    {111, XK_F12},      {115, XK_Home},     {116, XK_Prior},    {117, XK_Delete},
    {118, XK_F4},       {119, XK_End},      {120, XK_F2},       {121, XK_Next},
    {122, XK_F1},       {123, XK_Left},     {124, XK_Right},    {125, XK_Down},
    {126, XK_Up},
}};

}  // namespace

// Linear search over the 73 pairs; a code absent from the table, such as 10 or 52, yields 0.
std::uint32_t keysymForKeyCode(std::uint16_t code) {
    for (const auto& [c, keysym] : keysyms) {
        if (c == code) return keysym;
    }
    return 0;
}

HeldModifiers heldModifiers(std::uint16_t code, std::uint64_t flags) {
    HeldModifiers held;
    held.control = (flags & flagBit(Modifier::ctrl)) != 0;
    held.alt = (flags & flagBit(Modifier::alt)) != 0;
    held.shift = (flags & flagBit(Modifier::shift)) != 0;
    // Command only adds Control or Alt; it never clears either one when its own bit already set
    // it.
    if (flags & flagBit(Modifier::cmd)) {
        if (code == tabCode) {
            held.alt = true;
        } else {
            held.control = true;
        }
    }
    return held;
}

std::optional<MediaKeyStroke> mediaKeyStroke(const SystemDefinedEvent& event) {
    constexpr std::int16_t auxControlButtons = 8;
    if (event.subtype != auxControlButtons) return std::nullopt;
    const auto data1 = static_cast<std::uint64_t>(event.data1);
    // Bits 8–15 of data1 hold the key state and bits 16–31 the key type; state 0xa is taken as
    // down, 0xb as not down, and any other state yields nothing.
    const auto state = (data1 >> 8) & 0xff;
    if (state != 0xa && state != 0xb) return std::nullopt;
    return MediaKeyStroke{static_cast<std::int32_t>((data1 >> 16) & 0xffff), state == 0xa};
}

std::uint32_t keysymForMediaKeyType(std::int32_t type) {
    switch (type) {
        case 0: return XF86XK_AudioRaiseVolume;
        case 1: return XF86XK_AudioLowerVolume;
        case 2: return XF86XK_MonBrightnessUp;
        case 3: return XF86XK_MonBrightnessDown;
        case 7: return XF86XK_AudioMute;
        case 16: return XF86XK_AudioPlay;
        case 17: return XF86XK_AudioNext;
        case 18: return XF86XK_AudioPrev;
        default: return 0;
    }
}

std::vector<char32_t> codePoints(std::u16string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    // Example: U+1F600 arrives as D83D DE00; (0x3D << 10) + 0x200 + 0x10000 gives 0x1F600, and
    // both units are consumed. A high surrogate at the end or before a non-low unit, and any lone
    // low surrogate, become U+FFFD.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (text[i + 1] - 0xdc00));
            ++i;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            out.push_back(0xfffd);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

std::vector<std::uint32_t> keysymsForCharacter(char32_t character) {
    // Rejects C0 controls, DEL, C1 controls and values beyond the Unicode range, so no keysym is
    // offered for them.
    if (character < 0x20 || (character >= 0x7f && character < 0xa0) || character > 0x10ffff) return {};
    std::vector<std::uint32_t> out;
    // Example: 'a' yields XK_a (0x61) and then 0x1000061. When xkbcommon returns the Unicode
    // keysym itself, it is pushed only once, and a 0 result leaves just the Unicode keysym.
    const std::uint32_t own = xkb_utf32_to_keysym(character);
    if (own != 0) out.push_back(own);
    const std::uint32_t unicode = 0x1000000u + character;
    if (own != unicode) out.push_back(unicode);
    return out;
}

// Only 1 maps to the right button 3; every other number, 2 included, becomes button 1.
unsigned pointerButton(int button) { return button == 1 ? 3 : 1; }

WheelAccumulator::Clicks WheelAccumulator::add(const ScrollEvent& scroll) {
    return {take(vertical_, scroll.vertical), take(horizontal_, scroll.horizontal)};
}

int WheelAccumulator::take(int& remainder, std::int32_t pixels) {
    // Zero pixels leave the remainder as it was, so a scroll on the other axis alone does not
    // reset this one.
    if (pixels == 0) return 0;
    // A remainder of the opposite sign is dropped before adding, so a reversal starts from zero.
    if (remainder != 0 && (remainder > 0) != (pixels > 0)) remainder = 0;
    // Widened so that the remainder plus a large int32 cannot overflow.
    const long long total = static_cast<long long>(remainder) + pixels;
    // Example: remainder 30 plus 40 pixels gives total 70, one click, remainder 20. Then -30: the
    // remainder resets, total -30, zero clicks, remainder -30; another -120 gives -150, three
    // clicks down, remainder 0. Truncation keeps the remainder's sign equal to the total's and its
    // size under 50.
    const long long clicks = total / pixelsPerClick;  // toward zero
    remainder = static_cast<int>(total - clicks * pixelsPerClick);
    return static_cast<int>(clicks);
}

}  // namespace Kovra::X11Translation
