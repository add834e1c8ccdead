// Tests of the five-minute token-history ring.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "session/token_history.h"

namespace havrel {
namespace {

constexpr int64_t noon = 1'740'830'400; // 2025-03-01T12:00:00Z

UtcTime at(int64_t seconds_after_noon, int64_t nanos = 0)
{
    return utc_from_unix(noon + seconds_after_noon, nanos);
}

TokenBucket bucket(
    int64_t start_after_noon, int64_t tokens, uint32_t samples, SessionPhase phase = SessionPhase::idle())
{
    return TokenBucket { phase, tokens, at(start_after_noon), samples };
}

// The ring has consecutive 5 s starts ending at the given start.
void expect_contiguous(const TokenHistory& history, UtcTime newest)
{
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().start, newest);
    for (std::size_t i = 1; i < history.size(); ++i)
        EXPECT_EQ(history[i].start - history[i - 1].start, std::chrono::seconds(5)) << "at bucket " << i;
}

// Starts floor toward negative infinity rather than toward zero, so a time just before the epoch
// goes back to -5 s instead of forward to 0.
TEST(TokenBucketStart, FloorsToMultiplesOfFiveSeconds)
{
    // Traces: 17 s plus 1 ns floors to 15 s. -6 s plus 500 ns is -5.9999995 s and floors to -10 s.
    // One nanosecond before the epoch already belongs to the bucket at -5 s.
    const std::pair<UtcTime, UtcTime> cases[] = {
        { at(0), at(0) },
        { at(4, 999'999'999), at(0) },
        { at(5), at(5) },
        { at(17, 1), at(15) },
        { utc_from_unix(0), utc_from_unix(0) },
        { utc_from_unix(-1), utc_from_unix(-5) }, // before the epoch the start still lies at or before t
        { utc_from_unix(0, -1), utc_from_unix(-5) },
        { utc_from_unix(-5), utc_from_unix(-5) },
        { utc_from_unix(-6, 500), utc_from_unix(-10) },
    };
    // The streamed nanosecond count identifies which row failed.
    for (const auto& [t, start] : cases)
        EXPECT_EQ(token_bucket_start(t), start) << t.time_since_epoch().count();
}

// At the two ends of the range, flooring cannot always go down, so the test allows the start to
// lie up to 5 s on either side of t, as long as it stays on the 5 s grid.
TEST(TokenBucketStart, StaysRepresentableAtTheEndsOfTime)
{
    for (UtcTime t : { UtcTime::min(), UtcTime::max() }) {
        UtcTime start = token_bucket_start(t);
        auto nanos = start.time_since_epoch().count();
        // 5'000'000'000 is 5 s in the nanosecond ticks that utc_from_unix's nanos argument
        // implies. An exact multiple gives remainder zero for negative counts as well.
        EXPECT_EQ(nanos % 5'000'000'000, 0) << "a start must stay a whole multiple of 5 s";
        EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(start - t).count()), 5);
    }
}

// Both samples fall in one bucket, so the second call adds to the first bucket instead of
// appending another.
TEST(RecordTokenSample, SamplesInOneBucketAddUp)
{
    TokenHistory history;
    // 1 s and 4 s both floor to the start at 0 s, so the sum is 100 + 50 = 150 and the sample
    // count is 2.
    record_token_sample(history, at(1), 100, SessionPhase::processing());
    record_token_sample(history, at(4), 50, SessionPhase::waiting_for_input());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], bucket(0, 150, 2, SessionPhase::waiting_for_input()))
        << "the bucket keeps the sum, the count and the last sample's phase";
}

TEST(RecordTokenSample, LaterBucketIsPrecededByEmptyOnes)
{
    TokenHistory history;
    record_token_sample(history, at(0), 10, SessionPhase::processing());
    record_token_sample(history, at(17), 20, SessionPhase::processing());
    // 17 s floors to 15 s, three steps after 0 s. The buckets at 5 s and 10 s are filled with
    // empty idle buckets before the sample's own bucket.
    TokenHistory expected { bucket(0, 10, 1, SessionPhase::processing()), bucket(5, 0, 0), bucket(10, 0, 0),
        bucket(15, 20, 1, SessionPhase::processing()) };
    EXPECT_EQ(history, expected);
}

TEST(RecordTokenSample, CountsBelowOneChangeNothing)
{
    // Zero, a negative count and the most negative int64 are each rejected before anything else
    // happens.
    for (int64_t n : { int64_t { 0 }, int64_t { -1 }, std::numeric_limits<int64_t>::min() }) {
        TokenHistory empty;
        record_token_sample(empty, at(0), n, SessionPhase::processing());
        EXPECT_TRUE(empty.empty()) << n;

        TokenHistory history { bucket(0, 7, 1) };
        // For a positive count, a time 30 s later would append six buckets (5 through 30 s). Here
        // the ring must stay exactly as it was.
        record_token_sample(history, at(30), n, SessionPhase::processing());
        EXPECT_EQ(history, TokenHistory { bucket(0, 7, 1) }) << "no empty buckets are added either, n=" << n;
    }
}

