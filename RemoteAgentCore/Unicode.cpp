/*
 * Wraps ICU for the grapheme counting, lower-casing and white-space cleanup applied to text a
 * person reads. Counting runs one ICU character break iterator per call over the UTF-8 bytes
 * directly. trim and collapseWhiteSpace walk the bytes with ICU's UTF-8 macros and test each code
 * point for the White_Space property, treating ill-formed sequences as non-space and keeping their
 * bytes as they are.
 */
#include "RemoteAgentCore/Unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace Kovra::Unicode {

namespace {

// Counts boundaries up to limit + 1 so that huge texts stop early.
std::size_t countClusters(std::string_view utf8, std::size_t limit) {
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // On an ICU failure the byte length is returned; it is never below the cluster count, so
    // graphemeCountAtMost leans toward rejecting.
    if (U_FAILURE(status)) return utf8.size();
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return utf8.size();
    it->setText(text, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        it->first();
        // first() sets the iterator at offset 0 and each later boundary closes one cluster, so "e"
        // plus a combining accent counts 1; stopping at limit + 1 is enough to show the limit was
        // passed.
        while (it->next() != icu::BreakIterator::DONE) {
            if (++count > limit) break;
        }
    } else {
        count = utf8.size();
    }
    // The UText is closed on every path past its opening; the iterator is freed by unique_ptr.
    utext_close(text);
    return count;
}

bool isSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

// A limit this large never stops the loop, so the whole text is counted.
std::size_t graphemeCount(std::string_view utf8) { return countClusters(utf8, SIZE_MAX - 1); }

bool graphemeCountAtMost(std::string_view utf8, std::size_t limit) {
    return countClusters(utf8, limit) <= limit;
}

std::string lowercase(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale gives every user the same mapping, with no language-specific rules such as
    // Turkish dotted and dotless i.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string trim(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT yields a negative c for an ill-formed sequence, which ends trimming at that
        // point.
        if (c < 0 || !isSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, 0, previous, c);
        if (c < 0 || !isSpace(c)) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string collapseWhiteSpace(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    std::string out;
    out.reserve(utf8.size());
    bool inSpace = false;
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && isSpace(c)) {
            // "a \t\n b" becomes "a b"; no-break space also has White_Space, so it collapses too.
            if (!inSpace) out += ' ';
            inSpace = true;
        } else {
            // Copying the original bytes keeps ill-formed sequences unchanged rather than
            // replacing them.
            out.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            inSpace = false;
        }
    }
    return out;
}

}  // namespace Kovra::Unicode
