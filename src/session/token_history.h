// A session's token use over the last five minutes: 60 buckets of 5 s each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/time.h"
#include "session/session.h"

namespace havrel {

constexpr std::size_t token_history_capacity = 60;
constexpr int64_t token_bucket_seconds = 5;

struct TokenBucket {
    SessionPhase phase; // given with the bucket's last sample; idle when empty
    int64_t tokens = 0; // saturates at INT64_MAX
    UtcTime start {}; // a whole multiple of 5 s since the epoch
    uint32_t samples = 0; // saturates at UINT32_MAX

    bool operator==(const TokenBucket&) const = default;
};

// Oldest first; starts rise by 5 s from bucket to bucket except where a late sample
// fell into a gap; at most 60 buckets after every operation.
using TokenHistory = std::deque<TokenBucket>;

// t's seconds since the epoch rounded down to a multiple of 5, nanoseconds dropped.
UtcTime token_bucket_start(UtcTime t);

// Adds one sample of n tokens at t with the given phase; n < 1 is ignored.
void record_token_sample(TokenHistory& history, UtcTime t, int64_t n, const SessionPhase& phase);

// Fills empty buckets up to and including the bucket of now, then trims to 60.
void advance_token_history(TokenHistory& history, UtcTime now);

// The number of empty buckets advance_token_history(history, now) appends, at most 60; at 60
// none of the history's own buckets remain.
std::size_t token_buckets_to_advance(const TokenHistory& history, UtcTime now);

} // namespace havrel
