// RFC 3339 text forms of UTC instants.
#include <limits>

#include <gtest/gtest.h>

#include "common/time.h"

namespace havrel {
namespace {

// The bounds of UtcTime. The seconds of these bounds that UnixSecondsFloor checks below fit a
// signed 64-bit count of nanoseconds: latest is 9'223'372'036'854'775'807 ns after the epoch.
constexpr UtcTime earliest = UtcTime::min();
constexpr UtcTime latest = UtcTime::max();

// The fraction is printed in groups of three digits, using the fewest groups that keep the value
// and none when it is zero. For example, 123'456'000 ns needs six digits, because three would drop
// the 456 µs.
TEST(FormatRfc3339, FewestFractionDigitsThatShowTheNanoseconds)
{
    struct Case {
        UtcTime t;
        const char* text;
    };
    // utc_from_unix(0, -1) shows that a negative nanosecond count borrows from the seconds: one
    // nanosecond before the epoch prints as .999999999 of the second before.
    const Case cases[] = {
        { unix_epoch(), "1970-01-01T00:00:00Z" },
        { utc_from_unix(1740816930), "2025-03-01T08:15:30Z" },
        { utc_from_unix(1740816930, 250'000'000), "2025-03-01T08:15:30.250Z" },
        { utc_from_unix(1740816930, 1'000'000), "2025-03-01T08:15:30.001Z" },
        { utc_from_unix(1740816930, 123'456'000), "2025-03-01T08:15:30.123456Z" },
        { utc_from_unix(1740816930, 1'000), "2025-03-01T08:15:30.000001Z" },
        { utc_from_unix(1740816930, 1), "2025-03-01T08:15:30.000000001Z" },
        { utc_from_unix(1740816930, 999'999'999), "2025-03-01T08:15:30.999999999Z" },
        { utc_from_unix(1709164800), "2024-02-29T00:00:00Z" },
        { utc_from_unix(-1, 500'000'000), "1969-12-31T23:59:59.500Z" },
        { utc_from_unix(0, -1), "1969-12-31T23:59:59.999999999Z" },
        { utc_from_unix(-86400 * 365), "1969-01-01T00:00:00Z" },
        { earliest, "1677-09-21T00:12:43.145224192Z" },
        { latest, "2262-04-11T23:47:16.854775807Z" },
    };
    // On failure the message prints the raw nanosecond count, to show which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(c.t), c.text) << "nanoseconds " << c.t.time_since_epoch().count();
}

TEST(ParseRfc3339, AcceptedFormsConvertToUtc)
{
    struct Case {
        const char* text;
        UtcTime t;
        const char* why;
    };
    const UtcTime base = utc_from_unix(1740816930); // 2025-03-01T08:15:30Z
    // An offset turns local time into UTC by subtracting it. 10:15:30+02:00 less two hours gives
    // base, and 02:45:30-05:30 plus five and a half hours gives base as well.
    const Case cases[] = {
        { "2025-03-01T08:15:30Z", base, "plain UTC" },
        { "2025-03-01t08:15:30z", base, "lower-case separator and Z" },
        { "2025-03-01 08:15:30Z", base, "space separator" },
        { "2025-03-01T08:15:30.250Z", base + std::chrono::milliseconds(250), "3 digits" },
        { "2025-03-01T08:15:30.123456Z", base + std::chrono::microseconds(123456), "6 digits" },
        { "2025-03-01T08:15:30.123456789Z", base + std::chrono::nanoseconds(123456789), "9 digits" },
        { "2025-03-01T08:15:30.5Z", base + std::chrono::milliseconds(500), "1 digit" },
        { "2025-03-01T08:15:30.1234567899999Z", base + std::chrono::nanoseconds(123456789),
            "digits beyond 9 are dropped, not rounded" },
        { "2025-03-01T10:15:30+02:00", base, "positive offset is subtracted" },
        { "2025-03-01T02:45:30-05:30", base, "negative offset with minutes is added" },
        { "2025-03-01T08:15:30+00:00", base, "zero offset" },
        { "2025-03-01T08:15:30-00:00", base, "unknown local offset is UTC" },
        { "2025-03-02T07:15:30+23:00", base, "offset crossing the date" },
        { "2016-12-31T23:59:60Z", utc_from_unix(1483228800), "leap second is the next second" },
        { "2024-02-29T00:00:00Z", utc_from_unix(1709164800), "leap day" },
        { "2000-02-29T00:00:00Z", utc_from_unix(951782400), "400-year leap day" },
        { "1969-12-31T23:59:59.5Z", utc_from_unix(-1, 500'000'000), "before the epoch" },
        { "1677-09-21T00:12:43.145224192Z", earliest, "earliest representable instant" },
        { "2262-04-11T23:47:16.854775807Z", latest, "latest representable instant" },
        { "2262-04-12T01:47:16.854775807+02:00", latest, "in range only after the offset" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        // ASSERT ends the test at the first refused text, so *parsed below is never read while it
        // is empty.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << c.why;
        EXPECT_EQ(*parsed, c.t) << c.text << ": " << c.why << " -> " << format_rfc3339(*parsed);
    }
}

TEST(ParseRfc3339, MalformedOrOutOfRangeIsRefused)
{
    // Every text must be refused as nullopt rather than clamped to a bound. The range cases sit
    // one nanosecond or one offset minute past either bound.
    const char* cases[] = {
        "", "2025-03-01",
        "2025-03-01T08:15:30", // no offset
        "2025-03-01T08:15Z", // no seconds
        "2025-3-01T08:15:30Z", // one-digit month
        "25-03-01T08:15:30Z", // two-digit year
        "+2025-03-01T08:15:30Z", // signed year
        "2025-13-01T08:15:30Z", // month 13
        "2025-00-10T08:15:30Z", // month 0
        "2025-01-00T08:15:30Z", // day 0
        "2025-04-31T08:15:30Z", // April has 30 days
        "2025-02-29T08:15:30Z", // not a leap year
        "2100-02-29T08:15:30Z", // century, not a leap year
        "2025-03-01T24:00:00Z", // hour 24
        "2025-03-01T23:60:00Z", // minute 60
        "2025-03-01T23:59:61Z", // second 61
        "2025-03-01T08:15:30.Z", // empty fraction
        "2025-03-01T08:15:30,5Z", // comma fraction
        "2025-03-01T08:15:30+0200", // offset without colon
        "2025-03-01T08:15:30+02", // offset without minutes
        "2025-03-01T08:15:30+24:00", // offset hour 24
        "2025-03-01T08:15:30+02:60", // offset minute 60
        "2025-03-01T08:15:30ZZ", // trailing text
        "2025-03-01T08:15:30Z ", // trailing space
        " 2025-03-01T08:15:30Z", // leading space
        "2025-03-01T08:15:30.5 Z", // space before the offset
        "2025-03-01_08:15:30Z", // unknown separator
        "2025-03-01T8:15:30Z", // one-digit hour
        "2025-03-01T08:15:30.25a0Z", // letter in the fraction
        "0000-01-01T00:00:00Z", // before the earliest instant
        "9999-12-31T23:59:59Z", // after the latest instant
        "1677-09-21T00:12:43.145224191Z", // one nanosecond before the earliest
        "2262-04-11T23:47:16.854775808Z", // one nanosecond after the latest
        "2262-04-11T23:47:16.854775807-00:01", // pushed past the latest by the offset
    };
    for (const char* text : cases)
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, RoundTrips)
{
    // Formatting and then parsing each of these gives back the same instant, including both bounds
    // and times before the epoch.
    const UtcTime instants[] = {
        unix_epoch(),
        utc_from_unix(1740816930, 250'000'000),
        utc_from_unix(1740816930, 7),
        utc_from_unix(-1, 1),
        utc_from_unix(-4'000'000'000, 120'000),
        earliest,
        latest,
    };
    for (UtcTime t : instants) {
        auto back = parse_rfc3339(format_rfc3339(t));
        ASSERT_TRUE(back.has_value()) << format_rfc3339(t);
        EXPECT_EQ(*back, t) << format_rfc3339(t);
    }
    // Text with an offset comes back in UTC with "Z".
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-03-01T10:15:30.250+02:00")), "2025-03-01T08:15:30.250Z");
    // Trailing zeros in a parsed fraction are not kept, so .120000 comes back as .120.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-03-01T08:15:30.120000Z")), "2025-03-01T08:15:30.120Z");
}

TEST(UnixSecondsFloor, RoundsTowardNegativeInfinity)
{
    struct Case {
        UtcTime t;
        int64_t seconds;
    };
    const Case cases[] = {
        { unix_epoch(), 0 },
        { utc_from_unix(1, 999'999'999), 1 },
        { utc_from_unix(0, -1), -1 },
        { utc_from_unix(-1), -1 },
        { utc_from_unix(-2, 500'000'000), -2 },
        { earliest, -9'223'372'037 },
        { latest, 9'223'372'036 },
    };
    // On failure the message shows the instant in text form.
    for (const auto& c : cases)
        EXPECT_EQ(unix_seconds_floor(c.t), c.seconds) << format_rfc3339(c.t);
}

} // namespace
} // namespace havrel
