// Tests for the Claude 5-hour blocks and the Claude block and Codex rate-limit meters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/usage/usage_meters.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

// Parses an RFC 3339 text into a UtcTime; the optional is dereferenced directly, so every text
// given here must parse.
UtcTime at(std::string_view text)
{
    return *parse_rfc3339(text);
}

// Turns (time text, tokens) pairs into BlockPoints, keeping their order. Each time is stored as
// the raw count of UtcTime's duration since the epoch.
std::vector<BlockPoint> points(std::initializer_list<std::pair<const char*, int64_t>> list)
{
    std::vector<BlockPoint> out;
    for (const auto& [time, tokens] : list)
        out.push_back(BlockPoint { at(time).time_since_epoch().count(), tokens });
    return out;
}

// Blocks as "start-end" texts (hours and minutes), gaps marked "gap ".
std::vector<std::string> shape(const std::vector<UsageBlock>& blocks)
{
    std::vector<std::string> out;
    for (const auto& block : blocks) {
        // Characters 11 to 15 of the formatted time are its hours and minutes, so the day is
        // dropped. Blocks on different days compare by clock time only, and a nanosecond past a
        // minute prints as that minute.
        std::string start = format_rfc3339(block.start).substr(11, 5);
        std::string end = format_rfc3339(block.end).substr(11, 5);
        // Builds the text for one block. A gap block gets a "gap " prefix and an active block gets
        // an " active" suffix, so a case can state the whole block list as plain texts.
        out.push_back((block.gap ? "gap " : "") + start + "-" + end + (block.active ? " active" : ""));
    }
    return out;
}

TEST(BlockStartHour, DropsMinutesSecondsAndNanoseconds)
{
    // Truncates down to the whole hour. The last nanosecond before 11:00 still gives 10:00, and an
    // exact hour maps to itself.
    EXPECT_EQ(format_rfc3339(block_start_hour(at("2026-03-30T10:59:59.999999999Z"))), "2026-03-30T10:00:00Z");
    EXPECT_EQ(format_rfc3339(block_start_hour(at("2026-03-30T10:00:00Z"))), "2026-03-30T10:00:00Z");
    // Half an hour before the epoch still rounds down to 23:00. The time is floored, not truncated
    // toward zero, which would give the next hour.
    EXPECT_EQ(format_rfc3339(block_start_hour(at("1969-12-31T23:30:00Z"))), "1969-12-31T23:00:00Z");
}

