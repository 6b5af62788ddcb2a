#pragma once

#include <string>

// Text encodings of X selections.
namespace Kovra::SelectionText {

// STRING targets carry ISO Latin-1.
std::string utf8FromLatin1(const std::string& bytes);
// Characters outside Latin-1 become "?".
std::string latin1FromUtf8(const std::string& utf8);
// Other applications' bytes may be ill-formed: invalid sequences become U+FFFD.
std::string validUtf8(const std::string& bytes);

}  // namespace Kovra::SelectionText
