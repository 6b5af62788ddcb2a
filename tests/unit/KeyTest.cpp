/*
 * Unit tests that pin the name and code tables for keys, modifiers and media keys. Each test walks
 * a list of expected cases and compares it with what Key::named, implicitFlags, rawValue, the
 * FromRaw lookups, flagBit and nxKeyType return, so a change to a table or to its order fails
 * here. Key names are matched without regard to letter case, while modifier and media-key lookups
 * must match exactly. Every other spelling, whether padded, several characters long or non-ASCII,
 * gives no key.
 */
#include "RemoteAgentCore/Key.h"
#include "RemoteAgentCore/MediaKey.h"
#include "RemoteAgentCore/Modifier.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace Kovra;

TEST(Key, NamesAndCharacters) {
    // code is empty where the name must not resolve to any key; otherwise it is the exact code the
    // key must carry.
    struct Case { std::string name; std::optional<std::uint16_t> code; };
    // Function keys run only from f1 to f12: "f0", "f13" and the zero-padded "f01" give nothing,
    // while a bare "f" resolves as a letter. Punctuation without a listed code, whitespace and
    // names with extra characters give nothing either.
    const std::vector<Case> cases{
        {"return", 36}, {"RETURN", 36}, {"ReTuRn", 36}, {"F11", 103}, {"f12", 111},
        {"tab", 48}, {"space", 49}, {"delete", 51}, {"escape", 53}, {"forwarddelete", 117},
        {"pageup", 116}, {"pagedown", 121}, {"home", 115}, {"end", 119},
        {"left", 123}, {"right", 124}, {"down", 125}, {"up", 126},
        {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"F5", 96}, {"f6", 97},
        {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103},
        {"f0", std::nullopt}, {"f13", std::nullopt}, {"f01", std::nullopt}, {"f", 3},
        {"a", 0}, {"A", 0}, {"z", 6}, {"b", 11}, {"0", 29}, {"5", 23}, {"6", 22},
        {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {"\\", 42},
        {",", 43}, {"/", 44}, {".", 47}, {"`", 50},
        {"!", std::nullopt}, {":", std::nullopt}, {" ", std::nullopt}, {"\t", std::nullopt},
        {"\n", std::nullopt}, {"", std::nullopt}, {"ab", std::nullopt}, {"é", std::nullopt},
        {"a\xCC\x81", std::nullopt},  // one character, but not "a"
        {"İ", std::nullopt},           // lower-cases to i + combining dot, not "i"
        {"return ", std::nullopt},
    };
    for (const Case& c : cases) {
        // Tags each failure with the name, since one test covers every case.
        SCOPED_TRACE(c.name);
        const auto key = Key::named(c.name);
        // ASSERT ends the whole test on a presence mismatch, so the dereference of c.code below
        // only runs when both sides hold a value.
        ASSERT_EQ(key.has_value(), c.code.has_value());
        if (key) {
            EXPECT_EQ(key->code, *c.code);
        }
    }
}

TEST(Key, ImplicitFlags) {
    using Flags = Key::Flags;
    // Flags compares as a pair: the first member is set for every arrow, navigation and function
    // key listed, and the second only for the four arrows.
    struct Case { std::string name; Flags flags; };
    for (const Case& c : {Case{"left", {true, true}}, Case{"up", {true, true}}, Case{"down", {true, true}},
                          Case{"right", {true, true}}, Case{"home", {true, false}}, Case{"end", {true, false}},
                          Case{"pageup", {true, false}}, Case{"pagedown", {true, false}},
                          Case{"forwarddelete", {true, false}}, Case{"f11", {true, false}},
                          Case{"f1", {true, false}}, Case{"f2", {true, false}}, Case{"f3", {true, false}},
                          Case{"f4", {true, false}}, Case{"f5", {true, false}}, Case{"f6", {true, false}},
                          Case{"f7", {true, false}}, Case{"f8", {true, false}}, Case{"f9", {true, false}},
                          Case{"f10", {true, false}}, Case{"f12", {true, false}},
                          Case{"a", {false, false}}, Case{"return", {false, false}}, Case{"delete", {false, false}}}) {
        SCOPED_TRACE(c.name);
        // Dereferenced without a check because every name here resolves, as NamesAndCharacters
        // requires.
        EXPECT_EQ(Key::named(c.name)->implicitFlags(), c.flags);
    }
    // Codes around the flagged range, and the unnamed ones inside it, carry nothing.
    for (std::uint16_t code : {95, 102, 104, 110, 112, 114, 127, 65535}) EXPECT_EQ(Key{code}.implicitFlags(), (Flags{false, false}));
}

TEST(Modifier, OrderRawValuesAndBits) {
    struct Case { Modifier modifier; std::string_view raw; std::uint64_t bit; };
    // This order is the order allModifiers must have; it is not sorted by bit value.
    const std::vector<Case> expected{{Modifier::cmd, "cmd", 0x100000}, {Modifier::shift, "shift", 0x20000},
                                     {Modifier::alt, "alt", 0x80000}, {Modifier::ctrl, "ctrl", 0x40000}};
    ASSERT_EQ(allModifiers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(allModifiers[i], expected[i].modifier);
        EXPECT_EQ(rawValue(expected[i].modifier), expected[i].raw);
        // Round trip: the raw string must map back to the same modifier.
        EXPECT_EQ(modifierFromRaw(expected[i].raw), expected[i].modifier);
        EXPECT_EQ(flagBit(expected[i].modifier), expected[i].bit);
    }
    EXPECT_EQ(fnFlagBit, 0x800000u);
    EXPECT_EQ(numericPadFlagBit, 0x200000u);
    // Lookup is exact: other casing, other spellings and the empty string all give nothing.
    for (std::string_view raw : {"CMD", "Shift", "option", "control", ""}) EXPECT_EQ(modifierFromRaw(raw), std::nullopt) << raw;
}

TEST(MediaKey, OrderRawValuesAndKeyTypes) {
    struct Case { MediaKey key; std::string_view raw; std::int32_t type; };
    // Type numbers do not follow list order, so each key's number is checked on its own entry.
    const std::vector<Case> expected{
        {MediaKey::volumeUp, "volup", 0},      {MediaKey::volumeDown, "voldown", 1},
        {MediaKey::mute, "mute", 7},           {MediaKey::playPause, "play", 16},
        {MediaKey::next, "next", 17},          {MediaKey::previous, "prev", 18},
        {MediaKey::brightnessUp, "brightup", 2}, {MediaKey::brightnessDown, "brightdown", 3}};
    ASSERT_EQ(allMediaKeys.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(allMediaKeys[i], expected[i].key);
        EXPECT_EQ(rawValue(expected[i].key), expected[i].raw);
        EXPECT_EQ(mediaKeyFromRaw(expected[i].raw), expected[i].key);
        EXPECT_EQ(nxKeyType(expected[i].key), expected[i].type);
    }
    // As with modifiers, only the exact lower-case raw strings resolve.
    for (std::string_view raw : {"VolUp", "volumeUp", "playpause", ""}) EXPECT_EQ(mediaKeyFromRaw(raw), std::nullopt) << raw;
}
