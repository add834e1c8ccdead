// The Usage tab.
#include "island/usage_panel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/unicode.h"
#include "island/palette.h"
#include "island/presentation.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

constexpr Rgba accent { 0.25f, 0.6f, 1.0f, 1 };
constexpr std::string_view ellipsis = "…";
// These caps limit the rows a list draws, and usage_layout_signature counts rows with the same
// caps.
constexpr std::size_t bar_row_cap = 8;
constexpr std::size_t value_row_cap = 6;
constexpr float tip_width = 460;
constexpr float trend_height = 72;
constexpr int trend_days = 19;
// The dimmest labels (the sessions count, the overview's labels), 9.5 to 10.5 pt: at scale 1
// their strokes are thinner than a pixel and never reach their colour; white at 0.48 (4.9:1)
// draws them at 3.8:1, 0.58 at 4.5:1 and more.
constexpr float dim_label_alpha = 0.58f;
// The counts of the value rows and the empty rows' texts, 11 to 11.5 pt, for the same reason
// no dimmer than this.
constexpr float count_alpha = 0.6f;
// An empty day's mark in the trend: white at 0.14 all but vanishes on the card (1.4:1); 0.36
// keeps the 3:1 of a graphic that carries a value.
constexpr float empty_day_alpha = 0.36f;
// The narrowest counted row that keeps its bar, its gaps and a six-character count.
constexpr float min_bar_row_width = 120;

Rgba white(float a)
{
    return { 1, 1, 1, a };
}

struct Palette {
    Rgba primary;
    Rgba secondary;
};

Palette palette(bool dark)
{
    const IslandText text = island_text(dark);
    return { text.primary, text.secondary };
}

std::string printf_text(const char* format, double value)
{
    // snprintf truncates output beyond 255 characters. The format must consume exactly one double.
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

Style column_style(float gap)
{
    Style style;
    style.direction = FlexDirection::Column;
    style.gap = gap;
    return style;
}

Style full_row(float gap)
{
    Style style;
    style.width = Dimension::percent(100);
    style.gap = gap;
    style.align_items = AlignItems::Center;
    return style;
}

NodeId spacer(Scene& scene)
{
    Style style;
    style.flex_grow = 1;
    return scene.tree().new_leaf(style);
}

NodeId fixed_box(Scene& scene, float width, float height, NodeId child, Rgba fill, float radius)
{
    Style style;
    style.width = Dimension::points(width);
    style.height = Dimension::points(height);
    style.flex_shrink = 0;
    return scene.tree().new_node(
        style, { child }, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(radius), fill } });
}

// A bar of `fraction` of a track `width` x `height` long, at least 2 points.
NodeId share_bar(Scene& scene, double fraction, float width, float height, float track_alpha)
{
    // The fraction is clamped to 0..1 and scaled to the track. A 2-point floor keeps a zero share
    // visible as a stub, and half of a 44 pt track fills 22.
    const float filled = std::max(float(std::clamp(fraction, 0.0, 1.0)) * width, 2.0f);
    const float radius = height / 2;
    // The fill sits inside a track painted white at track_alpha. Both are rounded by half the
    // height, which gives pill ends.
    return fixed_box(scene, width, height, sized_leaf(scene, CornerRadii::all(radius), accent, filled, height),
        white(track_alpha), radius);
}

// The label of one pair: "Month-to-date" above its figure.
NodeId label_value(Scene& scene, std::string_view label, Rgba label_colour, std::string_view value, Rgba value_colour,
    float gap, float padding)
{
    Style style = column_style(gap);
    style.padding = { 0, 0, padding, padding };
    style.flex_grow = 1;
    return scene.tree().new_node(style,
        { text_leaf(scene, label, FontWeight::Medium, 9.5f, 0, label_colour),
            text_leaf(scene, value, FontWeight::SemiBold, 12, -0.05f, value_colour) });
}

struct Pair {
    std::string label;
    std::string value;
    Rgba colour;
};

