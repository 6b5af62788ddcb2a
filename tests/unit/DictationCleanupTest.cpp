/*
 * Pins the text handling around dictation cleanup: the exact prompt text built ahead of a
 * transcript, the removal of bracketed markers and unusual whitespace from raw transcripts, and
 * sanitize, which keeps a model's answer or falls back to the trimmed original.
 */
#include "RemoteAgentCore/DictationCleanup.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/sha.h>

using namespace Kovra;

namespace {
// Lowercase hex of the SHA-256 digest, high nibble first, two characters per byte.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0xF];
    }
    return hex;
}
}  // namespace

TEST(DictationCleanup, PromptIsTheFixedTextThenTheTranscript) {
    const std::string fixed = DictationCleanup::prompt("");
    EXPECT_EQ(fixed.size(), 620u);
    // The model was tuned on exactly this text: pin every byte.
    EXPECT_EQ(sha256Hex(fixed), "b62a26e87376ed7602e1f199057586675f93476792eb6125a38c99d2775034d6");
    EXPECT_EQ(std::count(fixed.begin(), fixed.end(), '\n'), 10);
    EXPECT_TRUE(fixed.starts_with("Aşağıdaki metin Türkçe sesli dikteden"));
    EXPECT_TRUE(fixed.ends_with("ekleme.\n\nMetin:\n"));

    // The transcript is appended verbatim, with quotes, parentheses and surrounding whitespace
    // untouched.
    EXPECT_EQ(DictationCleanup::prompt("merhaba"), fixed + "merhaba");
    EXPECT_EQ(DictationCleanup::prompt("  \"yarın\" (gel)\n"), fixed + "  \"yarın\" (gel)\n");
}

TEST(DictationCleanup, StripWhisperMarkers) {
    struct Case { std::string in; std::string out; };
    // A span runs from an opening bracket or parenthesis to the first closer of the same kind,
    // across newlines and without nesting, so ((a) b) loses only ((a); an opener with no closer
    // and stray closers stay. Runs of whitespace, including no-break, ideographic, next-line and
    // line-separator characters, become one space and the ends are trimmed.
    for (const Case& c : {Case{" [BLANK_AUDIO] merhaba  (gülüşmeler)\n dünya ", "merhaba dünya"},
                          Case{"[Müzik]", ""},
                          Case{"a (b", "a (b"},
                          Case{"a [b", "a [b"},
                          Case{"x ((a) b) y", "x b) y"},
                          Case{"x [[a] b] y", "x b] y"},
                          Case{"önce [çok\nsatırlı\nnot] sonra", "önce sonra"},
                          Case{"a]b) c", "a]b) c"},
                          Case{"(a)[b](c)", ""},
                          Case{"bir\u00A0\u00A0iki\u3000üç\x0B" "dört\u0085beş\u2028", "bir iki üç dört beş"},
                          Case{"", ""}}) {
        EXPECT_EQ(DictationCleanup::stripWhisperMarkers(c.in), c.out) << c.in;
    }
}

TEST(DictationCleanup, Sanitize) {
    struct Case { std::string answer, original, out; };
    const std::string ten = "abcdefghij";
    // Leading labels drop only in the shown case and order, so a lowercase label stays. One outer
    // pair of straight or curly quotes, opening then closing, is removed once, with no trim
    // afterwards. The kept answer must be near the original's length in characters: against ten
    // characters, 4 and 16 are kept while 3 and 17 give the original, and 35 against 15 gives it
    // too; an answer left empty also gives the trimmed original.
    for (const Case& c : {
             Case{"Temizlenmiş metin: Yarın geliyorum.", "yarın geliyorum", "Yarın geliyorum."},
             Case{"\n Düzeltilmiş metin:\tMerhaba.", "merhaba", "Merhaba."},
             Case{"Temizlenmiş metin: Metin: Merhaba", "merhaba", "Merhaba"},      // both labels, in order
             Case{"Metin: Temizlenmiş metin: x", "xxxxxxxxxxxxxxxxxxxx", "Temizlenmiş metin: x"},
             Case{"temizlenmiş metin: ok", "merhaba dünya nasılsın", "temizlenmiş metin: ok"},
             Case{"temizlenmiş metin: Yarın geliyorum.", "yarın geliyorum", "yarın geliyorum"},
             Case{"\"Merhaba dünya.\"", "merhaba dünya", "Merhaba dünya."},
             Case{"\u201CMerhaba dünya.\u201D", "merhaba dünya", "Merhaba dünya."},
             Case{"\u201DMerhaba dünya.\u201C", "merhaba dünya", "\u201DMerhaba dünya.\u201C"},
             Case{"Metin: \" Merhaba \"", "merhaba", " Merhaba "},                // no trim after unquoting
             Case{"\"\"Merhaba\"\"", "merhaba", "\"Merhaba\""},                  // once only
             Case{"\"", "a", "\""},
             Case{"\"\u0301abc\"", "abcde", "\"\u0301abc\""},                     // first character is not a bare quote
             Case{"   Metin:  ", " merhaba ", "merhaba"},
             Case{"", "  x ", "x"},
             Case{"abc", " \n ", ""},
             Case{"abcd", ten, "abcd"}, Case{"abcdefghijklmnop", ten, "abcdefghijklmnop"},
             Case{"abc", ten, ten}, Case{"abcdefghijklmnopq", ten, ten},
             Case{"👨‍👩‍👧👍🏽", "ab", "👨‍👩‍👧👍🏽"},                                    // characters, not bytes
         }) {
        EXPECT_EQ(DictationCleanup::sanitize(c.answer, c.original), c.out) << c.answer << " / " << c.original;
    }
}
