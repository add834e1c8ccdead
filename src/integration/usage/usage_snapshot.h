// The usage panel's model: the Claude block and Codex rate-limit meters and the 30-day summary.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace havrel {

// One meter; the same record serves the Claude 5-hour block and the Codex rate limit.
struct UsageMeter {
    int64_t window_seconds = 0; // Claude: 18,000; Codex: the window's length
    // Claude: projected use at the block's end as a fraction of the largest finished
    // block (absent when it cannot be computed, 0 without an active block).
    // Codex: the pace, used / progress (0 when progress <= 0.01).
    std::optional<double> projection;
    double used = 0; // Claude: capped at 1.5; Codex: used_percent / 100, not capped
    double progress = 0; // elapsed fraction of the block or window, 0..1
    std::optional<UtcTime> resets_at;
    bool idle = false;

    bool operator==(const UsageMeter&) const = default;
};

// Totals of one provider, project, model (or, in DayUsage, of one day).
struct UsageTotals {
    std::string name;
    double cost_usd = 0; // sum of the present costs
    uint64_t records = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_creation_tokens = 0;

    int64_t token_sum() const;
    bool operator==(const UsageTotals&) const = default;
};

struct DayUsage {
    std::string date; // UTC, "YYYY-MM-DD"
    std::vector<UsageTotals> models; // at most 4, in totals order
    double cost_usd = 0;
    uint64_t records = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_creation_tokens = 0;

    bool operator==(const DayUsage&) const = default;
};

struct UsageCount {
    std::string name; // tool, command or MCP server name
    std::string detail; // the project of a location pair; empty in the tools list
    uint64_t count = 0;

    bool operator==(const UsageCount&) const = default;
};

inline constexpr const char* usage_summary_label = "Last 30 days";

struct UsageSummary {
    std::string label = usage_summary_label;
    std::vector<DayUsage> days; // oldest first
    std::vector<UsageTotals> providers;
    std::vector<UsageTotals> projects; // at most 8
    std::vector<UsageTotals> models; // at most 8
    std::vector<UsageCount> tools; // at most 10, no MCP tools, detail empty
    std::vector<UsageCount> tool_locations; // at most 10 (tool, project)
    std::vector<UsageCount> shell_locations; // at most 10 (command, project)
    std::vector<UsageCount> mcp_locations; // at most 10 (server, project)
    double cost_usd = 0;
    uint64_t records = 0;
    uint64_t sessions = 0; // distinct session ids
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_creation_tokens = 0;
    double cache_hit_percent = 0;

    bool operator==(const UsageSummary&) const = default;
};

// What the usage slot holds; never all three absent.
struct UsageSnapshot {
    std::optional<UsageMeter> claude_block;
    std::optional<UsageMeter> codex_limit;
    std::optional<UsageSummary> summary;

    bool operator==(const UsageSnapshot&) const = default;
};

// The usage slot: the latest snapshot, shared by the island (reader) and the usage
// worker (writer). The lock is held only to copy or swap.
class UsageSlot {
public:
    // Replaces the content as a whole; none empties the slot.
    void store(std::optional<UsageSnapshot> snapshot);
    std::optional<UsageSnapshot> copy() const;
    // True when the content has both the Claude block and the Codex limit; copies nothing.
    bool has_both_meters() const;

private:
    mutable std::mutex m_mutex;
    std::optional<UsageSnapshot> m_snapshot;
};

} // namespace havrel