NodeId pair_row(Scene& scene, const std::vector<Pair>& pairs)
{
    std::vector<NodeId> children;
    for (const Pair& pair : pairs)
        children.push_back(label_value(scene, pair.label, white(dim_label_alpha), pair.value, pair.colour, 3, 7));
    Style row;
    row.width = Dimension::percent(100);
    row.gap = 26;
    row.align_items = AlignItems::Stretch;
    return scene.tree().new_node(row, children);
}

std::chrono::sys_days day_of(UtcTime now)
{
    // Flooring to whole days puts a time before midnight in the earlier day, and the day
    // boundaries are those of UTC.
    return std::chrono::floor<std::chrono::days>(now);
}

std::string date_text(std::chrono::sys_days day)
{
    const std::chrono::year_month_day ymd { day };
    char buffer[16];
    // Zero-padded year-month-day text. day_entry matches DayUsage::date against this form, and the
    // month and week windows compare it as a string.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return buffer;
}

const DayUsage* day_entry(std::span<const DayUsage> days, std::string_view date)
{
    // Linear scan; with duplicate dates the first entry wins.
    for (const DayUsage& day : days) {
        if (day.date == date)
            return &day;
    }
    return nullptr;
}

// The index of the largest value (the last of equal maxima); none for an empty list.
std::optional<std::size_t> largest_day(std::span<const DayUsage> days, bool money)
{
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < days.size(); ++i) {
        // With values 3, 5 and 5 the result is index 2. When every value is zero, the last index
        // still wins, so only an empty list gives none.
        if (!best || day_value(days[i], money) >= day_value(days[*best], money))
            best = i;
    }
    return best;
}

NodeId no_data(Scene& scene, const Palette& colours)
{
    Style style = column_style(4);
    style.width = Dimension::percent(100);
    style.padding = { 0, 0, 20, 20 };
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::Center;
    return scene.tree().new_node(style,
        { text_leaf(scene, "Usage data not found", FontWeight::SemiBold, 14, -0.1f, colours.primary),
            text_leaf(scene, "Claude transcript usage will appear here after the next refresh.", FontWeight::Regular,
                12, 0, colours.secondary) });
}

NodeId header(Scene& scene, const UsageSummary& s, bool money, const Palette& colours, float width)
{
    SceneTree& tree = scene.tree();
    // In money mode the headline always shows two decimals rather than format_cost's steps.
    const std::string headline = money ? printf_text("$%.2f", s.cost_usd) : token_count_label(weighted_tokens(s));
    Style counts = column_style(2);
    counts.align_items = AlignItems::FlexEnd;
    const NodeId right = tree.new_node(counts,
        { text_leaf(scene, compact_count(s.records) + " calls", FontWeight::Regular, 11, 0, colours.secondary),
            text_leaf(scene, std::to_string(s.sessions) + " sessions", FontWeight::Regular, 10.5f, 0,
                white(dim_label_alpha)) });
    const NodeId row = tree.new_node(
        full_row(8), { text_leaf(scene, headline, FontWeight::SemiBold, 28, -0.2f, accent), spacer(scene), right });
    Style style = column_style(6);
    style.width = Dimension::points(width);
    // Fixed height and no shrinking keep the header at 74 pt whatever the panel's height.
    style.height = Dimension::points(74);
    style.padding = { 12, 12, 10, 10 };
    style.flex_shrink = 0;
    return tree.new_node(style, { text_leaf(scene, s.label, FontWeight::Medium, 10.5f, 0.1f, colours.secondary), row },
        NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(10), white(0.014f) } });
}

