/*
 * Maps each media key to its wire name and to a numeric key type. Parsing works by scanning
 * allMediaKeys and comparing each key's rawValue with the input. A new key therefore needs an
 * entry in allMediaKeys, rawValue and nxKeyType.
 */
#include "RemoteAgentCore/MediaKey.h"

namespace Kovra {

std::optional<MediaKey> mediaKeyFromRaw(std::string_view raw) {
    // A linear scan with exact comparison. "play" gives playPause, while "Play" or "" gives
    // nothing.
    for (MediaKey key : allMediaKeys) {
        if (rawValue(key) == raw) return key;
    }
    return std::nullopt;
}

std::string_view rawValue(MediaKey key) {
    switch (key) {
        case MediaKey::volumeUp: return "volup";
        case MediaKey::volumeDown: return "voldown";
        case MediaKey::mute: return "mute";
        case MediaKey::playPause: return "play";
        case MediaKey::next: return "next";
        case MediaKey::previous: return "prev";
        case MediaKey::brightnessUp: return "brightup";
        case MediaKey::brightnessDown: return "brightdown";
    }
    // This line is reached only for a value outside the eight enumerators, and it returns an empty
    // name.
    return {};
}

std::int32_t nxKeyType(MediaKey key) {
    switch (key) {
        case MediaKey::volumeUp: return 0;
        case MediaKey::volumeDown: return 1;
        case MediaKey::mute: return 7;
        case MediaKey::playPause: return 16;
        case MediaKey::next: return 17;
        case MediaKey::previous: return 18;
        case MediaKey::brightnessUp: return 2;
        case MediaKey::brightnessDown: return 3;
    }
    // This line is reached only for a value outside the enumerators, and it returns -1.
    return -1;
}

}  // namespace Kovra
