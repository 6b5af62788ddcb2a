#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers that count and compare the way a person reads, through ICU.
namespace Kovra::Unicode {

// Extended grapheme clusters in UTF-8 text (invalid sequences count as replacement characters).
std::size_t graphemeCount(std::string_view utf8);

// The text is at most `limit` grapheme clusters long; stops counting past the limit.
bool graphemeCountAtMost(std::string_view utf8, std::size_t limit);

// Unicode lower-case mapping, independent of the user's locale.
std::string lowercase(std::string_view utf8);

// Characters with the Unicode White_Space property removed from both ends.
std::string trim(std::string_view utf8);

// Every run of white space replaced by one U+0020.
std::string collapseWhiteSpace(std::string_view utf8);

}  // namespace Kovra::Unicode
