/*
 * Checks the Unicode helpers: counting user-perceived characters rather than bytes or code points,
 * lower-casing without the host locale, and trimming and collapsing every white-space character,
 * not just ASCII ones.
 */
#include "RemoteAgentCore/Unicode.h"

#include <gtest/gtest.h>

using namespace Kovra;

TEST(Unicode, GraphemeClustersNotBytes) {
    struct Case { std::string text; std::size_t count; };
    for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{"çğış", 4},
                          Case{"e\xCC\x81", 1},                        // e + combining acute
                          Case{"👍🏽", 1},                                 // emoji with skin tone
                          Case{"👨‍👩‍👧", 1},                            // ZWJ family
                          Case{"🇹🇷🇩🇪", 2}}) {                          // two flags
        EXPECT_EQ(Unicode::graphemeCount(c.text), c.count) << c.text;
    }
    // Each thumbs-up is 4 bytes but one cluster, so two pass a limit of 2 and three do not.
    EXPECT_TRUE(Unicode::graphemeCountAtMost("👍👍", 2));
    EXPECT_FALSE(Unicode::graphemeCountAtMost("👍👍👍", 2));
}

TEST(Unicode, LowercaseIsLocaleIndependent) {
    EXPECT_EQ(Unicode::lowercase("RETURN"), "return");
    EXPECT_EQ(Unicode::lowercase("F11"), "f11");
    EXPECT_EQ(Unicode::lowercase("ÜMİ"), "ümi̇");  // root locale: İ keeps its dot as U+0307
}

TEST(Unicode, TrimAndCollapseUseWhiteSpaceProperty) {
    EXPECT_EQ(Unicode::trim(" \t\n\xC2\xA0" "a b\r\n\xE3\x80\x80"), "a b");  // NBSP, ideographic space
    EXPECT_EQ(Unicode::trim("   "), "");
    // Runs of mixed white space, including no-break spaces, collapse to one ASCII space.
    EXPECT_EQ(Unicode::collapseWhiteSpace("a \n\t b\xC2\xA0\xC2\xA0" "c"), "a b c");
}
