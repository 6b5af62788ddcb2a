#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace Kovra {

// Reads exactly "YYYY-MM-DDTHH:MM:SSZ" in UTC, the form iso8601() in Log.h writes. Fractional
// seconds, offsets, lower-case letters and impossible dates give nothing.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

}  // namespace Kovra
