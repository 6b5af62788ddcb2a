#pragma once

#include <string>
#include <string_view>

// The pure text steps around dictation: tidying the speech-to-text transcript, the prompt
// for the local clean-up model, and checking the model's answer before it is typed.
namespace Kovra::DictationCleanup {

// The fixed Turkish instruction text (ten lines, ending "Metin:\n") followed by the
// transcript exactly as given.
std::string prompt(std::string_view transcript);

// Removes "[…]" and "(…)" annotations, collapses white space to single spaces and trims.
std::string stripWhisperMarkers(std::string_view transcript);

// The model's answer without surrounding white space, a leading label or enclosing quotes;
// the trimmed original instead when the answer is empty or its length is not within
// 0.4–1.6 times the original's (counted in user-perceived characters).
std::string sanitize(std::string_view answer, std::string_view original);

}  // namespace Kovra::DictationCleanup
