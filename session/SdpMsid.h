#pragma once

#include <string>
#include <string_view>

namespace Kovra {

// Names the media stream and track of every video section of an SDP: each "a=msid:" line
// becomes "a=msid:<stream> <track>" and each "a=ssrc:<n> msid:" attribute
// "a=ssrc:<n> msid:<stream> <track>". Other lines, line endings included, are kept.
std::string setVideoMsid(std::string_view sdp, std::string_view stream, std::string_view track);

}  // namespace Kovra
