// UTC instants with nanoseconds, and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace havrel {

// A calendar date, second of the day and nanoseconds, in UTC. The range is that of
// 64-bit nanoseconds since the Unix epoch (years 1677 to 2262).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

constexpr UtcTime unix_epoch()
{
    return UtcTime {};
}

// From whole seconds (and nanoseconds) since the Unix epoch.
constexpr UtcTime utc_from_unix(int64_t seconds, int64_t nanos = 0)
{
    return UtcTime { std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos) };
}

// Whole seconds since the Unix epoch, rounded toward negative infinity.
int64_t unix_seconds_floor(UtcTime t);

// "2025-03-01T08:15:30.250Z": UTC with "Z", and 0, 3, 6 or 9 fraction digits,
// the fewest that show the nanoseconds exactly.
std::string format_rfc3339(UtcTime t);

// Reads an RFC 3339 date-time with any offset ("Z", "z" or ±HH:MM) and converts it
// to UTC. The date and time are separated by 'T', 't' or a space; the fraction may
// have any number of digits (beyond 9 they are dropped). None for malformed text
// or an instant outside UtcTime's range.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

} // namespace havrel
