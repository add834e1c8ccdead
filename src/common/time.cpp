// RFC 3339 formatting and parsing of UTC instants, by hand (no chrono::parse in GCC 12).
#include "common/time.h"

#include <cstdio>

namespace havrel {

using namespace std::chrono;

namespace {

// Converts UtcTime instants to and from RFC 3339 text with integer arithmetic and chrono's
// civil-calendar types. format_rfc3339 splits the nanosecond count into floored seconds, a
// non-negative fraction, a day number and a second of the day, and lets year_month_day supply the
// date. parse_rfc3339 walks the text with one position that read_digits and read_char advance only
// on success. It checks ranges only once the whole string is consumed, then builds the nanosecond
// count with overflow checks. floor_div serves both directions, so instants before the epoch round
// down, not toward zero.
constexpr int64_t nanos_per_second = 1'000'000'000;
constexpr int64_t seconds_per_day = 86'400;

// C++ division truncates toward zero, so when the remainder is non-zero and the signs differ the
// quotient is one too high. Example: floor_div(-1, 1000000000) gives q = 0 and remainder -1, so it
// returns -1.
constexpr int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `count` decimal digits at `pos`, advancing it.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& out)
{
    // A subtraction, so a count larger than what remains cannot wrap; pos never passes the size,
    // since every reader advances only over characters it has checked. On failure pos and out are
    // left untouched.
    if (text.size() - pos < static_cast<std::size_t>(count))
        return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool read_char(std::string_view text, std::size_t& pos, char expected)
{
    if (pos >= text.size() || text[pos] != expected)
        return false;
    ++pos;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

int64_t unix_seconds_floor(UtcTime t)
{
    // Flooring makes -1 ns report second -1, the same second format_rfc3339 prints for it.
    return floor_div(t.time_since_epoch().count(), nanos_per_second);
}

std::string format_rfc3339(UtcTime t)
{
    // Whole-integer arithmetic: chrono's floor<days> would overflow nanoseconds
    // near the bottom of the range.
    int64_t ns = t.time_since_epoch().count();
    int64_t seconds = floor_div(ns, nanos_per_second);
    // The remainder takes the sign of ns; shifting a negative one up pairs it with the floored
    // seconds. Example: ns = -1 gives seconds -1 and fraction 999999999, printed as
    // 1969-12-31T23:59:59.999999999Z.
    int64_t fraction = ns % nanos_per_second;
    if (fraction < 0)
        fraction += nanos_per_second;
    int64_t day_number = floor_div(seconds, seconds_per_day);
    // Because day_number is floored, this is always 0 to 86399, even before the epoch.
    int64_t second_of_day = seconds - day_number * seconds_per_day;
    year_month_day date { sys_days { days { day_number } } };

    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    std::string out(buffer, static_cast<std::size_t>(length));
    if (fraction != 0) {
        int digits = 9;
        // Picks the shortest of 3, 6 or 9 digits that stays exact: 250000000 divides by 1000000,
        // so it becomes 250 and prints as .250.
        if (fraction % 1'000'000 == 0) {
            digits = 3;
            fraction /= 1'000'000;
        } else if (fraction % 1'000 == 0) {
            digits = 6;
            fraction /= 1'000;
        }
        // The width argument zero-pads, so 5 milliseconds print as .005, not .5.
        length = std::snprintf(buffer, sizeof buffer, ".%0*lld", digits, static_cast<long long>(fraction));
        out.append(buffer, static_cast<std::size_t>(length));
    }
    out += 'Z';
    return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') || !read_digits(text, pos, 2, month)
        || !read_char(text, pos, '-') || !read_digits(text, pos, 2, day))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, minute)
        || !read_char(text, pos, ':') || !read_digits(text, pos, 2, second))
        return std::nullopt;

    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        // Digits past the ninth are consumed but dropped, which truncates rather than rounds;
        // fewer than nine are scaled up afterwards, so .25 becomes 250000000 ns.
        while (pos < text.size() && is_digit(text[pos])) {
            if (digits < 9) {
                fraction = fraction * 10 + (text[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        for (; digits < 9; ++digits)
            fraction *= 10;
    }

    int offset_seconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hour = 0, offset_minute = 0;
        if (!read_digits(text, pos, 2, offset_hour) || !read_char(text, pos, ':')
            || !read_digits(text, pos, 2, offset_minute))
            return std::nullopt;
        if (offset_hour > 23 || offset_minute > 59)
            return std::nullopt;
        // Subtracted from the local time below, so +02:00 moves the instant two hours earlier in
        // UTC.
        offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    // A leap second (":60") is taken as the first second after it, the same
    // instant a clock without leap seconds shows next.
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    year_month_day date { std::chrono::year { year }, std::chrono::month { static_cast<unsigned>(month) },
        std::chrono::day { static_cast<unsigned>(day) } };
    // Rejects month 0 or 13 and days past the month's end, such as 2023-02-29.
    if (!date.ok())
        return std::nullopt;

    // Years 0-9999 keep these seconds far inside int64; only the nanoseconds can overflow.
    int64_t seconds = sys_days(date).time_since_epoch().count() * seconds_per_day + hour * 3600 + minute * 60 + second
        - offset_seconds;
    // Borrow a second into the fraction so the earliest instants, whose whole
    // seconds alone lie below the range, do not overflow on the way.
    if (seconds < 0 && fraction > 0) {
        // Example: -9223372037 s with 0.2 s of fraction overflows when multiplied, but -9223372036
        // s and -800000000 ns stay inside int64.
        seconds += 1;
        fraction -= nanos_per_second;
    }
    int64_t ns;
    // The checked builtins turn instants beyond the nanosecond range, such as year 2300, into a
    // failure instead of a wrapped value.
    if (__builtin_mul_overflow(seconds, nanos_per_second, &ns) || __builtin_add_overflow(ns, fraction, &ns))
        return std::nullopt;
    return UtcTime { nanoseconds { ns } };
}

} // namespace havrel
