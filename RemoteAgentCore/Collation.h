#pragma once

#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

// Locale-aware ordering of names through ICU collation.
namespace Kovra::Collation {

// A collator for the locale at the strength, falling back to the root order when ICU has
// no data for the locale; null only when ICU cannot collate at all.
std::unique_ptr<icu::Collator> collator(const icu::Locale& locale, icu::Collator::ECollationStrength strength);

// The text's sort key; keys compare as unsigned bytes, which is how std::string compares.
// Without a collator the UTF-8 text itself is the key.
std::string sortKey(const icu::Collator* collator, const icu::UnicodeString& text);

}  // namespace Kovra::Collation
