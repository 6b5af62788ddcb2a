/*
 * Checks the helpers the X11 input backend uses to translate input. They choose which modifiers to
 * hold for a key press, turn key codes and media strokes into keysyms, give candidate keysyms for
 * a character, split UTF-16 text into code points, turn pixel scrolling into wheel clicks, number
 * pointer buttons, and find desktop neighbours from a layout. Several tests feed a helper with
 * events from a real InputInjector writing into a RecordingEventPoster, so the injector's encoding
 * and the backend's decoding are checked together. Expected keysyms come straight from the X11
 * keysym headers.
 */
#include "input/DesktopGrid.h"
#include "input/InputInjector.h"
#include "input/RecordingEventPoster.h"
#include "input/linux/X11Translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

using namespace Kovra;
using namespace Kovra::X11Translation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The flags the injector gives a key press, as the X11 backend receives them.
std::uint64_t flagsOf(const char* name, std::set<Modifier> modifiers) {
    // A fresh injector per call means earlier presses leave no events behind.
    auto recorder = std::make_unique<RecordingEventPoster>();
    RecordingEventPoster* poster = recorder.get();
    InputInjector injector(std::move(recorder));
    injector.handle(ControlCommand{ControlCommand::KeyPress{*Key::named(name), std::move(modifiers)}});
    // at(0) takes the first KeyEvent posted, and throws if the injector posted none.
    return poster->only<KeyEvent>().at(0).flags;
}

// The expected triple is control, alt, shift, as the cases show. cmd maps to control, except with
// tab where it maps to alt. When ctrl is held too, cmd adds nothing more.
TEST(X11Keys, CommandIsControlExceptWithTabWhereItIsAlt) {
    struct Case {
        const char* key;
        std::set<Modifier> modifiers;
        HeldModifiers expected;
    };
    const std::vector<Case> cases{
        {"c", {Modifier::cmd}, {true, false, false}},
        {"v", {Modifier::cmd}, {true, false, false}},
        {"tab", {Modifier::cmd}, {false, true, false}},
        {"tab", {Modifier::cmd, Modifier::shift}, {false, true, true}},
        {"left", {Modifier::ctrl, Modifier::alt}, {true, true, false}},
        {"left", {}, {false, false, false}},  // fn and numeric pad add nothing
        {"f11", {Modifier::shift}, {false, false, true}},
        {"f5", {}, {false, false, false}},  // fn adds nothing
        {"f4", {Modifier::alt}, {false, true, false}},
        {"z", {Modifier::cmd, Modifier::shift}, {true, false, true}},
        {"tab", {Modifier::ctrl}, {true, false, false}},
        {"a", {Modifier::ctrl, Modifier::cmd}, {true, false, false}},
    };
    for (const Case& c : cases) {
        const Key key = *Key::named(c.key);
        EXPECT_EQ(heldModifiers(key.code, flagsOf(c.key, c.modifiers)), c.expected) << c.key;
    }
}

// Named keys map to their X11 keysyms. Character keys map to their ASCII value, which the Latin-1
// keysyms share.
TEST(X11Keys, EveryNamedAndCharacterKeyHasTheKeysymALinuxKeyboardTypes) {
    const std::vector<std::pair<const char*, std::uint32_t>> named{
        {"return", XK_Return}, {"tab", XK_Tab},       {"space", XK_space},   {"delete", XK_BackSpace},
        {"escape", XK_Escape}, {"forwarddelete", XK_Delete}, {"pageup", XK_Prior}, {"pagedown", XK_Next},
        {"f11", XK_F11},       {"left", XK_Left},     {"right", XK_Right},   {"down", XK_Down},
        {"up", XK_Up},         {"home", XK_Home},     {"end", XK_End},
        {"f1", XK_F1},         {"f2", XK_F2},         {"f3", XK_F3},         {"f4", XK_F4},
        {"f5", XK_F5},         {"f6", XK_F6},         {"f7", XK_F7},         {"f8", XK_F8},
        {"f9", XK_F9},         {"f10", XK_F10},       {"f12", XK_F12},
    };
    for (const auto& [name, keysym] : named) EXPECT_EQ(keysymForKeyCode(Key::named(name)->code), keysym) << name;
    // A character key types that very character.
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789=-][';\\,/.`")) {
        const std::optional<Key> key = Key::named(std::string(1, c));
        ASSERT_TRUE(key) << c;
        EXPECT_EQ(keysymForKeyCode(key->code), static_cast<std::uint32_t>(c)) << c;
    }
    EXPECT_EQ(keysymForKeyCode(10), 0u);  // no key in the tables
    // 200 also lies outside the tables; an unknown code yields 0 rather than failing.
    EXPECT_EQ(keysymForKeyCode(200), 0u);
}