TEST(RecordTokenSample, LateSampleJoinsItsBucketOrIsDropped)
{
    TokenHistory history;
    // Sixty samples at 0, 5, ..., 295 s fill the ring exactly, one token per bucket.
    for (int64_t s = 0; s < 60 * 5; s += 5)
        record_token_sample(history, at(s), 1, SessionPhase::processing());
    ASSERT_EQ(history.size(), 60u);

    // 102 s floors to 100 s, which is index 100 / 5 = 20. That bucket then holds 1 + 9 tokens, 2
    // samples and the late sample's phase.
    record_token_sample(history, at(102), 9, SessionPhase::compacting());
    EXPECT_EQ(history[20], bucket(100, 10, 2, SessionPhase::compacting()));

    TokenHistory before = history;
    // -1 s floors to -5 s, which lies before the oldest start at 0 s.
    record_token_sample(history, at(-1), 9, SessionPhase::processing());
    EXPECT_EQ(history, before) << "a sample older than the oldest bucket must be dropped";
}

TEST(RecordTokenSample, KeepsTheNewestSixtyBuckets)
{
    TokenHistory history;
    // 61 samples span 0 to 300 s. Once the ring passes 60 buckets, the bucket at 0 s leaves it, so
    // the front is the bucket at 5 s with 2 tokens and the back holds 61.
    for (int64_t i = 0; i < 61; ++i)
        record_token_sample(history, at(i * 5), i + 1, SessionPhase::processing());
    ASSERT_EQ(history.size(), 60u);
    EXPECT_EQ(history.front().start, at(5));
    EXPECT_EQ(history.front().tokens, 2);
    EXPECT_EQ(history.back().tokens, 61);
}

TEST(RecordTokenSample, LongSilenceLeavesFiftyNineEmptyBuckets)
{
    // 305 s floors to 305 s, 61 buckets after 0 s, so the old bucket cannot remain in a 60-bucket
    // ring. The larger gaps must give the same 60 buckets.
    const int64_t gaps[] = { 305, 3600, int64_t { 1'000'000'000 } };
    for (int64_t gap : gaps) {
        TokenHistory history { bucket(0, 5, 1) };
        record_token_sample(history, at(gap), 3, SessionPhase::processing());
        ASSERT_EQ(history.size(), 60u) << gap;
        expect_contiguous(history, token_bucket_start(at(gap)));
        // Every bucket but the newest must be empty and idle, with only its own start kept. The
        // old bucket with 5 tokens is gone.
        for (std::size_t i = 0; i + 1 < history.size(); ++i)
            ASSERT_EQ(history[i], TokenBucket({ SessionPhase::idle(), 0, history[i].start, 0 })) << gap;
        EXPECT_EQ(history.back().tokens, 3);
    }
}

TEST(RecordTokenSample, SaturatesInsteadOfOverflowing)
{
    const int64_t max_tokens = std::numeric_limits<int64_t>::max();
    const uint32_t max_samples = std::numeric_limits<uint32_t>::max();
    // The bucket starts one below the int64 maximum in tokens and at the uint32 maximum in
    // samples. Adding max tokens and one more sample must clamp both to their maxima, while the
    // phase still follows the new sample.
    TokenHistory history { bucket(0, max_tokens - 1, max_samples) };
    record_token_sample(history, at(1), max_tokens, SessionPhase::processing());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].tokens, max_tokens);
    EXPECT_EQ(history[0].samples, max_samples);
    EXPECT_TRUE(history[0].phase.is(PhaseKind::Processing));
}

TEST(RecordTokenSample, TimesAtTheEndsOfTheRange)
{
    TokenHistory history;
    // From the earliest representable time to the latest, the gap is far beyond 60 buckets. The
    // result is 59 empty buckets and the sample's bucket, and the first sample is gone.
    record_token_sample(history, UtcTime::min(), 1, SessionPhase::processing());
    record_token_sample(history, UtcTime::max(), 2, SessionPhase::processing());
    ASSERT_EQ(history.size(), 60u);
    expect_contiguous(history, token_bucket_start(UtcTime::max()));
    EXPECT_EQ(history.back().tokens, 2);
}