NodeId trend(Scene& scene, const UsageSummary& s, bool money, const Palette& colours, float width, UtcTime now)
{
    SceneTree& tree = scene.tree();
    // Exactly trend_days entries, oldest first; missing days come back as zero-valued entries.
    const std::vector<DayUsage> days = recent_days(s.days, trend_days, now);
    double sum = 0;
    double max = 0;
    std::optional<std::size_t> peak;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const double v = day_value(days[i], money);
        sum += v;
        // Zero days cannot be the peak, and >= picks the latest of equal peaks. With no positive
        // day, peak stays empty and the text reads "peak -".
        if (v > 0 && v >= max) {
            max = v;
            peak = i;
        }
    }
    // The average divides by all 19 days, empty ones included: a sum of 38 gives 2.
    const std::string average = "Last 19 days · avg " + amount_label(sum / trend_days, money);
    const std::string peak_text
        = peak ? "peak " + amount_label(max, money) + " on " + short_date(days[*peak].date) : "peak -";
    // A maximum below 1 is drawn against 1, which also avoids dividing by zero. A money maximum of
    // 0.5 reaches only 36 of the 72 points.
    const double scale = std::max(max, 1.0);
    // At width 360, (360 − 40) / 19 ≈ 16.8 clamps to 15.
    const float bar_width = std::clamp((width - 40) / trend_days, 6.0f, 15.0f);
    const std::string today = usage_date(now);
    std::vector<NodeId> bars;
    for (const DayUsage& day : days) {
        const double v = day_value(day, money);
        // Heights are proportional to the scale with a 2-point floor, so the peak day fills all 72
        // points.
        const float h = std::clamp(float(v / scale * trend_height), 2.0f, trend_height);
        // Today is drawn in full accent, other used days in accent at 0.62, and empty days in dim
        // white.
        const Rgba colour = day.date == today ? accent
            : v > 0                           ? Rgba { 0.25f, 0.6f, 1.0f, 0.62f }
                                              : white(empty_day_alpha);
        Style slot = column_style(0);
        slot.height = Dimension::points(trend_height);
        // Each 72-pt slot stacks from its end, so the bars rise from a common baseline.
        slot.justify_content = JustifyContent::FlexEnd;
        slot.flex_shrink = 0;
        bars.push_back(tree.new_node(slot, { sized_leaf(scene, CornerRadii::all(3), colour, bar_width, h) }));
    }
    Style bar_row;
    bar_row.gap = 4;
    bar_row.align_items = AlignItems::FlexEnd;
    const NodeId content = tree.new_node(column_style(6),
        { text_leaf(scene, average, FontWeight::SemiBold, 12.5f, -0.05f, colours.primary),
            text_leaf(scene, peak_text, FontWeight::Regular, 10.5f, 0, colours.secondary),
            tree.new_node(bar_row, bars) });
    return usage_card(scene, "Trend", content);
}

NodeId forecast(Scene& scene, const UsageSummary& s, bool money, const Palette& colours, UtcTime now)
{
    const double to_date = month_to_date_total(s.days, money, now);
    double last7 = 0;
    for (const DayUsage& day : recent_days(s.days, 7, now))
        last7 += day_value(day, money);
    // Yesterday without an entry shows 0.
    const DayUsage* yesterday = day_entry(s.days, usage_date(now, 1));
    return usage_card(scene, "Forecast",
        pair_row(scene,
            { { "Month-to-date", amount_label(to_date, money), accent },
                { "On pace for", amount_label(month_pace(to_date, now), money), colours.primary },
                { "Last 7d", amount_label(last7, money), colours.primary },
                { "Yesterday", amount_label(yesterday ? day_value(*yesterday, money) : 0, money), colours.primary } }));
}

NodeId pulse(Scene& scene, const UsageSummary& s, bool money)
{
    // Capping at 99.9 keeps 99.96 from printing as 100.0. Zero or less shows "-".
    const std::string cache
        = s.cache_hit_percent > 0 ? printf_text("%.1f%%", std::min(s.cache_hit_percent, 99.9)) : "-";
    std::string per_session = "-";
    if (s.sessions > 0) {
        // Per-session figures are computed only for a positive session count; otherwise "-".
        per_session = money ? format_cost(s.cost_usd / double(s.sessions))
                            : token_count_label(weighted_tokens(s) / double(s.sessions));
    }
    const std::string tokens
        = token_count_label(double(s.input_tokens)) + " in / " + token_count_label(double(s.output_tokens)) + " out";
    return usage_card(scene, "Pulse",
        pair_row(scene,
            { { "Cache hit", cache, accent }, { "Per session", per_session, white(0.88f) },
                { "Tokens", tokens, white(0.88f) } }));
}

