/*
 * Parses one fixed-width UTC timestamp. It checks the separators at fixed positions and reads each
 * numeric field digit by digit. std::chrono then validates the calendar date, and instants the
 * system clock cannot represent are rejected.
 */
#include "RemoteAgentCore/Iso8601.h"

namespace Kovra {

namespace {

// Does no bounds checks; parseISO8601 calls it only after fixing the length at 20, and each field
// then lies inside the text.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text) {
    // 0123456789012345678 9
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // A leap second (60) is rejected here; month and day ranges are left to date.ok().
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() rejects month 13, day 0 and February 29 in a non-leap year.
    if (!date.ok()) return std::nullopt;
    const std::chrono::sys_seconds when = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                                          std::chrono::minutes{*minute} + std::chrono::seconds{*second};
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262): a date outside that range
    // is not a time this program can hold, so it is not a valid date here.
    using Point = std::chrono::system_clock::time_point;
    // The limit is the clock's maximum, truncated to whole seconds. Both strict comparisons keep
    // the later cast from overflowing at either end.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Point::max().time_since_epoch());
    if (when.time_since_epoch() >= limit || when.time_since_epoch() <= -limit) return std::nullopt;
    return std::chrono::time_point_cast<Point::duration>(when);
}

}  // namespace Kovra
