// The token-history ring: recording samples and filling silence with empty buckets.
#include "session/token_history.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace havrel {

namespace {

// Bucket starts are kept in whole seconds so that gaps of any length cost no
// nanosecond arithmetic. The extreme multiples of 5 s that UtcTime can hold:
// a bucket start outside them is clamped so it stays representable.
constexpr int64_t max_bucket_second = 9'223'372'035;
constexpr int64_t min_bucket_second = -9'223'372'035;

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t bucket_second(UtcTime t)
{
    int64_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    int64_t start = floor_div(seconds, token_bucket_seconds) * token_bucket_seconds;
    if (start < min_bucket_second)
        return min_bucket_second;
    if (start > max_bucket_second)
        return max_bucket_second;
    return start;
}

UtcTime from_bucket_second(int64_t second)
{
    return utc_from_unix(second);
}

// The newest bucket's start in seconds; starts recorded here are whole seconds,
// and a foreign start with nanoseconds counts from its second.
int64_t newest_second(const TokenHistory& history)
{
    return std::chrono::floor<std::chrono::seconds>(history.back().start.time_since_epoch()).count();
}

void add_to_bucket(TokenBucket& bucket, int64_t n, const SessionPhase& phase)
{
    if (__builtin_add_overflow(bucket.tokens, n, &bucket.tokens))
        bucket.tokens = std::numeric_limits<int64_t>::max();
    if (bucket.samples < std::numeric_limits<uint32_t>::max())
        ++bucket.samples;
    bucket.phase = phase;
}

TokenBucket empty_bucket(int64_t second)
{
    return TokenBucket { SessionPhase::idle(), 0, from_bucket_second(second), 0 };
}

// Appends empty buckets at first + 5 s * j for j in [0, count), but only the last
// `keep` of them: anything earlier would be trimmed away at once.
void append_empty_buckets(TokenHistory& history, int64_t first, int64_t count, int64_t keep)
{
    if (count <= 0)
        return;
    if (count >= keep) {
        history.clear();
        first += (count - keep) * token_bucket_seconds;
        count = keep;
    }
    for (int64_t j = 0; j < count; ++j)
        history.push_back(empty_bucket(first + j * token_bucket_seconds));
}

void trim(TokenHistory& history)
{
    while (history.size() > token_history_capacity)
        history.pop_front();
}

} // namespace

UtcTime token_bucket_start(UtcTime t)
{
    return from_bucket_second(bucket_second(t));
}

void record_token_sample(TokenHistory& history, UtcTime t, int64_t n, const SessionPhase& phase)
{
    if (n < 1)
        return;
    int64_t s = bucket_second(t);
    if (history.empty()) {
        history.push_back(TokenBucket { phase, n, from_bucket_second(s), 1 });
        return;
    }
    int64_t newest = newest_second(history);
    if (s == newest) {
        add_to_bucket(history.back(), n, phase);
    } else if (s > newest) {
        // Empty buckets at newest + 5 s, + 10 s, ... strictly before s. Both ends
        // are within +-9.3e9 s, so the difference cannot overflow.
        int64_t gap = s - newest;
        int64_t count = (gap + token_bucket_seconds - 1) / token_bucket_seconds - 1;
        append_empty_buckets(
            history, newest + token_bucket_seconds, count, static_cast<int64_t>(token_history_capacity) - 1);
        history.push_back(TokenBucket { phase, n, from_bucket_second(s), 1 });
    } else {
        UtcTime start = from_bucket_second(s);
        for (TokenBucket& bucket : history) {
            if (bucket.start == start) {
                add_to_bucket(bucket, n, phase);
                break;
            }
        }
    }
    trim(history);
}

void advance_token_history(TokenHistory& history, UtcTime now)
{
    int64_t s = bucket_second(now);
    if (history.empty()) {
        history.push_back(empty_bucket(s));
        return;
    }
    int64_t newest = newest_second(history);
    if (s > newest) {
        int64_t count = (s - newest) / token_bucket_seconds;
        append_empty_buckets(
            history, newest + token_bucket_seconds, count, static_cast<int64_t>(token_history_capacity));
    }
    trim(history);
}

std::size_t token_buckets_to_advance(const TokenHistory& history, UtcTime now)
{
    if (history.empty())
        return 1;
    const int64_t s = bucket_second(now);
    const int64_t newest = newest_second(history);
    if (s <= newest)
        return 0;
    return std::size_t(std::min((s - newest) / token_bucket_seconds, int64_t(token_history_capacity)));
}

} // namespace havrel