TEST(UsageBlocks, Boundaries)
{
    // Lies days after every record, so no block in these cases is active and no " active" suffix
    // appears.
    const UtcTime later = at("2026-04-02T00:00:00Z");
    struct Case {
        std::vector<BlockPoint> records;
        std::vector<std::string> blocks;
        const char* why;
    };
    // Traced for the second case: the 09:00 record opens block 09:00-14:00. The 16:00 record is
    // more than 5 h after that start, so it opens block 16:00-21:00. It is also more than 5 h
    // after the last record (09:00 + 5 h = 14:00), so the gap runs from 14:00 up to the record at
    // 16:00.
    const Case cases[] = {
        { points({ { "2026-03-30T10:05:00Z", 1 }, { "2026-03-30T14:50:00Z", 1 }, { "2026-03-30T15:10:00Z", 1 } }),
            { "10:00-15:00", "15:00-20:00" },
            "15:10 is more than 5 h after the 10:00 start; 20 min after 14:50, so no gap" },
        { points({ { "2026-03-30T09:00:00Z", 1 }, { "2026-03-30T16:00:00Z", 1 } }),
            { "09:00-14:00", "gap 14:00-16:00", "16:00-21:00" }, "a gap from last + 5 h to the next record" },
        { points({ { "2026-03-30T10:00:00Z", 1 }, { "2026-03-30T15:00:00Z", 1 } }), { "10:00-15:00" },
            "exactly 5 h after the start is not more" },
        { points({ { "2026-03-30T10:00:00Z", 1 }, { "2026-03-30T15:00:00.000000001Z", 1 } }),
            { "10:00-15:00", "gap 15:00-15:00", "15:00-20:00" },
            "one nanosecond more is, after the start and after the last record alike" },
        { points({ { "2026-03-30T10:30:00Z", 1 }, { "2026-03-30T15:30:00Z", 1 } }), { "10:00-15:00", "15:00-20:00" },
            "more than 5 h after the start though exactly 5 h after the last" },
        { points({ { "2026-03-30T10:30:00Z", 1 }, { "2026-03-30T15:30:00.5Z", 1 } }),
            { "10:00-15:00", "gap 15:30-15:30", "15:00-20:00" },
            "a fraction beyond 5 h after the last record gives a gap" },
        { {}, {}, "no records, no blocks" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape(usage_blocks(c.records, later)), c.blocks) << c.why;
}

TEST(UsageBlocks, ActiveAndLast)
{
    // Both records fall in the block starting at 10:00, so every case expects one block with 7 + 5
    // = 12 tokens and two records.
    auto records = points({ { "2026-03-30T10:05:00Z", 7 }, { "2026-03-30T11:20:00Z", 5 } });
    struct Case {
        const char* now;
        bool active;
        const char* why;
    };
    const Case cases[] = {
        { "2026-03-30T11:30:00Z", true, "inside the block" },
        { "2026-03-30T14:59:59.999Z", true, "just before the end" },
        { "2026-03-30T15:00:00Z", false, "at the end" },
        { "2026-03-30T09:00:00Z", true, "before the records (clock behind): still within 5 h and before the end" },
    };
    for (const auto& c : cases) {
        // Only now changes between cases, so the block and its totals are the same each time; only
        // active differs.
        auto blocks = usage_blocks(records, at(c.now));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].active, c.active) << c.why;
        EXPECT_EQ(blocks[0].tokens, 12);
        EXPECT_EQ(blocks[0].records, 2u);
        // last is the latest record's time, 11:20, whatever now is.
        EXPECT_EQ(format_rfc3339(*blocks[0].last), "2026-03-30T11:20:00Z");
    }
    // A block built with no records at all.
    auto empty = make_usage_block(at("2026-03-30T10:00:00Z"), {}, at("2026-03-30T11:00:00Z"));
    EXPECT_EQ(empty.last, at("2026-03-30T10:00:00Z")) << "without records, last is the start";
}

TEST(ClaudeBlockMeter, UsedIsCappedAgainstTheLargestFinishedBlock)
{
    const UtcTime now = at("2026-03-30T21:00:00Z");
    struct Case {
        int64_t active_tokens;
        double used;
    };
    const Case cases[] = { { 150000, 1.5 }, { 30000, 0.3 }, { 100000, 1.0 } };
    for (const auto& c : cases) {
        // Traced: 08:10 and 09:00 share block 08:00-13:00 (100000 tokens). 14:00 is more than 5 h
        // after 08:00 and opens block 14:00-19:00 (20000). 20:00 opens the active block. The
        // largest finished block is 100000, so used is the active tokens over 100000: 150000 gives
        // 1.5, with no clamp at 1.
        auto records = points({ { "2026-03-30T08:10:00Z", 60000 }, { "2026-03-30T09:00:00Z", 40000 },
            { "2026-03-30T14:00:00Z", 20000 }, { "2026-03-30T20:00:00Z", c.active_tokens } });
        auto meter = claude_block_meter(usage_blocks(records, now), now);
        ASSERT_TRUE(meter);
        EXPECT_DOUBLE_EQ(meter->used, c.used) << c.active_tokens << " against a largest finished block of 100000";
        EXPECT_FALSE(meter->idle);
        EXPECT_EQ(meter->window_seconds, 18000);
        // Progress is (now - block start) / window: (21:00 - 20:00) = 3600 s over 18000 s, so 0.2.
        EXPECT_DOUBLE_EQ(meter->progress, 3600.0 / 18000.0) << "an hour into the block that started 20:00";
        // Resets at the active block's end, 20:00 + 5 h, which is 01:00 on the next day.
        EXPECT_EQ(format_rfc3339(*meter->resets_at), "2026-03-31T01:00:00Z");
        EXPECT_FALSE(meter->projection) << "one record spans no time: no projection";
    }
}

