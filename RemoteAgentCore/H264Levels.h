#pragma once

#include <string>
#include <string_view>

namespace Kovra {

// Rewrites every H.264 "profile-level-id=XXXXYY" in an SDP so that it declares level 5.2:
// the profile bytes XXXX stay as they are, the level byte YY becomes "34". Matches exactly
// what "profile-level-id=([0-9a-fA-F]{4})[0-9a-fA-F]{2}" matches, case-sensitively,
// non-overlapping from left to right; everything else, line endings included, is kept.
std::string raiseH264Levels(std::string_view sdp);

}  // namespace Kovra