NodeId overview(Scene& scene, const UsageSummary& s, bool money, UtcTime now)
{
    SceneTree& tree = scene.tree();
    // The first entry of models is shown, cut to 20 characters.
    const std::string favourite = s.models.empty() ? "-" : truncate_with_ellipsis(s.models.front().name, 20);
    std::size_t active = 0;
    // Counts every entry of s.days with a positive value.
    for (const DayUsage& day : s.days)
        active += day_value(day, money) > 0 ? 1 : 0;
    const std::optional<std::size_t> busiest = largest_day(s.days, money);
    const std::string most_active = busiest ? short_date(s.days[*busiest].date) : "-";
    const auto pair = [&](std::string_view label, std::string_view value) {
        return tree.new_node(column_style(2),
            { text_leaf(scene, label, FontWeight::Medium, 9.5f, 0, white(dim_label_alpha)),
                text_leaf(scene, value, FontWeight::SemiBold, 12, -0.05f, white(0.88f)) });
    };
    Style half = column_style(8);
    half.flex_grow = 1;
    const NodeId left = tree.new_node(
        half, { pair("Favorite model", favourite), pair("Active days", std::to_string(active) + "/30") });
    const NodeId right = tree.new_node(half,
        { pair("Most active day", most_active),
            pair("Current streak", streak_label(current_streak(s.days, money, now))) });
    Style row;
    row.width = Dimension::percent(100);
    row.gap = 12;
    return tree.new_node(row, { left, right });
}

constexpr std::array<std::string_view, 4> section_labels { "Overview", "Tools", "Shell", "MCP" };

NodeId stats(Scene& scene, const UsageSummary& s, bool money, std::uint8_t section, float inner, UtcTime now)
{
    SceneTree& tree = scene.tree();
    std::vector<NodeId> pills;
    // Each pill carries the action for its index. A pill is highlighted only when section equals
    // that index.
    for (std::uint32_t k = 0; k < section_labels.size(); ++k) {
        const bool selected = section == k;
        Style pill;
        pill.padding = { 9, 9, 4, 4 };
        pill.align_items = AlignItems::Center;
        pill.flex_shrink = 0;
        pills.push_back(tree.new_node(pill,
            { text_leaf(
                scene, section_labels[k], FontWeight::Medium, 10.5f, 0, white(selected ? 0.95f : count_alpha)) },
            NodeContext { usage_section_action(k),
                NodePaint::Fill {
                    CornerRadii::all(6), selected ? Rgba { 0.25f, 0.6f, 1.0f, 0.22f } : white(0.07f) } }));
    }
    NodeId body;
    // Section 1 is Tools, 2 Shell and 3 MCP. Any other value, including 0, shows the overview.
    switch (section) {
    case 1: {
        // Two columns side by side within the card's content width; one above the other where
        // half the width cannot hold a row's bar, gaps and count.
        const bool side_by_side = (inner - 10) * 0.5f >= min_bar_row_width;
        const float column = side_by_side ? (inner - 10) * 0.5f : inner;
        Style row;
        row.direction = side_by_side ? FlexDirection::Row : FlexDirection::Column;
        row.width = Dimension::percent(100);
        row.gap = 10;
        body = tree.new_node(row,
            { usage_bar_row(scene, s.tools, "No tool usage", column),
                usage_bar_row(scene, s.tool_locations, "No tool locations", column) });
        break;
    }
    case 2:
        body = usage_bar_row(scene, s.shell_locations, "No shell commands", inner);
        break;
    case 3:
        body = usage_bar_row(scene, s.mcp_locations, "No MCP usage", inner);
        break;
    default:
        body = overview(scene, s, money, now);
        break;
    }
    Style content = column_style(8);
    content.width = Dimension::percent(100);
    return usage_card(scene, "Stats", tree.new_node(content, { tree.new_node(full_row(5), pills), body }));
}