TEST(ClaudeBlockMeter, Projection)
{
    // Finished block 100000; active block from 20:00 with records at 20:10 and 20:40
    // (30 min) holding 60000 tokens; now 21:00, 240 min before the end.
    auto records = points(
        { { "2026-03-30T08:10:00Z", 100000 }, { "2026-03-30T20:10:00Z", 20000 }, { "2026-03-30T20:40:00Z", 40000 } });
    const UtcTime now = at("2026-03-30T21:00:00Z");
    auto meter = claude_block_meter(usage_blocks(records, now), now);
    ASSERT_TRUE(meter && meter->projection);
    // Traced: 60000 tokens over the 30 min between the first and last record gives 2000 per
    // minute. Times the 240 min left this is 480000, plus the 60000 already used gives 540000.
    // Over the largest finished block of 100000, that is 5.4.
    EXPECT_DOUBLE_EQ(*meter->projection, (60000.0 + 60000.0 / 30.0 * 240.0) / 100000.0);
    EXPECT_DOUBLE_EQ(meter->used, 0.6);

    // The same active block with no earlier block, so there is nothing to divide by.
    auto first_block_only = points({ { "2026-03-30T20:10:00Z", 20000 }, { "2026-03-30T20:40:00Z", 40000 } });
    meter = claude_block_meter(usage_blocks(first_block_only, now), now);
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->used, 0.0) << "no finished block to compare with";
    EXPECT_FALSE(meter->projection);
}

TEST(ClaudeBlockMeter, IdleWithoutAnActiveBlock)
{
    auto records = points({ { "2026-03-30T09:00:00Z", 5 }, { "2026-03-30T16:00:00Z", 5 } });
    // Now is many hours after the last block (16:00-21:00) ended, so no block is active.
    const UtcTime now = at("2026-03-31T08:00:00Z");
    auto meter = claude_block_meter(usage_blocks(records, now), now);
    ASSERT_TRUE(meter);
    EXPECT_TRUE(meter->idle);
    EXPECT_EQ(meter->used, 0.0);
    EXPECT_EQ(meter->progress, 0.0);
    EXPECT_EQ(meter->projection, 0.0) << "present, with the value 0";
    EXPECT_EQ(format_rfc3339(*meter->resets_at), "2026-03-30T21:00:00Z") << "end of the last block, not of the gap";
    // An empty block list gives no meter at all, unlike the idle meter above.
    EXPECT_FALSE(claude_block_meter({}, now)) << "no Claude record, no meter";
}

TEST(CodexLimitMeter, IdleAndPace)
{
    const UtcTime now = at("2026-03-30T12:00:00Z");
    struct Case {
        std::chrono::nanoseconds age;
        double used, progress;
        bool idle;
        double pace;
        const char* why;
    };
    // Traced: idle when the event's age, in whole seconds, is above 900. Pace is used / progress
    // (0.5 / 0.25 = 2.0; 1.2 / 0.6 = 2.0), but 0 when progress is 0.01 or less.
    const Case cases[] = {
        { 901s, 0.5, 0.25, true, 2.0, "901 s old is idle; pace used / progress" },
        { 900s, 0.5, 0.25, false, 2.0, "900 s old is not" },
        { 900s + 999ms, 0.5, 0.25, false, 2.0, "whole seconds: 900.999 s is 900" },
        { 0s, 0.5, 0.005, false, 0.0, "progress at or below 0.01 gives pace 0" },
        { 0s, 0.5, 0.01, false, 0.0, "0.01 itself too" },
        { -60s, 1.2, 0.6, false, 2.0, "used is not capped; a future event is not idle" },
    };
    for (const auto& c : cases) {
        RateLimitWindow window;
        window.used = c.used;
        window.progress = c.progress;
        window.window_seconds = 18000;
        window.resets_at = at("2026-03-30T14:00:00Z");
        // A negative age puts the event after now.
        window.timestamp = now - c.age;
        UsageMeter meter = codex_limit_meter(window, now);
        EXPECT_EQ(meter.idle, c.idle) << c.why;
        ASSERT_TRUE(meter.projection) << "the pace is always present";
        EXPECT_DOUBLE_EQ(*meter.projection, c.pace) << c.why;
        EXPECT_DOUBLE_EQ(meter.used, c.used);
        EXPECT_EQ(meter.window_seconds, 18000);
        EXPECT_EQ(meter.resets_at, window.resets_at);
    }
}

} // namespace
} // namespace havrel
