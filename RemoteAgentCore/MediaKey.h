#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Kovra {

// Media and brightness keys the phone can press.
enum class MediaKey { volumeUp, volumeDown, mute, playPause, next, previous, brightnessUp, brightnessDown };

inline constexpr std::array<MediaKey, 8> allMediaKeys{
    MediaKey::volumeUp, MediaKey::volumeDown, MediaKey::mute,         MediaKey::playPause,
    MediaKey::next,     MediaKey::previous,   MediaKey::brightnessUp, MediaKey::brightnessDown};

// Exact, case-sensitive match on the wire names ("volup", "play", "brightdown", ...).
std::optional<MediaKey> mediaKeyFromRaw(std::string_view raw);
std::string_view rawValue(MediaKey key);

// The auxiliary-control key type of the key in system-defined events.
std::int32_t nxKeyType(MediaKey key);

}  // namespace Kovra
