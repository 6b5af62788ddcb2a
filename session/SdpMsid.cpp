#include "session/SdpMsid.h"

namespace Kovra {

std::string setVideoMsid(std::string_view sdp, std::string_view stream, std::string_view track) {
    std::string out;
    out.reserve(sdp.size() + 64);
    const std::string value = std::string(stream) + " " + std::string(track);
    bool video = false;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        std::string_view line = sdp.substr(pos, end - pos);
        pos = end;

        std::size_t bodyEnd = line.size();
        while (bodyEnd > 0 && (line[bodyEnd - 1] == '\n' || line[bodyEnd - 1] == '\r')) --bodyEnd;
        const std::string_view body = line.substr(0, bodyEnd);
        const std::string_view ending = line.substr(bodyEnd);

        if (body.starts_with("m=")) video = body.starts_with("m=video ");
        if (video && body.starts_with("a=msid:")) {
            out.append("a=msid:").append(value).append(ending);
            continue;
        }
        if (video && body.starts_with("a=ssrc:")) {
            const std::size_t space = body.find(' ');
            if (space != std::string_view::npos && body.substr(space + 1).starts_with("msid:")) {
                out.append(body.substr(0, space + 1)).append("msid:").append(value).append(ending);
                continue;
            }
        }
        out.append(line);
    }
    return out;
}

}  // namespace Kovra