NodeId tips(Scene& scene, const UsageSummary& s, const Palette& colours, float inner, UtcTime now)
{
    SceneTree& tree = scene.tree();
    const std::vector<std::string> hints = usage_tips(s, now);
    // No hints gives a single placeholder line instead of wrapped blocks.
    if (hints.empty())
        return usage_card(scene, "Tips",
            text_leaf(scene, "No strong usage signals yet.", FontWeight::Regular, 11.5f, 0, colours.secondary));
    std::vector<NodeId> blocks;
    for (const std::string& hint : hints) {
        std::vector<NodeId> lines;
        // Each hint wraps to the narrower of 460 and the card's content width.
        for (const std::string& line :
            wrap_words(scene.text(), hint, FontWeight::Regular, 11.5f, std::min(tip_width, inner)))
            lines.push_back(text_leaf(scene, line, FontWeight::Regular, 11.5f, 0, colours.secondary));
        blocks.push_back(tree.new_node(column_style(1), lines));
    }
    Style column = column_style(6);
    column.width = Dimension::percent(100);
    return usage_card(scene, "Tips", tree.new_node(column, blocks));
}

// Cut with an ellipsis to the smaller of the intended width and the room the row leaves.
std::string fitted_label(TextSource& text, std::string_view value, float intended, float room)
{
    // Clamping at 0 keeps a negative room from reaching fit_text.
    return fit_text(text, value, true, ellipsis, 11.5f, std::max(std::min(intended, room), 0.0f));
}

} // namespace

std::string format_cost(double amount)
{
    struct Step {
        double from;
        double divisor;
        const char* format;
    };
    static constexpr std::array<Step, 6> steps { {
        { 0, 1, "$%.2f" },
        { 10, 1, "$%.1f" },
        { 100, 1, "$%.0f" },
        { 1e3, 1e3, "$%.1fK" },
        { 1e6, 1e6, "$%.1fM" },
        { 1e9, 1e9, "$%.1fB" },
    } };
    std::size_t step = 0;
    // Picks the highest step whose threshold the amount reaches. Amounts below 10, negatives
    // included, stay at step 0.
    while (step + 1 < steps.size() && amount >= steps[step + 1].from)
        ++step;
    for (;;) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, steps[step].format, amount / steps[step].divisor);
        // Move on while the printed figure reaches the next step (9.996 prints as 10.00).
        const double shown = std::strtod(buffer + 1, nullptr) * steps[step].divisor;
        if (step + 1 >= steps.size() || shown < steps[step + 1].from)
            return buffer;
        ++step;
    }
}

double weighted_tokens(const DayUsage& day)
{
    // Output counts five times, cache writes once and cache reads a tenth. For 1000 in, 200 out
    // and 5000 reads the value is 1000 + 1000 + 500 = 2500.
    return double(day.input_tokens) + 5 * double(day.output_tokens) + double(day.cache_creation_tokens)
        + 0.1 * double(day.cache_read_tokens);
}

double weighted_tokens(const UsageSummary& summary)
{
    return double(summary.input_tokens) + 5 * double(summary.output_tokens) + double(summary.cache_creation_tokens)
        + 0.1 * double(summary.cache_read_tokens);
}

bool money_mode(const UsageSummary& summary)
{
    // Any positive total cost switches the whole panel to dollars; otherwise every figure is
    // weighted tokens.
    return summary.cost_usd > 0;
}

double day_value(const DayUsage& day, bool money)
{
    return money ? day.cost_usd : weighted_tokens(day);
}

std::string amount_label(double value, bool money)
{
    return money ? format_cost(value) : token_count_label(value);
}

std::string usage_date(UtcTime now, int days_back)
{
    return date_text(day_of(now) - std::chrono::days(days_back));
}

