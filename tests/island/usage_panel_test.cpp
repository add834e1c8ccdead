// The Usage tab: money and token forms, number labels, the tips, the row caps, the meters'
// readings and the trend's bar widths, over plain snapshots with the stub text source.
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "contrast.h"
#include "island/content_inputs.h"
#include "island/meters.h"
#include "island/usage_panel.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::fixed_clock;
using testing::StubTextSource;

// 2025-06-01T12:00Z: today is "2025-06-01".
const UtcTime now = fixed_clock().now;

// Builds a day that lies days_back before the fixed now. Every field it does not set keeps its
// default.
DayUsage day(int days_back, double cost, std::int64_t input = 0)
{
    DayUsage d;
    d.date = usage_date(now, days_back);
    d.cost_usd = cost;
    d.input_tokens = input;
    return d;
}

// The totals are summed from the days, so the summary agrees with its own days. The session and
// record counts are fixed filler.
UsageSummary summary_of(std::vector<DayUsage> days)
{
    UsageSummary s;
    for (const DayUsage& d : days) {
        s.cost_usd += d.cost_usd;
        s.input_tokens += d.input_tokens;
    }
    s.days = std::move(days);
    s.sessions = 4;
    s.records = 1'234;
    return s;
}

// text is declared before scene, so it is constructed first and is ready when scene is built from
// it.
struct Built {
    StubTextSource text;
    Scene scene { text, 1 };
    NodeId root;

    const SceneTree& tree() const { return scene.tree(); }
    // Gives the empty string for a node with no context, a paint that is not a glyph, or an entry
    // the stub does not know. texts() skips those nodes.
    std::string text_of(NodeId node) const
    {
        const NodeContext* context = tree().context(node);
        const auto* glyph = context ? std::get_if<NodePaint::Glyph>(&context->paint.value) : nullptr;
        const StubTextSource::Line* line = glyph ? text.line(glyph->entry.u) : nullptr;
        return line ? line->text : "";
    }
    // Every text drawn, in pre-order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        collect(root, out);
        return out;
    }
    // Needs a whole-text match; a substring is not enough.
    bool shows(std::string_view value) const
    {
        const auto all = texts();
        return std::find(all.begin(), all.end(), value) != all.end();
    }
    // Searches depth-first in pre-order and returns the first match, or nullopt when no drawn text
    // matches.
    std::optional<NodeId> find(std::string_view value, NodeId node) const
    {
        if (text_of(node) == value)
            return node;
        for (NodeId child : tree().children(node)) {
            if (auto found = find(value, child))
                return found;
        }
        return std::nullopt;
    }
    // The value must be drawn, and as a glyph, because the search result is dereferenced and the
    // paint read with std::get.
    Rgba colour_of(std::string_view value) const
    {
        return std::get<NodePaint::Glyph>(tree().context(*find(value, root))->paint.value).colour;
    }
    // Gives the node's box relative to the panel root, dereferencing the optional position.
    QuadRect box(NodeId node) const { return *node_absolute_position(tree(), root, node); }

private:
    void collect(NodeId node, std::vector<std::string>& out) const
    {
        if (std::string t = text_of(node); !t.empty())
            out.push_back(std::move(t));
        for (NodeId child : tree().children(node))
            collect(child, out);
    }
};

// Lays the panel out at the given width with no height limit. The result is heap-held so the
// returned object never moves.
std::unique_ptr<Built> panel(const UsageSummary& summary, std::uint8_t section = 0, float width = 500)
{
    auto built = std::make_unique<Built>();
    UsageSnapshot snapshot;
    snapshot.summary = summary;
    built->root = build_usage_panel(built->scene, &snapshot, section, true, width, now);
    built->scene.tree().compute_layout(built->root, { width, std::nullopt });
    return built;
}