// Each media command makes the injector post a system-defined down event and an up event. Both
// must decode to the same type, and that type must map to the XF86 keysym.
TEST(X11Keys, MediaKeysFromTheInjectorBecomeXf86Keysyms) {
    const std::vector<std::pair<MediaKey, std::uint32_t>> expected{
        {MediaKey::volumeUp, XF86XK_AudioRaiseVolume},   {MediaKey::volumeDown, XF86XK_AudioLowerVolume},
        {MediaKey::mute, XF86XK_AudioMute},              {MediaKey::playPause, XF86XK_AudioPlay},
        {MediaKey::next, XF86XK_AudioNext},              {MediaKey::previous, XF86XK_AudioPrev},
        {MediaKey::brightnessUp, XF86XK_MonBrightnessUp}, {MediaKey::brightnessDown, XF86XK_MonBrightnessDown},
    };
    for (const auto& [key, keysym] : expected) {
        auto recorder = std::make_unique<RecordingEventPoster>();
        RecordingEventPoster* poster = recorder.get();
        InputInjector injector(std::move(recorder));
        injector.handle(ControlCommand{ControlCommand::Media{key}});
        const std::vector<SystemDefinedEvent> events = poster->only<SystemDefinedEvent>();
        ASSERT_EQ(events.size(), 2u);
        const std::optional<MediaKeyStroke> down = mediaKeyStroke(events[0]);
        const std::optional<MediaKeyStroke> up = mediaKeyStroke(events[1]);
        ASSERT_TRUE(down && up);
        EXPECT_TRUE(down->down);
        EXPECT_FALSE(up->down);
        EXPECT_EQ(down->type, up->type);
        EXPECT_EQ(keysymForMediaKeyType(down->type), keysym) << rawValue(key);
    }
    EXPECT_FALSE(mediaKeyStroke(SystemDefinedEvent{0xa00, 7, 0xa00, -1}));   // another subtype
    EXPECT_FALSE(mediaKeyStroke(SystemDefinedEvent{0xa00, 8, 0x10c00, -1}));  // neither down nor up
    // A type with no media mapping yields keysym 0.
    EXPECT_EQ(keysymForMediaKeyType(4), 0u);
}

// The first keysym is the named one, where X11 defines it. The second is the Unicode keysym,
// 0x1000000 plus the code point, as in 0x1000061 for 'a'. An emoji or a combining accent has no
// named keysym, so it gets only the Unicode one.
TEST(X11Text, CharactersMapToTheKeymapKeysymThenTheUnicodeOne) {
    EXPECT_THAT(keysymsForCharacter(U'a'), ElementsAre(XK_a, 0x1000061u));
    EXPECT_THAT(keysymsForCharacter(U'ğ'), ElementsAre(XK_gbreve, 0x100011fu));
    EXPECT_THAT(keysymsForCharacter(U'İ'), ElementsAre(XK_Iabovedot, 0x1000130u));
    EXPECT_THAT(keysymsForCharacter(U'ı'), ElementsAre(XK_idotless, 0x1000131u));
    EXPECT_THAT(keysymsForCharacter(U'€'), ElementsAre(XK_EuroSign, 0x10020acu));
    EXPECT_THAT(keysymsForCharacter(U'\U0001F600'), ElementsAre(0x101f600u));
    EXPECT_THAT(keysymsForCharacter(U'\u0301'), ElementsAre(0x1000301u));
    // Control characters have no key to type them (Return and Tab are pressed as keys).
    for (char32_t control : {U'\0', U'\x08', U'\x1b', U'\x7f', U'\x85', U'\x9f'}) {
        EXPECT_THAT(keysymsForCharacter(control), IsEmpty()) << static_cast<unsigned>(control);
    }
}

TEST(X11Text, CodePointsJoinSurrogatePairsAndReplaceLoneOnes) {
    // The thumbs-up and its skin-tone modifier stay two separate code points; only surrogate pairs
    // are joined.
    EXPECT_THAT(codePoints(u"a\U0001F44D\U0001F3FDğ"), ElementsAre(U'a', U'\U0001F44D', U'\U0001F3FD', U'ğ'));
    const std::u16string broken{u'x', char16_t(0xd83d), u'y', char16_t(0xdc4d)};
    // A high surrogate not followed by a low one, and a low surrogate with no high one before it,
    // each become U+FFFD. The x and y around them are kept.
    EXPECT_THAT(codePoints(broken), ElementsAre(U'x', U'\uFFFD', U'y', U'\uFFFD'));
}

