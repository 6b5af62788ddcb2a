#include "RemoteAgentCore/H264Levels.h"

namespace Kovra {

namespace {

constexpr std::string_view parameter = "profile-level-id=";
constexpr std::size_t hexDigits = 6;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// A hand-written scan instead of a regex engine: the answer SDP is rewritten on the
// session's critical path. The parameter name contains a single 'p' and hex digits never
// do, so a failed match can resume at the next occurrence of the name and still find the
// same matches as the expression.
std::string raiseH264Levels(std::string_view sdp) {
    std::string out;
    std::size_t copied = 0;
    std::size_t at = sdp.find(parameter);
    while (at != std::string_view::npos) {
        const std::size_t digits = at + parameter.size();
        bool matched = sdp.size() - digits >= hexDigits;
        for (std::size_t i = 0; matched && i < hexDigits; ++i) matched = isHex(sdp[digits + i]);
        if (!matched) {
            at = sdp.find(parameter, at + 1);
            continue;
        }
        if (out.empty()) out.reserve(sdp.size());
        out.append(sdp.substr(copied, digits + 4 - copied));
        out += "34";
        copied = digits + hexDigits;
        at = sdp.find(parameter, copied);
    }
    if (copied == 0) return std::string(sdp);
    out.append(sdp.substr(copied));
    return out;
}

}  // namespace Kovra
