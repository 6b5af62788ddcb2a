/*
 * Text steps around dictation, built on ICU. The transcript loses its bracketed and parenthesised
 * annotations and its white space is normalised. A fixed instruction is put in front of it to form
 * the model prompt. The model's answer is trimmed and its label and quotes are removed, and it is
 * kept only if its grapheme length stays close to the original's. Each ICU failure falls back to
 * the unmodified input; the compiled regex is shared, while matchers and break iterators are made
 * per call.
 */
#include "RemoteAgentCore/DictationCleanup.h"

#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "RemoteAgentCore/Unicode.h"

namespace Kovra::DictationCleanup {

namespace {

// prompt appends the transcript directly after this text, so the last line here is the label the
// transcript follows.
constexpr std::string_view instructions =
    "Aşağıdaki metin Türkçe sesli dikteden otomatik olarak yazıya çevrildi. Görevin sadece metni temizlemek:\n"
    "- Noktalama ve büyük/küçük harfleri düzelt.\n"
    "- \"ıı\", \"eee\", \"şey\", \"yani\" gibi anlamsız dolgu sözlerini ve tekrar eden kelimeleri sil.\n"
    "- Konuşan kişi kendini düzelttiyse (\"yarın, yok cuma\") sadece son halini bırak.\n"
    "- Açıkça yanlış duyulmuş kelimeleri bağlama göre düzelt.\n"
    "- Anlamı, üslubu ve dili değiştirme; bilgi ekleme, özetleme, soruları cevaplama.\n"
    "- Metin başka bir dildeyse o dilde bırak.\n"
    "Sadece temizlenmiş metni yaz; açıklama, tırnak veya başlık ekleme.\n"
    "\n"
    "Metin:\n";

// sanitize checks these in this order, each at most once, so "Temizlenmiş metin: Metin: x" loses
// the first label and then the third, leaving "x".
constexpr std::string_view labels[] = {"Temizlenmiş metin:", "Düzeltilmiş metin:", "Metin:"};

// Compiled once; a pattern is safe to share between threads, matchers are not.
const icu::RegexPattern* markerPattern() {
    // The static is initialised once, and that initialisation is thread-safe. A failed compile
    // leaves it null, and removeMarkers then returns its input unchanged.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(\[[^\]]*\]|\([^)]*\))"), where, status));
        if (U_FAILURE(status)) compiled.reset();
        return compiled;
    }();
    return pattern.get();
}

std::string removeMarkers(std::string_view utf8) {
    const icu::RegexPattern* pattern = markerPattern();
    if (!pattern) return std::string(utf8);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return std::string(utf8);
    // Replacing each match with an empty string deletes it; stripWhisperMarkers collapses the
    // spaces left behind.
    const icu::UnicodeString stripped = matcher->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

// Byte offsets where the first user-perceived character ends and the last one starts.
struct OuterClusters {
    std::size_t firstEnd = 0;
    std::size_t lastStart = 0;
};

std::optional<OuterClusters> outerClusters(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::nullopt;
    // The iterator works over the UTF-8 bytes in place, so the break positions it returns are byte
    // offsets into utf8.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::optional<OuterClusters> result;
    it->setText(text, status);
    if (U_SUCCESS(status)) {
        it->first();
        // On empty text, next() after the first boundary returns DONE, so there is no result. For
        // a single character, firstEnd is the text length and lastStart is 0.
        const int32_t firstEnd = it->next();
        it->last();
        const int32_t lastStart = it->previous();
        if (firstEnd != icu::BreakIterator::DONE && lastStart != icu::BreakIterator::DONE) {
            result = OuterClusters{static_cast<std::size_t>(firstEnd), static_cast<std::size_t>(lastStart)};
        }
    }
    utext_close(text);
    return result;
}

// Removes one pair of enclosing quotes when the text has more than one character and the
// first and the last are exactly '"' and '"', or '“' and '”'.
std::string_view withoutQuotes(std::string_view text) {
    const auto outer = outerClusters(text);
    if (!outer || outer->firstEnd > outer->lastStart) return text;  // empty or a single character
    const std::string_view first = text.substr(0, outer->firstEnd);
    const std::string_view last = text.substr(outer->lastStart);
    // Whole clusters are compared, so a quote followed by a combining mark does not count as a
    // quote.
    if ((first == "\"" && last == "\"") || (first == "\u201C" && last == "\u201D")) {
        // For "\"ab\"", firstEnd is 1 and lastStart is 3, giving "ab". Two quotes alone give an
        // empty view.
        return text.substr(outer->firstEnd, outer->lastStart - outer->firstEnd);
    }
    return text;
}

}  // namespace

std::string prompt(std::string_view transcript) {
    std::string out;
    out.reserve(instructions.size() + transcript.size());
    out += instructions;
    out += transcript;
    return out;
}

std::string stripWhisperMarkers(std::string_view transcript) {
    // Markers are removed before white space is collapsed, so the gaps they leave become single
    // spaces or are trimmed off the ends.
    return Unicode::trim(Unicode::collapseWhiteSpace(removeMarkers(transcript)));
}

std::string sanitize(std::string_view answer, std::string_view original) {
    std::string text = Unicode::trim(answer);
    for (const std::string_view label : labels) {
        if (std::string_view(text).starts_with(label)) text = Unicode::trim(std::string_view(text).substr(label.size()));
    }
    const std::string_view unquoted = withoutQuotes(text);

    std::string reference = Unicode::trim(original);
    if (!unquoted.empty()) {
        const std::size_t referenceLength = Unicode::graphemeCount(reference);
        if (referenceLength > 0) {
            // For a 50-character original, answers of 20 to 80 characters are accepted; 19 or 81
            // fall back to the original.
            const double ratio = static_cast<double>(Unicode::graphemeCount(unquoted)) / static_cast<double>(referenceLength);
            if (ratio >= 0.4 && ratio <= 1.6) return std::string(unquoted);
        }
    }
    return reference;
}

}  // namespace Kovra::DictationCleanup