std::vector<DayUsage> recent_days(std::span<const DayUsage> days, std::size_t n, UtcTime now)
{
    std::vector<DayUsage> result;
    result.reserve(n);
    // k runs from n − 1 down to 0, so the result is oldest first and today is last. The test k-- >
    // 0 leaves n = 0 with an empty result rather than wrapping.
    for (std::size_t k = n; k-- > 0;) {
        std::string date = usage_date(now, int(k));
        if (const DayUsage* found = day_entry(days, date)) {
            result.push_back(*found);
        } else {
            // A missing day gets a default entry carrying only its date.
            DayUsage empty;
            empty.date = std::move(date);
            result.push_back(std::move(empty));
        }
    }
    return result;
}

double month_to_date_total(std::span<const DayUsage> days, bool money, UtcTime now)
{
    // The first seven characters form the year-month prefix. Every date of this month sorts at or
    // after it, as do later months, while earlier months sort before it.
    const std::string month = usage_date(now).substr(0, 7);
    double total = 0;
    for (const DayUsage& day : days) {
        if (day.date >= month)
            total += day_value(day, money);
    }
    return total;
}

double month_pace(double month_to_date, UtcTime now)
{
    const std::chrono::year_month_day ymd { day_of(now) };
    const std::chrono::year_month_day_last last { ymd.year(), std::chrono::month_day_last { ymd.month() } };
    const double length = double(unsigned(last.day()));
    // Scales the month-to-date total by month length over the day of the month. For example, 30 on
    // day 10 of a 31-day month gives 93.
    return length * month_to_date / std::max(double(unsigned(ymd.day())), 1.0);
}

int current_streak(std::span<const DayUsage> days, bool money, UtcTime now)
{
    int streak = 0;
    // Walks back from today while each day has an entry with a positive value. A day without
    // usage, today included, ends the streak, and the walk stops after 400 days.
    while (streak < 400) {
        const DayUsage* day = day_entry(days, usage_date(now, streak));
        if (!day || day_value(*day, money) <= 0)
            break;
        ++streak;
    }
    return streak;
}

std::string streak_label(int days)
{
    if (days <= 0)
        return "-";
    if (days == 1)
        return "1 day";
    return std::to_string(days) + " days";
}

std::vector<std::string> usage_tips(const UsageSummary& summary, UtcTime now)
{
    std::vector<std::string> hints;
    const double p = summary.cache_hit_percent;
    // At 80 or above the hint is praise (capped at 99.9). Above 0 and below 50 it is a warning.
    // Between 50 and 80, or at 0, there is no hint.
    if (p >= 80)
        hints.push_back(printf_text("Cache hit at %.1f%% - prompts are reusing context well.", std::min(p, 99.9)));
    else if (p > 0 && p < 50)
        hints.push_back(printf_text("Cache hit is %.1f%% - repeated cold prompts are likely expensive.", p));

    const bool money = money_mode(summary);
    // Today and the six days before form the last week. The seven days from 7 to 13 days back form
    // the prior week.
    const std::string week_start = usage_date(now, 6);
    const std::string prior_start = usage_date(now, 13);
    double last7 = 0;
    double prior7 = 0;
    for (const DayUsage& day : summary.days) {
        if (day.date >= week_start)
            last7 += day_value(day, money);
        else if (day.date >= prior_start)
            prior7 += day_value(day, money);
    }
    if (prior7 > 0) {
        // A prior week of 100 and a last week of 130 give +30, so the hint reads "up 30%". Changes
        // from −10 to 25 add no hint, and a zero prior week skips this check.
        const double change = (last7 - prior7) / prior7 * 100;
        if (change > 25)
            hints.push_back(printf_text("Usage is up %.0f%% vs the prior 7 days.", change));
        else if (change < -10)
            hints.push_back(printf_text("Usage is down %.0f%% vs the prior 7 days.", std::fabs(change)));
    }

    if (!summary.models.empty()) {
        const UsageTotals& top = summary.models.front();
        hints.push_back(
            truncate_with_ellipsis(top.name, 24) + " leads usage with " + std::to_string(top.records) + " calls.");
    }
    return hints;
}

