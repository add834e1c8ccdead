// The 30-day usage summary: totals per day, provider, project and model, and tool, command and MCP counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "integration/usage/usage_records.h"
#include "integration/usage/usage_snapshot.h"

namespace havrel {

inline constexpr std::size_t usage_day_models = 4;
inline constexpr std::size_t usage_top_totals = 8;
inline constexpr std::size_t usage_top_counts = 10;
inline constexpr int usage_window_days = 30;

// A record read in place: an entry and the batch that holds its tool and command names.
struct UsageRef {
    const UsageEntry* entry = nullptr;
    const RecordBatch* batch = nullptr;
};

// A later line of a Claude request whose usage was counted with an earlier line:
// its tools and commands count as those of the kept record.
struct UsageMerge {
    const UsageEntry* kept = nullptr;
    UsageRef repeat;
};

struct UsageInput {
    const NameTable* names = nullptr; // the texts of every entry's ids
    // Lists of records, each oldest first with equal times in their original order;
    // together they are read as one list in time order, equal times taking the
    // earlier list's records first.
    std::vector<PageArray<UsageRef>> runs;
    std::vector<UsageMerge> merges;
};

// 00:00:00 UTC of the day 29 days before now's UTC date: the first instant counted.
UtcTime usage_window_start(UtcTime now);

// Stable: equal times keep their order.
void sort_by_time(std::vector<UsageRef>& records);
// The same with room for a copy of the records taken from `scratch`, which keeps it.
void sort_by_time(std::span<UsageRef> records, PageArray<UsageRef>& scratch);

// The summary of the records at or after usage_window_start(now) (later ones, also
// future ones, count); none when there are none. The records are read in place.
std::optional<UsageSummary> aggregate_usage(const UsageInput& input, UtcTime now);

// The same over plain records, in any order; each record counts as given.
std::optional<UsageSummary> aggregate_usage(std::span<const UsageRecord> records, UtcTime now);

// "YYYY-MM-DD" of the UTC day holding t.
std::string utc_date_text(UtcTime t);

// The grouping names: the model trimmed ("Unknown" when empty); the project trimmed,
// its leading '-'s dropped, its text after the last '/' ("Unknown" when empty).
std::string usage_model_name(std::string_view model);
std::string usage_project_name(std::string_view project);
// The server of an MCP tool name ("mcp__<server>__<tool>"): the text after "mcp__" up
// to the next "__", the whole rest without one. None for any other tool.
std::optional<std::string_view> mcp_server_name(std::string_view tool);

// Count order for tools: count descending, then name ascending (bytes).
// For locations: count descending, then name, then detail ascending. Stable.
void sort_tool_counts(std::vector<UsageCount>& counts);
// All (name, detail) pairs in the locations' count order, cut to the first 10.
std::vector<UsageCount> top_location_counts(std::vector<UsageCount> counts);
// Totals order: cost descending, then token sum descending, then records descending. Stable.
void sort_usage_totals(std::vector<UsageTotals>& totals);

} // namespace havrel