// Each axis keeps its own remainder of under 50 pixels. A delta of the opposite sign drops that
// remainder before it is added.
TEST(X11Wheel, PixelsBecomeClicksWithTheRemainderCarriedUntilTheDirectionTurns) {
    WheelAccumulator wheel;
    using Clicks = WheelAccumulator::Clicks;
    ASSERT_EQ(WheelAccumulator::pixelsPerClick, 50);
    EXPECT_EQ(wheel.add({120, 0}), (Clicks{2, 0}));   // 20 left over
    EXPECT_EQ(wheel.add({29, 0}), (Clicks{0, 0}));    // 49
    EXPECT_EQ(wheel.add({1, 0}), (Clicks{1, 0}));     // 50
    EXPECT_EQ(wheel.add({30, 0}), (Clicks{0, 0}));    // 30
    EXPECT_EQ(wheel.add({-60, 0}), (Clicks{-1, 0}));  // turned: the 30 is dropped, 10 left
    // Horizontally, -40 plus the carried -10 makes -50, one click. Vertically, -75 gives one click
    // with -25 carried.
    EXPECT_EQ(wheel.add({-40, -75}), (Clicks{-1, -1}));
    EXPECT_EQ(wheel.add({0, -25}), (Clicks{0, -1}));  // the axes are independent
    // 2000 is exactly 40 clicks, with nothing carried in or left over.
    EXPECT_EQ(wheel.add({0, 2000}), (Clicks{0, 40}));
    // 2147483647 / 50 is 42949672 with 47 left over, so even the largest int delta yields the
    // exact quotient.
    EXPECT_EQ(wheel.add({2147483647, 0}), (Clicks{42949672, 0}));
}

// Index 0 maps to X button 1 and index 1 to button 3, skipping button 2, the middle button.
TEST(X11Buttons, LeftIsButtonOneAndRightIsButtonThree) {
    EXPECT_EQ(pointerButton(0), 1u);
    EXPECT_EQ(pointerButton(1), 3u);
}

// The four layout values follow the EWMH _NET_DESKTOP_LAYOUT order: orientation, columns, rows,
// starting corner. An empty or invalid layout falls back to one row. neighbour returns nullopt at
// an edge, for a hole, for a current index outside the desktops, and for an unknown direction.
TEST(DesktopGrids, NeighboursFollowTheLayoutWithoutWrapping) {
    struct Case {
        std::vector<long> layout;
        int count, current;
        const char* direction;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        // No layout: one row.
        {{}, 4, 0, "right", 1},
        {{}, 4, 0, "left", std::nullopt},
        {{}, 4, 3, "right", std::nullopt},
        {{}, 4, 2, "left", 1},
        {{}, 4, 2, "up", std::nullopt},
        {{}, 4, 2, "down", std::nullopt},
        {{}, 1, 0, "right", std::nullopt},
        {{}, 4, 7, "left", std::nullopt},  // current outside the desktops
        {{}, 4, 1, "sideways", std::nullopt},
        // Two by two, row by row from the top left.
        {{0, 2, 2, 0}, 4, 0, "down", 2},
        {{0, 2, 2, 0}, 4, 1, "right", std::nullopt},
        {{0, 2, 2, 0}, 4, 3, "up", 1},
        {{0, 2, 2, 0}, 3, 1, "down", std::nullopt},  // a hole in the grid
        // Column by column: the right neighbour is a whole column further.
        {{1, 0, 2, 0}, 6, 0, "right", 2},
        {{1, 0, 2, 0}, 6, 0, "down", 1},
        // Numbered from the top right: desktop 1 lies to the left of desktop 0.
        {{0, 3, 1, 1}, 3, 0, "left", 1},
        {{0, 3, 1, 1}, 3, 0, "right", std::nullopt},
        // Nonsense in the property: one row.
        {{5, 2, 2, 0}, 4, 0, "down", std::nullopt},
        {{0, 0, 0, 0}, 4, 0, "right", 1},
    };
    for (const Case& c : cases) {
        // An empty layout passes size 0, and the cases expect the one-row fallback for it.
        const DesktopGrid grid = DesktopGrid::fromLayout(c.layout.data(), static_cast<int>(c.layout.size()));
        EXPECT_EQ(grid.neighbour(c.current, c.count, c.direction), c.expected)
            << c.layout.size() << " values, " << c.count << " desktops, from " << c.current << " " << c.direction;
    }
}

}  // namespace