std::vector<std::string> wrap_words(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < value.size()) {
        // Words split on single spaces, so runs of spaces yield empty words that are skipped.
        std::size_t end = value.find(' ', start);
        if (end == std::string_view::npos)
            end = value.size();
        std::string word(value.substr(start, end - start));
        start = end + 1;
        if (word.empty())
            continue;
        // A word wider than the line is cut with an ellipsis first, so it fits alone on a line.
        if (text.measure_text_width(word, weight, size, 0) > max_width)
            word = fit_text(text, word, weight != FontWeight::Regular, ellipsis, size, max_width);
        std::string joined = line.empty() ? word : line + " " + word;
        // Once joining would overflow, the current line is emitted and the word starts the next. A
        // first word is always taken.
        if (!line.empty() && text.measure_text_width(joined, weight, size, 0) > max_width) {
            lines.push_back(std::move(line));
            line = std::move(word);
        } else {
            line = std::move(joined);
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

NodeId usage_card(Scene& scene, std::string_view title, NodeId content)
{
    Style style = column_style(8);
    style.width = Dimension::percent(100);
    style.padding = Edges::all(10);
    style.flex_shrink = 0;
    return scene.tree().new_node(style,
        { text_leaf(scene, title, FontWeight::SemiBold, 10.5f, 0.25f, white(0.56f)), content },
        NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(10), white(0.012f) } });
}

NodeId usage_bar_row(Scene& scene, std::span<const UsageCount> entries, std::string_view empty_text, float width)
{
    SceneTree& tree = scene.tree();
    Style column = column_style(6);
    column.width = Dimension::points(width);
    column.flex_shrink = 0;
    if (entries.empty())
        return tree.new_node(
            column, { text_leaf(scene, empty_text, FontWeight::Regular, 11.5f, 0, white(count_alpha)) });
    std::uint64_t m = 0;
    // The maximum covers every entry, including those past the row cap, so bars scale against the
    // whole list.
    for (const UsageCount& entry : entries)
        m = std::max(m, entry.count);
    std::vector<NodeId> rows;
    for (const UsageCount& entry : entries.first(std::min(entries.size(), bar_row_cap))) {
        const std::string count = compact_count(entry.count);
        const float count_width = scene.text().measure_text_width(count, FontWeight::Regular, 10.5f, 0);
        const std::string name = entry.detail.empty() ? entry.name : entry.name + " · " + entry.detail;
        // Track, gaps and count leave this much; the label never pushes the row past its width.
        const std::string label
            = fitted_label(scene.text(), name, std::max(width - 104, 90.0f), width - 44 - 3 * 7 - count_width);
        rows.push_back(tree.new_node(full_row(7),
            { share_bar(scene, m > 0 ? double(entry.count) / double(m) : 0, 44, 5, 0.14f),
                text_leaf(scene, label, FontWeight::Medium, 11.5f, 0, white(0.86f)), spacer(scene),
                text_leaf(scene, count, FontWeight::Regular, 10.5f, 0, white(0.58f)) }));
    }
    return tree.new_node(column, rows);
}