TEST(AdvanceTokenHistory, FillsUpToTheBucketOfNow)
{
    TokenHistory history { bucket(15, 4, 1) };
    // 19.999999999 s still floors to 15 s, the newest start.
    advance_token_history(history, at(19, 999'999'999));
    EXPECT_EQ(history, TokenHistory { bucket(15, 4, 1) }) << "now is still in the newest bucket";

    // 20 s is the next start, so exactly one empty bucket is appended.
    advance_token_history(history, at(20));
    EXPECT_EQ(history, (TokenHistory { bucket(15, 4, 1), bucket(20, 0, 0) }));

    // 0 s lies before the newest start of 20 s, so a past now leaves the ring as it is.
    advance_token_history(history, at(0));
    EXPECT_EQ(history.size(), 2u) << "a now before the newest bucket adds nothing";
}

TEST(AdvanceTokenHistory, EmptyRingGetsTheBucketOfNow)
{
    TokenHistory history;
    // 12 s floors to 10 s, so an empty ring gets one empty bucket rather than staying empty.
    advance_token_history(history, at(12));
    EXPECT_EQ(history, TokenHistory { bucket(10, 0, 0) });
}

TEST(AdvanceTokenHistory, LongSilenceYieldsSixtyEmptyBuckets)
{
    // at(301) floors to 300 s, which is 60 buckets after 0 s and pushes the old bucket out. A year
    // later and the end of time must give the same shape.
    const UtcTime nows[] = { at(301), at(86'400 * 365), UtcTime::max() };
    for (UtcTime now : nows) {
        TokenHistory history { bucket(0, 5, 1) };
        advance_token_history(history, now);
        ASSERT_EQ(history.size(), 60u);
        expect_contiguous(history, token_bucket_start(now));
        for (const TokenBucket& b : history)
            EXPECT_EQ(b.samples, 0u) << "the old bucket is older than five minutes";
    }

    TokenHistory near { bucket(0, 5, 1) };
    // Together with at(301) above, this fixes the boundary: 59 steps keep the old bucket at the
    // front, and 60 steps drop it.
    advance_token_history(near, at(295));
    ASSERT_EQ(near.size(), 60u);
    EXPECT_EQ(near.front(), bucket(0, 5, 1)) << "59 gaps still leave the old bucket in the ring";
}

// The count read in place gives the advanced ring: the newest of the ring's own buckets, then
// that many empty ones.
TEST(TokenBucketsToAdvance, CountTheEmptyBucketsThatAdvancingAppends)
{
    TokenHistory full;
    for (int64_t i = 0; i < 60; ++i)
        full.push_back(bucket(i * 5, i + 1, 1));
    const TokenHistory one { bucket(0, 5, 1) };
    // The newest start of 3.5 s is off the 5 s grid. With now at 13 s, the expected count is 1,
    // not the 2 that flooring 3.5 s to 0 s and counting up to 10 s would give.
    const TokenHistory foreign { TokenBucket { SessionPhase::processing(), 7, at(3, 500), 2 } };
    struct Case {
        const char* name;
        TokenHistory history;
        UtcTime now;
        std::size_t added;
    };
    // Traces: the full ring ends at 295 s, so 300 s adds 1, 590 s adds (590 - 295) / 5 = 59, and
    // 595 s adds 60. Any longer gap is capped at 60.
    const Case cases[] = {
        { "empty ring", {}, at(12), 1 },
        { "now in the newest bucket", one, at(4, 999'999'999), 0 },
        { "now before the newest bucket", one, at(-60), 0 },
        { "one bucket later", one, at(5), 1 },
        { "full ring one bucket later", full, at(300), 1 },
        { "full ring 59 buckets later", full, at(590), 59 },
        { "full ring 60 buckets later", full, at(595), 60 },
        { "a year later", one, at(86'400 * 365), 60 },
        { "the end of time", one, UtcTime::max(), 60 },
        { "newest start off the grid", foreign, at(13), 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t added = token_buckets_to_advance(c.history, c.now);
        EXPECT_EQ(added, c.added);
        TokenHistory advanced = c.history;
        advance_token_history(advanced, c.now);
        // Advancing appends `added` buckets and keeps only the newest 60, so the size is the sum
        // capped at 60.
        ASSERT_EQ(advanced.size(), std::min<std::size_t>(c.history.size() + added, 60));
        // kept counts the original buckets that survive. For the full ring 59 buckets later it is
        // 60 - 59 = 1, the ring's newest original bucket.
        const std::size_t kept = advanced.size() - added;
        for (std::size_t i = 0; i < kept; ++i)
            EXPECT_EQ(advanced[i], c.history[c.history.size() - kept + i]) << "at bucket " << i;
        for (std::size_t i = kept; i < advanced.size(); ++i) {
            EXPECT_EQ(advanced[i].tokens, 0) << "at bucket " << i;
            EXPECT_EQ(advanced[i].samples, 0u) << "at bucket " << i;
            EXPECT_TRUE(advanced[i].phase.is(PhaseKind::Idle)) << "at bucket " << i;
        }
    }
}

} // namespace
} // namespace havrel
