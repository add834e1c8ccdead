// The Claude 5-hour blocks and the two usage meters: the current Claude block and the Codex rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/time.h"
#include "integration/logs/rollouts.h"
#include "integration/usage/usage_snapshot.h"

namespace havrel {

inline constexpr std::chrono::seconds usage_block_length { 18000 };
inline constexpr double claude_meter_cap = 1.5;
inline constexpr std::chrono::seconds codex_window_staleness { 900 };
inline constexpr double codex_pace_threshold = 0.01;

// One Claude record as the blocks see it.
struct BlockPoint {
    int64_t time_ns = 0;
    int64_t tokens = 0; // input + output + cache creation + cache read
};

struct UsageBlock {
    UtcTime start {}; // whole UTC hour of the first record; gap: previous last + 5 h
    UtcTime end {}; // start + 5 h; gap: the time of the record that opened the next block
    std::optional<UtcTime> first; // first record's time; absent without records
    std::optional<UtcTime> last; // last record's time (start without records); absent in a gap
    int64_t tokens = 0;
    uint64_t records = 0;
    bool active = false; // now - last < 5 h and now < end
    bool gap = false;

    bool operator==(const UsageBlock&) const = default;
};

// t with minutes, seconds and nanoseconds set to 0.
UtcTime block_start_hour(UtcTime t);

UsageBlock make_usage_block(UtcTime start, std::span<const BlockPoint> points, UtcTime now);

// The blocks of records sorted by time, with a gap block wherever two records lie
// more than 5 hours apart.
std::vector<UsageBlock> usage_blocks(std::span<const BlockPoint> sorted, UtcTime now);

// The Claude meter of the blocks; none when there is no block.
std::optional<UsageMeter> claude_block_meter(std::span<const UsageBlock> blocks, UtcTime now);

// The Codex meter of the newest rate-limit window.
UsageMeter codex_limit_meter(const RateLimitWindow& window, UtcTime now);

} // namespace havrel