NodeId usage_value_row(
    Scene& scene, std::string_view title, std::span<const UsageTotals> entries, int kind, bool dark, float width)
{
    SceneTree& tree = scene.tree();
    if (entries.empty())
        return usage_card(scene, title, text_leaf(scene, "-", FontWeight::Regular, 12, 0, palette(dark).secondary));
    // One decision for the list: dollars when any entry has a cost, else tokens.
    const bool money = std::any_of(entries.begin(), entries.end(), [](const UsageTotals& e) { return e.cost_usd > 0; });
    const auto value_of = [money](const UsageTotals& e) { return money ? e.cost_usd : double(e.token_sum()); };
    double m = 0;
    for (const UsageTotals& entry : entries)
        m = std::max(m, value_of(entry));
    // A list with no positive value uses 1, so every share is 0 instead of a division by zero.
    if (m <= 0)
        m = 1;
    // Kind 1 reserves 230 points and other kinds 220, with at least 120 left for the name.
    const float intended = std::max(width - (kind == 1 ? 230.0f : 220.0f), 120.0f);
    std::vector<NodeId> rows;
    for (const UsageTotals& entry : entries.first(std::min(entries.size(), value_row_cap))) {
        const std::string amount = amount_label(value_of(entry), money);
        const std::string count = std::to_string(entry.records);
        // The fixed part is the 52 pt bar, four 8 pt gaps, and the measured amount and count.
        const float fixed = 52 + 4 * 8 + scene.text().measure_text_width(amount, FontWeight::SemiBold, 11.5f, -0.1f)
            + scene.text().measure_text_width(count, FontWeight::Regular, 11, 0);
        // The card's padding of 10 on each side comes off the row's width.
        const std::string name = fit_text(
            scene.text(), entry.name, true, ellipsis, 12, std::max(std::min(intended, width - 20 - fixed), 0.0f));
        rows.push_back(tree.new_node(full_row(8),
            { share_bar(scene, value_of(entry) / m, 52, 6, 0.15f),
                text_leaf(scene, name, FontWeight::Medium, 12, 0, white(0.88f)), spacer(scene),
                text_leaf(scene, amount, FontWeight::Medium, 11.5f, -0.1f, white(0.76f)),
                text_leaf(scene, count, FontWeight::Regular, 11, 0, white(count_alpha)) }));
    }
    Style column = column_style(6);
    column.width = Dimension::percent(100);
    return usage_card(scene, title, tree.new_node(column, rows));
}

std::uint64_t usage_layout_signature(const UsageSnapshot* snapshot, UtcTime now)
{
    // Returns 0 in the same cases where build_usage_panel shows the no-data block.
    if (!snapshot || !snapshot->summary || snapshot->summary->label.empty())
        return 0;
    const UsageSummary& s = *snapshot->summary;
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    // Mixes in only each list's capped row count and each tip's length plus one. A change in
    // values that keeps these the same leaves the signature unchanged, and the + 1 makes an empty
    // tip differ from no tip.
    for (std::size_t n : { std::min(s.providers.size(), value_row_cap), std::min(s.projects.size(), value_row_cap),
             std::min(s.models.size(), value_row_cap), std::min(s.tools.size(), bar_row_cap),
             std::min(s.tool_locations.size(), bar_row_cap), std::min(s.shell_locations.size(), bar_row_cap),
             std::min(s.mcp_locations.size(), bar_row_cap) })
        mix(n);
    for (const std::string& tip : usage_tips(s, now))
        mix(tip.size() + 1);
    return h;
}

NodeId build_usage_panel(
    Scene& scene, const UsageSnapshot* snapshot, std::uint8_t section, bool dark, float width, UtcTime now)
{
    const Palette colours = palette(dark);
    if (!snapshot || !snapshot->summary || snapshot->summary->label.empty())
        return no_data(scene, colours);
    const UsageSummary& s = *snapshot->summary;
    const bool money = money_mode(s);
    const float inner = std::max(width - 20, 0.0f); // a card's content width
    // The blocks stack in this order from top to bottom. The header and trend take the full width,
    // while the stats and tips take the card's inner width.
    std::vector<NodeId> blocks { header(scene, s, money, colours, width), trend(scene, s, money, colours, width, now),
        forecast(scene, s, money, colours, now), pulse(scene, s, money), stats(scene, s, money, section, inner, now),
        usage_value_row(scene, "Providers", s.providers, 0, dark, width),
        usage_value_row(scene, "Activity", s.projects, 1, dark, width),
        usage_value_row(scene, "Models", s.models, 2, dark, width), tips(scene, s, colours, inner, now) };
    Style style = column_style(8);
    style.width = Dimension::percent(100);
    style.align_items = AlignItems::Center;
    style.flex_shrink = 0;
    return scene.tree().new_node(style, blocks);
}

} // namespace havrel