TEST(UsagePanel, FormatCostRoundsOnce)
{
    // Judging by the cases, amounts under 10 keep two decimals, under 100 one, under 1000 none,
    // and larger ones use K, M or B with one decimal. The form is chosen from the rounded value:
    // 9.996 rounds to 10.00, so it takes the one-decimal form "$10.0", and 999.6 becomes "$1.0K".
    const std::pair<double, std::string> cases[] = {
        { 0, "$0.00" },
        { 9.994, "$9.99" },
        { 9.996, "$10.0" },
        { 12.34, "$12.3" },
        { 99.96, "$100" },
        { 123.4, "$123" },
        { 999.6, "$1.0K" },
        { 1234, "$1.2K" },
        { 999'950, "$1.0M" },
        { 2'500'000, "$2.5M" },
        { 3.21e9, "$3.2B" },
    };
    for (const auto& [amount, text] : cases)
        EXPECT_EQ(format_cost(amount), text) << amount;
}

TEST(UsagePanel, NoSummaryOrNoLabelIsNoData)
{
    UsageSnapshot meters_only;
    meters_only.claude_block = UsageMeter {};
    UsageSnapshot unlabelled;
    unlabelled.summary = UsageSummary {};
    unlabelled.summary->label.clear();
    // No snapshot, meters without a summary, and a summary with a cleared label all give the same
    // empty state.
    const UsageSnapshot* snapshots[] = { nullptr, &meters_only, &unlabelled };
    for (const UsageSnapshot* snapshot : snapshots) {
        Built built;
        built.root = build_usage_panel(built.scene, snapshot, 0, true, 500, now);
        EXPECT_EQ(built.texts(),
            (std::vector<std::string> {
                "Usage data not found", "Claude transcript usage will appear here after the next refresh." }));
    }
}

TEST(UsagePanel, OneMoneyOrTokenDecisionForEveryAmount)
{
    // Token form: no cost anywhere.
    UsageSummary tokens = summary_of({ day(0, 0, 12'300'000), day(1, 0, 2'000) });
    tokens.providers = { { "Claude", 0, 3, 12'000'000, 0, 0, 0 }, { "Codex", 0, 1, 302'000, 0, 0, 0 } };
    const auto t = panel(tokens);
    EXPECT_TRUE(t->shows("12.3M tok")) << "headline";
    // 12,302,000 tokens over the 19-day window average 647,473, which shows as "647K tok".
    EXPECT_TRUE(t->shows("Last 19 days · avg 647K tok"));
    EXPECT_TRUE(t->shows("peak 12.3M tok on 06/01"));
    EXPECT_TRUE(t->shows("12.0M tok"));
    EXPECT_TRUE(t->shows("302K tok"));
    EXPECT_TRUE(t->shows("2K tok")) << "yesterday";
    for (const std::string& text : t->texts())
        EXPECT_EQ(text.find('$'), std::string::npos) << text;

    // Money: a positive total cost shows dollars everywhere, $0.00 for an entry without cost,
    // and a day with tokens but no cost counts 0, never its tokens.
    UsageSummary money = summary_of({ day(0, 0, 9'000'000), day(1, 2.5) });
    // The total cost 2.5 is positive, so every figure shows dollars, and the 9M-token provider
    // without cost shows "$0.00".
    money.providers = { { "Claude", 2.5, 3, 10, 0, 0, 0 }, { "Codex", 0, 1, 9'000'000, 0, 0, 0 } };
    const auto m = panel(money);
    EXPECT_TRUE(m->shows("$2.50")) << "headline";
    // Today has tokens but no cost, so it counts 0 and the peak falls on yesterday's $2.50.
    EXPECT_TRUE(m->shows("peak $2.50 on 05/31"));
    EXPECT_TRUE(m->shows("$0.00")) << "the provider without cost";
    // 2.5 / 19 = 0.1316, which shows as "$0.13".
    EXPECT_TRUE(m->shows("Last 19 days · avg $0.13"));
    for (const std::string& text : m->texts()) {
        if (text.find(" in / ") == std::string::npos) { // the Tokens figure is always tokens
            EXPECT_EQ(text.find(" tok"), std::string::npos) << text;
        }
    }
}

TEST(UsagePanel, ValueRowBarsScaleByTheirOwnKindOfMaximum)
{
    // The token-only entry must not be scaled by the cost maximum (nor fill the track).
    const UsageTotals entries[] = { { "paid", 4, 1, 100, 0, 0, 0 }, { "free", 0, 1, 5'000'000, 0, 0, 0 } };
    StubTextSource text;
    Scene scene(text, 1);
    const NodeId card = usage_value_row(scene, "Providers", entries, 0, true, 500);
    scene.tree().compute_layout(card, { 500.0f, std::nullopt });
    // The card's second child holds the rows.
    const auto rows = scene.tree().children(scene.tree().children(card)[1]);
    ASSERT_EQ(rows.size(), 2u);
    const auto bar_width = [&](NodeId row) {
        // Each row's first child is its track, and the track's first child is the bar.
        const NodeId track = scene.tree().children(row)[0];
        return scene.tree().layout(scene.tree().children(track)[0]).width;
    };
    EXPECT_EQ(bar_width(rows[0]), 52);
    EXPECT_EQ(bar_width(rows[1]), 2) << "no cost: the smallest bar";
}

TEST(UsagePanel, CacheHitAndTrendTips)
{
    struct Case {
        double cache;
        double last7;
        double prior7;
        std::string pulse;
        std::vector<std::string> tips;
    };
    // As the cases show, 80% and above praises reuse, 65% gives no tip, 42.25% warns, and 100%
    // displays as 99.9%. A rise of 30% or a fall of 15% against the prior week gives a tip, while
    // 95, 125 or an empty prior week give none.
    const Case cases[] = {
        { 100, 0, 0, "99.9%", { "Cache hit at 99.9% - prompts are reusing context well." } },
        { 80, 0, 0, "80.0%", { "Cache hit at 80.0% - prompts are reusing context well." } },
        { 65, 0, 0, "65.0%", {} },
        { 42.25, 0, 0, "42.2%", { "Cache hit is 42.2% - repeated cold prompts are likely expensive." } },
        { 0, 0, 0, "-", {} },
        { 0, 130, 100, "-", { "Usage is up 30% vs the prior 7 days." } },
        { 0, 85, 100, "-", { "Usage is down 15% vs the prior 7 days." } },
        { 0, 95, 100, "-", {} },
        { 0, 125, 100, "-", {} },
        { 0, 50, 0, "-", {} },
    };
    for (const Case& c : cases) {
        // Today - 6 falls in the last 7 days and today - 7 in the prior 7; today - 14 in neither.
        UsageSummary s = summary_of({ day(14, 1000), day(7, c.prior7), day(6, c.last7) });
        s.cache_hit_percent = c.cache;
        EXPECT_EQ(usage_tips(s, now), c.tips) << c.cache << " " << c.last7 << "/" << c.prior7;
        const auto built = panel(s);
        EXPECT_TRUE(built->shows(c.pulse)) << c.cache;
        // With no tips the card shows a placeholder line instead.
        if (c.tips.empty()) {
            EXPECT_TRUE(built->shows("No strong usage signals yet."));
        }
    }
    UsageSummary s = summary_of({ day(0, 1) });
    // A long model name is cut with an ellipsis inside the tip.
    s.models = { { "claude-sonnet-4-5-with-a-long-suffix", 1, 42, 0, 0, 0, 0 } };
    EXPECT_EQ(usage_tips(s, now), (std::vector<std::string> { "claude-sonnet-4-5-with-… leads usage with 42 calls." }));
}

TEST(UsagePanel, TipsWrapWithinTheirWidth)
{
    StubTextSource text;
    // 11.5 pt stub characters are 6.9 pt wide: 460 pt hold 66 of them.
    const std::vector<std::string> lines = wrap_words(text,
        "Cache hit is 12.5% - repeated cold prompts are likely expensive. Cache hit is 12.5% - repeated.",
        FontWeight::Regular, 11.5f, 460);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_LE(StubTextSource::width_of(line, 11.5f, 0), 460);
    // A single word wider than the limit becomes one line, cut with an ellipsis.
    const auto cut = wrap_words(text, std::string(100, 'x'), FontWeight::Regular, 11.5f, 100);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(cut[0].ends_with("…"));
}

TEST(UsagePanel, StreakActiveDaysAndForecast)
{
    // The streak counts consecutive active days ending today. An empty today gives "-", and a gap
    // stops the count at 1.
    const std::pair<std::vector<int>, std::string> streaks[] = {
        { {}, "-" },
        { { 0 }, "1 day" },
        { { 0, 1, 2 }, "3 days" },
        { { 1, 2 }, "-" }, // today is empty
        { { 0, 2 }, "1 day" },
    };
    for (const auto& [active, label] : streaks) {
        std::vector<DayUsage> days;
        for (int k : active)
            days.push_back(day(k, 1));
        EXPECT_EQ(streak_label(current_streak(days, true, now)), label);
    }
    // June 2025 has 30 days; on June 1 the pace is 30 x the first day.
    const auto built = panel(summary_of({ day(0, 2), day(1, 3), day(40, 5) }));
    EXPECT_TRUE(built->shows("$2.00")) << "month to date: May's days do not count";
    EXPECT_TRUE(built->shows("$60.0")) << "on pace for";
    EXPECT_TRUE(built->shows("$5.00")) << "last 7 days";
    EXPECT_TRUE(built->shows("$3.00")) << "yesterday";
    EXPECT_TRUE(built->shows("3/30")) << "active days";
    EXPECT_TRUE(built->shows("2 days"));
    EXPECT_TRUE(built->shows("04/22")) << "most active day";
    // $10 over 10 days is $1 a day. February has 29 days in 2024 and 28 in 2023, hence 29 and 28.
    EXPECT_DOUBLE_EQ(month_pace(10, *parse_rfc3339("2024-02-10T00:00:00Z")), 29.0);
    EXPECT_DOUBLE_EQ(month_pace(10, *parse_rfc3339("2023-02-10T00:00:00Z")), 28.0);
    // The window is oldest first, so index 1 of a three-day window is yesterday.
    EXPECT_EQ(recent_days(std::vector<DayUsage> { day(1, 3) }, 3, now).at(1).cost_usd, 3);
}

TEST(UsagePanel, RowCapsOfEightAndSix)
{
    UsageSummary s = summary_of({ day(0, 1) });
    // The counts fall from 100, so tool0 to tool7 lead. The cases show a cap of eight tools and
    // six models.
    for (int i = 0; i < 12; ++i)
        s.tools.push_back({ "tool" + std::to_string(i), "", std::uint64_t(100 - i) });
    for (int i = 0; i < 9; ++i)
        s.models.push_back({ "model" + std::to_string(i), 1, 1, 0, 0, 0, 0 });
    const auto tools = panel(s, 1);
    EXPECT_TRUE(tools->shows("tool7"));
    EXPECT_FALSE(tools->shows("tool8"));
    // No tool locations are given, so that column shows its placeholder.
    EXPECT_TRUE(tools->shows("No tool locations"));
    EXPECT_TRUE(tools->shows("model5"));
    EXPECT_FALSE(tools->shows("model6"));
}

TEST(UsagePanel, ToolColumnsStayInsideThePanel)
{
    UsageSummary s = summary_of({ day(0, 1) });
    s.tools = { { "mcp__an_extremely_long_server_name__and_an_even_longer_tool_name", "", 123'456 } };
    s.tool_locations = { { "Bash", "a-project-folder-whose-name-goes-on-and-on-and-on", 9 } };
    s.projects = { { "a-project-folder-whose-name-goes-on-and-on-and-on-and-on", 1, 1, 0, 0, 0, 0 } };
    // At each width, every node of the tools columns and the Activity card must end within the
    // panel. The half point allows for layout rounding.
    for (float width : { 500.0f, 300.0f, 150.0f }) {
        const auto built = panel(s, 1, width);
        // The Stats card's tools columns and the Activity card's rows.
        const auto blocks = built->tree().children(built->root);
        // These child indexes follow the panel's block order. Block 4 is the Stats card, and the
        // second child of its content holds the tools columns; block 6 is the Activity card.
        const NodeId stats_content = built->tree().children(blocks[4])[1];
        std::vector<NodeId> stack { built->tree().children(stats_content)[1], blocks[6] };
        while (!stack.empty()) {
            const NodeId node = stack.back();
            stack.pop_back();
            const QuadRect box = built->box(node);
            EXPECT_LE(box.x + box.w, width + 0.5f) << built->text_of(node) << " at width " << width;
            for (NodeId child : built->tree().children(node))
                stack.push_back(child);
        }
    }
}

TEST(UsagePanel, TrendBarWidthsAndColours)
{
    // The bar width follows the panel width: 15 pt at 400 and 6 pt at 150.
    for (const auto& [width, bar] : { std::pair { 400.0f, 15.0f }, std::pair { 150.0f, 6.0f } }) {
        const auto built = panel(summary_of({ day(0, 2), day(3, 1) }), 0, width);
        // The trend card's third line is the row of 19 bars.
        const NodeId card = built->tree().children(built->root)[1];
        const NodeId row = built->tree().children(built->tree().children(card)[1])[2];
        const auto slots = built->tree().children(row);
        ASSERT_EQ(slots.size(), 19u);
        const auto bar_of = [&](std::size_t i) { return built->tree().children(slots[i])[0]; };
        EXPECT_EQ(built->tree().layout(bar_of(18)).width, bar) << width;
        // Heights are linear against the peak. Today's $2 fills 72 pt, $1 three days back gets 36
        // pt, and an empty day gets the 2 pt minimum.
        EXPECT_EQ(built->tree().layout(bar_of(18)).height, 72) << "today: the peak";
        EXPECT_EQ(built->tree().layout(bar_of(15)).height, 36);
        EXPECT_EQ(built->tree().layout(bar_of(0)).height, 2) << "an empty day";
        const auto fill = [&](std::size_t i) {
            return std::get<NodePaint::Fill>(built->tree().context(bar_of(i))->paint.value).colour;
        };
        EXPECT_EQ(fill(18).a, 1) << "today";
        EXPECT_FLOAT_EQ(fill(15).a, 0.62f);
        // An empty day's mark stands out from the card it sits on (white at 0.012 over the
        // black body) by 3:1, as a graphic that carries a value must.
        const Rgba empty = fill(0);
        const double on_card = 0.012;
        // Composites the mark's white at its alpha over the card's 0.012 grey to get the colour
        // actually seen.
        const double mark = empty.r * empty.a + on_card * (1 - empty.a);
        const double ratio
            = testing::contrast_of(testing::luminance(mark, mark, mark), testing::luminance(on_card, on_card, on_card));
        EXPECT_GE(ratio, 3.0) << "an empty day";
    }
}

TEST(UsagePanel, StatsPillsCarryTheSectionIds)
{
    // Section 2 is selected, so its pill has fill alpha 0.22 and the other three pills 0.07. Each
    // of the four section ids must be found.
    const auto built = panel(summary_of({ day(0, 1) }), 2);
    for (std::uint32_t k = 0; k < 4; ++k) {
        std::vector<NodeId> stack { built->root };
        bool found = false;
        // The search for each id stops at its first match.
        while (!stack.empty() && !found) {
            const NodeId node = stack.back();
            stack.pop_back();
            const NodeContext* context = built->tree().context(node);
            if (context && context->hit == usage_section_action(k)) {
                found = true;
                const Rgba fill = std::get<NodePaint::Fill>(context->paint.value).colour;
                EXPECT_FLOAT_EQ(fill.a, k == 2 ? 0.22f : 0.07f);
            }
            for (NodeId child : built->tree().children(node))
                stack.push_back(child);
        }
        EXPECT_TRUE(found) << k;
    }
    // Section 2 shows this placeholder because the summary lists no shell commands.
    EXPECT_TRUE(built->shows("No shell commands"));
}

TEST(UsageMeter, StepProgressTimesRepeatBitForBitEveryPeriod)
{
    // The same stepping as the pulse, for the sweep, whose period is 1/0.46 s.
    const double period = 1 / 0.46;
    const double step = period / progress_steps;
    // Where the sweep's segment starts at time t, in points of its 66.24 pt travel.
    const auto segment_at = [](double t) { return (t * 0.46 - std::floor(t * 0.46)) * 66.24; };
    std::set<float> times;
    for (int k = 0; k < progress_steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const float first = progress_step_time(k * step + step * 0.25);
        times.insert(first);
        EXPECT_GE(first, 0.0f);
        EXPECT_LT(first, float(period));
        for (const double periods : { 1.0, 7.0, 1000.0, 65537.0, 2e6 }) {
            for (const double into : { 0.25, 0.5, 0.75 }) {
                const float later = progress_step_time((periods * progress_steps + k + into) * step);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(later), std::bit_cast<std::uint32_t>(first))
                    << periods << " periods later";
            }
        }
        // The segment is within a step (about a point) of where the frame time itself puts it.
        const double mid = k * step + step * 0.5;
        // The allowed error is one step's share of the travel.
        EXPECT_NEAR(segment_at(first), segment_at(mid), 66.24 / progress_steps);
    }
    EXPECT_EQ(times.size(), std::size_t(progress_steps));

    FrameClock clock;
    clock.t = 1.3f;
    EXPECT_EQ(clock.progress(), clock.t) << "without a progress time the bars sweep with t";
    clock.progress_time = progress_step_time(3 * step);
    EXPECT_EQ(clock.progress(), *clock.progress_time);
    // Setting a progress time leaves the pulse on t.
    EXPECT_EQ(clock.pulse(), clock.t);
}

TEST(UsageMeter, ReadingsAndColours)
{
    struct Case {
        UsageMeter meter;
        std::string reading;
        Rgba colour;
    };
    const Rgba orange { 1, 0.62f, 0.04f, 1 };
    const Rgba red { 1, 0.27f, 0.23f, 1 };
    // Judging by the cases, a ratio of 1.1 reads orange, 1.2 reads red, and 12 is capped at
    // "999%". Without a ratio the reading is the two fractions' quotient, 0.45 / 0.5 = 90%, and an
    // idle meter reads "Idle" and says "no active cycle".
    const Case cases[] = {
        { { 18'000, 1.1, 0.5, 0.5, std::nullopt, false }, "110%", orange },
        { { 18'000, 1.2, 0.5, 0.5, std::nullopt, false }, "120%", red },
        { { 18'000, 12, 0.5, 0.5, std::nullopt, false }, "999%", red },
        { { 18'000, 0.5, 0.5, 0.5, std::nullopt, false }, "50%", { 0.19f, 0.82f, 0.35f, 1 } },
        { { 18'000, std::nullopt, 0.45, 0.5, std::nullopt, false }, "90%", { 0.39f, 0.9f, 0.75f, 1 } },
        { { 18'000, std::nullopt, 0, 0, std::nullopt, true }, "Idle", { 1, 1, 1, 0.9f } },
    };
    for (const Case& c : cases) {
        Built built;
        built.root = rate_limit_meter(built.scene, claude_icon(), &c.meter, 1, 2, 0, now).meter;
        built.scene.tree().compute_layout(built.root, { std::nullopt, std::nullopt });
        EXPECT_TRUE(built.shows(c.reading)) << c.reading;
        const Rgba colour = built.colour_of(c.reading);
        // Only red, green and alpha are compared; blue is left out.
        EXPECT_EQ(colour.r, c.colour.r) << c.reading;
        EXPECT_EQ(colour.g, c.colour.g) << c.reading;
        EXPECT_EQ(colour.a, c.colour.a) << c.reading;
        EXPECT_EQ(built.shows("no active cycle"), c.meter.idle);
    }
    // With 0.95 used, 5 % remains: bar A is red.
    Built built;
    const UsageMeter used { 18'000, 0.5, 0.95, 0.5, std::nullopt, false };
    built.root = rate_limit_meter(built.scene, claude_icon(), &used, 1, 2, 0, now).meter;
    built.scene.tree().compute_layout(built.root, { std::nullopt, std::nullopt });
    std::vector<NodeId> stack { built.root };
    bool seen = false;
    while (!stack.empty()) {
        const NodeId node = stack.back();
        stack.pop_back();
        const NodeContext* context = built.tree().context(node);
        // Finds the node tagged with hit id 1, which the call above passes in. Its first child is
        // the bar checked here.
        if (context && context->hit == 1u) {
            const NodeId bar = built.tree().children(node)[0];
            EXPECT_EQ(std::get<NodePaint::Fill>(built.tree().context(bar)->paint.value).colour.g, red.g);
            // 5% of 36 pt is 1.8 pt, so the bar is at most 2 wide.
            EXPECT_LE(built.tree().layout(bar).width, 2) << "5 % of 36 points";
            seen = true;
        }
        for (NodeId child : built.tree().children(node))
            stack.push_back(child);
    }
    EXPECT_TRUE(seen);
}

} // namespace
} // namespace havrel
