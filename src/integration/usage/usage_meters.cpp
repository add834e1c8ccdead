// The Claude 5-hour blocks and the two usage meters: the current Claude block and the Codex rate limit.
#include "integration/usage/usage_meters.h"

#include <algorithm>

#include "integration/usage/usage_records.h"

namespace havrel {

using std::chrono::nanoseconds;

namespace {

// Whole seconds of a duration, truncated toward zero.
int64_t whole_seconds(nanoseconds d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

UtcTime time_of(int64_t time_ns)
{
    return UtcTime { nanoseconds(time_ns) };
}

} // namespace

UtcTime block_start_hour(UtcTime t)
{
    // std::chrono::floor rounds down even before the epoch, so every record in the same UTC hour
    // gets the same start, e.g. 14:37:12 becomes 14:00:00.
    return std::chrono::floor<std::chrono::hours>(t);
}

UsageBlock make_usage_block(UtcTime start, std::span<const BlockPoint> points, UtcTime now)
{
    UsageBlock block;
    block.start = start;
    block.end = start + usage_block_length;
    // With no points, last falls back to start and first stays empty, so activity is then judged
    // from the block's start.
    block.last = points.empty() ? start : time_of(points.back().time_ns);
    if (!points.empty())
        block.first = time_of(points.front().time_ns);
    for (const BlockPoint& point : points)
        block.tokens = wrapping_add(block.tokens, point.tokens);
    block.records = points.size();
    // Both conditions are needed. With start 10:00, last 14:50 and now 15:10, the last record is
    // only 20 minutes old, but now is past the 15:00 end, so the block is inactive.
    block.active = now - *block.last < usage_block_length && now < block.end;
    return block;
}

// A block closes when a record lies strictly more than 5 h past the block's start or past the
// previous record, and only the second case inserts a gap. For records at 10:20, 13:00 and 16:10,
// the last one is 6 h 10 min past the 10:00 start, so a new block starts at 16:00 with no gap,
// because 16:10 is only 3 h 10 min after 13:00.
std::vector<UsageBlock> usage_blocks(std::span<const BlockPoint> sorted, UtcTime now)
{
    std::vector<UsageBlock> blocks;
    if (sorted.empty())
        return blocks;
    constexpr nanoseconds length = usage_block_length;
    UtcTime start = block_start_hour(time_of(sorted[0].time_ns));
    std::size_t begin = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        UtcTime t = time_of(sorted[i].time_ns);
        UtcTime last = time_of(sorted[i - 1].time_ns);
        bool past_start = t - start > length;
        bool past_last = t - last > length;
        if (!past_start && !past_last)
            continue;
        blocks.push_back(make_usage_block(start, sorted.subspan(begin, i - begin), now));
        if (past_last) {
            UsageBlock gap;
            // The gap runs from the moment the previous record's 5 h ran out to the record that
            // opens the next block.
            gap.start = last + length;
            gap.end = t;
            gap.gap = true;
            blocks.push_back(gap);
        }
        start = block_start_hour(t);
        begin = i;
    }
    // The open run is always emitted, so non-empty input yields at least one real block.
    blocks.push_back(make_usage_block(start, sorted.subspan(begin), now));
    return blocks;
}

std::optional<UsageMeter> claude_block_meter(std::span<const UsageBlock> blocks, UtcTime now)
{
    if (blocks.empty())
        return std::nullopt;
    int64_t max_block = 0;
    bool any_finished = false;
    for (const UsageBlock& block : blocks) {
        if (block.gap || block.active)
            continue;
        // The first finished block seeds the maximum. With no finished block, max_block stays 0,
        // and both used and projection then stay at 0.
        max_block = any_finished ? std::max(max_block, block.tokens) : block.tokens;
        any_finished = true;
    }
    UsageMeter meter;
    meter.window_seconds = std::chrono::seconds(usage_block_length).count();
    auto active = std::find_if(
        blocks.begin(), blocks.end(), [](const UsageBlock& block) { return block.active && !block.gap; });
    if (active == blocks.end()) {
        meter.projection = 0.0;
        meter.idle = true;
        // When nothing is active, the reset time is the end of the newest non-gap block.
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (!it->gap) {
                meter.resets_at = it->end;
                break;
            }
        }
        return meter;
    }
    auto tokens = static_cast<double>(active->tokens);
    auto largest = static_cast<double>(max_block);
    // With a largest block of 60k tokens, an active block of 30k gives 0.5, while 120k gives 2.0,
    // which the cap lowers to 1.5.
    meter.used = max_block > 0 ? std::min(tokens / largest, claude_meter_cap) : 0.0;
    int64_t elapsed = std::max<int64_t>(whole_seconds(now - active->start), 0);
    // The length is at least 1 second, so the division cannot be by zero.
    int64_t length = std::max<int64_t>(whole_seconds(active->end - active->start), 1);
    meter.progress = std::min(static_cast<double>(elapsed) / static_cast<double>(length), 1.0);
    meter.resets_at = active->end;
    if (active->records > 0 && max_block > 0) {
        // The projection extends the active block's tokens-per-minute, measured from its first to
        // its last record, over the minutes left until its end. For 20k tokens over 40 min, 100
        // min left and a largest block of 100k, the result is (20000 + 500·100) / 100000 = 0.7. A
        // zero span leaves projection unset here.
        double span = static_cast<double>(whole_seconds(*active->last - *active->first)) / 60.0;
        if (span > 0) {
            double remaining = static_cast<double>(std::max<int64_t>(whole_seconds(active->end - now), 0)) / 60.0;
            meter.projection = (tokens + tokens / span * remaining) / largest;
        }
    }
    return meter;
}

UsageMeter codex_limit_meter(const RateLimitWindow& window, UtcTime now)
{
    UsageMeter meter;
    meter.window_seconds = window.window_seconds;
    meter.used = window.used;
    meter.progress = window.progress;
    // Below the threshold, the ratio is skipped and projection is 0. With used 0.3 at progress
    // 0.5, the projection is 0.6.
    meter.projection = window.progress > codex_pace_threshold ? window.used / window.progress : 0.0;
    meter.resets_at = window.resets_at;
    meter.idle = whole_seconds(now - window.timestamp) > std::chrono::seconds(codex_window_staleness).count();
    return meter;
}

} // namespace havrel
