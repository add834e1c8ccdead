// The Usage tab of the open panel: thirty days of token use and cost at a glance, drawn from
// the usage snapshot as it stands for the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "integration/usage/usage_snapshot.h"
#include "ui/scene.h"

namespace havrel {

// "$9.99", "$12.3", "$123", "$1.2K", "$2.5M", "$1.0B". Rounds once: an amount that prints as
// the next step's threshold moves to that step ($9.996 is "$10.0", $999.6 is "$1.0K").
std::string format_cost(double amount);

// input + 5 x output + cache creation + 0.1 x cache read.
double weighted_tokens(const DayUsage& day);
double weighted_tokens(const UsageSummary& summary);

// Whether the snapshot's amounts are dollars (its total cost is above 0) or tokens. One
// decision for the whole panel, so no list or chart mixes the two.
bool money_mode(const UsageSummary& summary);

// A day's value: its cost in money mode, else its weighted tokens.
double day_value(const DayUsage& day, bool money);

// The amount form of the mode: format_cost or the token form.
std::string amount_label(double value, bool money);

// "YYYY-MM-DD" of the UTC day `days_back` days before `now` (the series is keyed by UTC date).
std::string usage_date(UtcTime now, int days_back = 0);

// The last n calendar days up to today, oldest first: each the series' entry of that date, or
// an empty entry of that date.
std::vector<DayUsage> recent_days(std::span<const DayUsage> days, std::size_t n, UtcTime now);

// The sum of the values of the days of the current month.
double month_to_date_total(std::span<const DayUsage> days, bool money, UtcTime now);

// The whole month at the month-to-date pace: days in the month x total / day of the month.
double month_pace(double month_to_date, UtcTime now);

// Consecutive days with a value above 0 going back from today (today included), at most 400.
int current_streak(std::span<const DayUsage> days, bool money, UtcTime now);
// "-", "1 day", "{n} days".
std::string streak_label(int days);

// Up to three hints: the cache-hit rule, the week-over-week trend and the leading model.
std::vector<std::string> usage_tips(const UsageSummary& summary, UtcTime now);

// The words of `text` joined with single spaces into lines no wider than `max_width` (a word
// too long for a line alone is cut with an ellipsis).
std::vector<std::string> wrap_words(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width);

// A titled card: a column with the title first and `content` below.
NodeId usage_card(Scene& scene, std::string_view title, NodeId content);

// At most 8 counted rows in list order, each a bar of its share of the largest count, its label
// (cut to the width) and its count; the empty text without entries.
NodeId usage_bar_row(Scene& scene, std::span<const UsageCount> entries, std::string_view empty_text, float width);

// A titled card of at most 6 breakdown rows (kind 0 providers, 1 projects, 2 models). Amounts
// are dollars when any entry of the list has a cost, else tokens, for every row alike.
NodeId usage_value_row(
    Scene& scene, std::string_view title, std::span<const UsageTotals> entries, int kind, bool dark, float width);

// What the tab's height depends on: whether there is data, the rows of each list and the
// tips' lengths. Equal values lay out to the same height.
std::uint64_t usage_layout_signature(const UsageSnapshot* snapshot, UtcTime now);

// The whole tab: the no-data column without a snapshot summary, else the header and the eight
// cards. `section` is the Stats card's pill: 0 Overview, 1 Tools, 2 Shell, 3 MCP.
NodeId build_usage_panel(
    Scene& scene, const UsageSnapshot* snapshot, std::uint8_t section, bool dark, float width, UtcTime now);

} // namespace havrel
