// Tests for the 30-day usage summary: window, grouping names, orders and caps, counts and cache hits.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/usage/usage_aggregate.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

// Parses an RFC 3339 literal and unwraps the result; every caller here passes well-formed text.
UtcTime at(std::string_view text)
{
    return *parse_rfc3339(text);
}

// 2026-03-31T09:30:00Z: the window starts 2026-03-02T00:00:00Z.
const UtcTime now = at("2026-03-31T09:30:00Z");

// Builds a Claude record for session s1 with the given input tokens, model, project and optional
// cost; the other token counts keep their defaults.
UsageRecord record(std::string_view time, int64_t input, std::string_view model = "claude-opus-4-5",
    std::string_view project = "app", std::optional<double> cost = std::nullopt)
{
    UsageRecord r;
    r.provider = UsageProvider::Claude;
    r.session_id = "s1";
    r.project = project;
    r.model = model;
    r.timestamp = at(time);
    r.input_tokens = input;
    r.cost_usd = cost;
    return r;
}

// Builds a Codex record for session c1 in project app with no cost; `cached` goes to
// cache_read_tokens.
UsageRecord codex(std::string_view time, int64_t input, int64_t cached)
{
    UsageRecord r;
    r.provider = UsageProvider::Codex;
    r.session_id = "c1";
    r.project = "app";
    r.model = "gpt-5.1-codex";
    r.timestamp = at(time);
    r.input_tokens = input;
    r.cache_read_tokens = cached;
    return r;
}

// The window starts at UTC midnight of the date 29 days before now's UTC date, so it spans today
// and 29 earlier days. 2026-03-31T09:30 gives 2026-03-02, and the last nanosecond of 03-30 gives
// 03-01. 2024-03-29 crosses the leap day to 02-29. Before the epoch the date is floored:
// 1970-01-10T05:00 minus 29 days is 1969-12-12T05:00, so the start is that day's midnight, not
// 12-13.
TEST(UsageWindow, StartsAtMidnightTwentyNineDaysBack)
{
    struct Case {
        const char* now;
        const char* start;
    };
    const Case cases[] = {
        { "2026-03-31T09:30:00Z", "2026-03-02T00:00:00Z" }, { "2026-03-31T00:00:00Z", "2026-03-02T00:00:00Z" },
        { "2026-03-30T23:59:59.999999999Z", "2026-03-01T00:00:00Z" },
        { "2024-03-29T12:00:00Z", "2024-02-29T00:00:00Z" }, // leap day
        { "1970-01-10T05:00:00Z", "1969-12-12T00:00:00Z" }, // before the epoch
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(usage_window_start(at(c.now))), c.start) << "now " << c.now;
}

// The window is closed at its start and has no upper bound. 01:00+02:00 is 2026-03-01T23:00Z and
// falls outside, while a record in April counts. A summary exists only when at least one record
// falls in the window.
TEST(AggregateUsage, WindowEdgeAtUtcMidnight)
{
    struct Case {
        const char* time;
        bool counts;
        const char* why;
    };
    const Case cases[] = {
        { "2026-03-02T00:00:00Z", true, "the first instant of the window counts" },
        { "2026-03-01T23:59:59.999999999Z", false, "one nanosecond earlier is outside" },
        { "2026-03-02T01:00:00+02:00", false, "offsets are converted: this is 23:00 UTC the day before" },
        { "2026-04-20T00:00:00Z", true, "future records count" },
    };
    for (const auto& c : cases) {
        std::vector<UsageRecord> records { record(c.time, 7) };
        auto summary = aggregate_usage(records, now);
        EXPECT_EQ(summary.has_value(), c.counts) << c.why;
    }
    EXPECT_FALSE(aggregate_usage(std::vector<UsageRecord> {}, now)) << "no records, no summary";
}

// The 03-01 record is outside, which leaves three: input 10 + 20 + 5 = 35, over sessions s2 and
// s1. Only dates with records get a day entry: 03-30 has 10 + 5 = 15 over two records, and 03-31
// has 20.
TEST(AggregateUsage, TotalsDaysAndSessions)
{
    std::vector<UsageRecord> records {
        record("2026-03-30T23:59:59Z", 10),
        record("2026-03-01T12:00:00Z", 1000), // outside: counts nowhere
        record("2026-03-31T00:00:00Z", 20),
        record("2026-03-30T08:00:00Z", 5),
    };
    records[0].session_id = "s2";
    records[0].output_tokens = -4; // negative counts are summed as they are
    records[2].cache_creation_tokens = 3;
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->label, "Last 30 days");
    EXPECT_EQ(summary->records, 3u);
    EXPECT_EQ(summary->sessions, 2u) << "distinct session ids among the records in the window";
    EXPECT_EQ(summary->input_tokens, 35);
    EXPECT_EQ(summary->output_tokens, -4);
    EXPECT_EQ(summary->cache_creation_tokens, 3);
    ASSERT_EQ(summary->days.size(), 2u);
    EXPECT_EQ(summary->days[0].date, "2026-03-30") << "days oldest first, as UTC dates";
    EXPECT_EQ(summary->days[0].records, 2u);
    EXPECT_EQ(summary->days[0].input_tokens, 15);
    EXPECT_EQ(summary->days[1].date, "2026-03-31");
    EXPECT_EQ(summary->days[1].input_tokens, 20);
}

// Cost ranks before tokens: Claude's 0.01 on one token outranks Codex's 900000 tokens at no cost.
TEST(AggregateUsage, ProvidersOrderedByCost)
{
    std::vector<UsageRecord> records { codex("2026-03-30T10:00:00Z", 900000, 0),
        record("2026-03-30T11:00:00Z", 1, "claude-opus-4-5", "app", 0.01) };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->providers.size(), 2u);
    EXPECT_EQ(summary->providers[0].name, "Claude") << "any positive cost outranks Codex, which has none";
    EXPECT_EQ(summary->providers[1].name, "Codex");
    EXPECT_DOUBLE_EQ(summary->cost_usd, 0.01);
}

// costly leads on cost, and more-tokens follows with 100 tokens. more-records and few-records tie
// at 50 tokens, and the two records of more-records put it ahead.
TEST(AggregateUsage, TotalsOrderBreaksTiesByTokensThenRecords)
{
    std::vector<UsageRecord> records {
        record("2026-03-30T10:00:00Z", 50, "few-records", "a"),
        record("2026-03-30T10:00:00Z", 100, "more-tokens", "a"),
        record("2026-03-30T10:00:00Z", 25, "more-records", "a"),
        record("2026-03-30T10:00:00Z", 25, "more-records", "a"),
        record("2026-03-30T10:00:00Z", 1, "costly", "a", 0.5),
    };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    std::vector<std::string> names;
    for (const auto& m : summary->models)
        names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string> { "costly", "more-tokens", "more-records", "few-records" }));
}

// Projects p0..p8 cost 1..9 and hold 100..108 input tokens. Only the 8 costliest are listed, p8
// down to p1, yet the totals keep all nine: 900 + 36 input tokens and 1 + ... + 9 = 45 in cost.
TEST(AggregateUsage, NinthProjectLeftOutButCounted)
{
    std::vector<UsageRecord> records;
    for (int i = 0; i < 9; ++i)
        records.push_back(record("2026-03-30T10:00:00Z", 100 + i, "m", "p" + std::to_string(i), 1.0 + i));
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->projects.size(), 8u);
    EXPECT_EQ(summary->projects.front().name, "p8");
    EXPECT_EQ(summary->projects.back().name, "p1") << "the cheapest project, p0, is cut";
    EXPECT_EQ(summary->input_tokens, 9 * 100 + 36) << "its records still count in the totals";
    EXPECT_DOUBLE_EQ(summary->cost_usd, 45.0);
}

// Models m0..m5 cost 1..6 on one day. The day lists the four costliest, m5 down to m2, while its
// totals cover all six: 6 × 10 = 60 tokens and 21 in cost.
TEST(AggregateUsage, DayKeepsFourLargestModels)
{
    std::vector<UsageRecord> records;
    for (int i = 0; i < 6; ++i)
        records.push_back(record("2026-03-30T10:00:00Z", 10, "m" + std::to_string(i), "app", 1.0 * (i + 1)));
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->days.size(), 1u);
    const DayUsage& day = summary->days[0];
    ASSERT_EQ(day.models.size(), 4u);
    EXPECT_EQ(day.models[0].name, "m5");
    EXPECT_EQ(day.models[3].name, "m2");
    EXPECT_EQ(day.input_tokens, 60) << "the day's totals include all six models";
    EXPECT_DOUBLE_EQ(day.cost_usd, 21.0);
}

// A model name is only trimmed, Unicode white space included, and an empty result becomes Unknown.
// A project name keeps its last path part with leading dashes dropped, so "/home/me/src/app" gives
// app and "--Users-me-app" gives Users-me-app. "/" and "-/x/" leave nothing and become Unknown.
TEST(UsageNames, GroupingNames)
{
    struct Case {
        const char* raw;
        const char* model;
        const char* project;
    };
    const Case cases[] = {
        { "  ", "Unknown", "Unknown" }, { "", "Unknown", "Unknown" }, { " opus ", "opus", "opus" },
        { "/", "/", "Unknown" }, { "--Users-me-app", "--Users-me-app", "Users-me-app" },
        { "/home/me/src/app", "/home/me/src/app", "app" }, { "-/x/", "-/x/", "Unknown" },
        { "\u3000app\u3000", "app", "app" }, // Unicode white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_model_name(c.raw), c.model) << "model '" << c.raw << "'";
        EXPECT_EQ(usage_project_name(c.raw), c.project) << "project '" << c.raw << "'";
    }
}

// Grouping uses the normalised names. For models, "  " and "" join as Unknown with 1 + 2 = 3
// tokens, and " m " and "m" join as m with 4 + 8 = 12. For projects, "/" and "-Unknown" both give
// Unknown (3), and "/a/b" and "b" both give b (12). With no costs, the larger token total comes
// first.
TEST(AggregateUsage, ModelAndProjectNamesGroupAfterNormalising)
{
    std::vector<UsageRecord> records { record("2026-03-30T10:00:00Z", 1, "  ", "/"),
        record("2026-03-30T10:00:00Z", 2, "", "-Unknown"), record("2026-03-30T10:00:00Z", 4, " m ", "/a/b"),
        record("2026-03-30T10:00:00Z", 8, "m", "b") };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->models.size(), 2u) << "\"  \" and \"\" are both Unknown; \" m \" and \"m\" are one model";
    EXPECT_EQ(summary->models[0].name, "m");
    EXPECT_EQ(summary->models[0].input_tokens, 12);
    EXPECT_EQ(summary->models[1].name, "Unknown");
    ASSERT_EQ(summary->projects.size(), 2u);
    EXPECT_EQ(summary->projects[0].name, "b");
    EXPECT_EQ(summary->projects[1].name, "Unknown");
    EXPECT_EQ(summary->projects[1].input_tokens, 3);
}

// A server name needs the exact prefix "mcp__" and runs up to the next "__" or the end. It may
// therefore be empty ("mcp__", "mcp____x"), and "mcp__a__b__c" yields a. Anything else gives
// nullopt.
TEST(AggregateUsage, McpServerNames)
{
    struct Case {
        const char* tool;
        std::optional<std::string> server;
    };
    const Case cases[] = {
        { "mcp__github__create_issue", "github" },
        { "mcp__", "" },
        { "mcp__solo", "solo" },
        { "mcp____x", "" },
        { "mcp__a__b__c", "a" },
        { "mcp_x", std::nullopt },
        { "Bash", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        auto server = mcp_server_name(c.tool);
        // Converted to optional<string> so that it can be compared with the case.
        EXPECT_EQ(server ? std::optional<std::string>(*server) : std::nullopt, c.server) << c.tool;
    }
}

// Tools and shell commands are counted per use, repeats within one record included. Names starting
// with "mcp__" go only to mcp_locations, even with an empty server, while an empty plain tool name
// counts as a tool. Each list orders by count, then name, then project; Bash totals 2 + 1 = 3, and
// /src/app counts as app.
TEST(AggregateUsage, ToolShellAndMcpCounts)
{
    UsageRecord first = record("2026-03-30T10:00:00Z", 1, "m", "/src/app");
    first.tools = { "mcp__github__create_issue", "Bash", "Read", "Bash", "mcp__", "" };
    first.shell_commands = { "git", "ls", "git" };
    UsageRecord second = record("2026-03-30T11:00:00Z", 1, "m", "web");
    second.tools = { "Bash" };
    second.shell_commands = { "git" };
    std::vector<UsageRecord> records { first, second };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);

    std::vector<UsageCount> tools { { "Bash", "", 3 }, { "", "", 1 }, { "Read", "", 1 } };
    EXPECT_EQ(summary->tools, tools) << "MCP tools are not tools; an empty name is; ties by name";
    std::vector<UsageCount> tool_locations { { "Bash", "app", 2 }, { "", "app", 1 }, { "Bash", "web", 1 },
        { "Read", "app", 1 } };
    EXPECT_EQ(summary->tool_locations, tool_locations) << "pairs with the project's grouping name";
    std::vector<UsageCount> mcp { { "", "app", 1 }, { "github", "app", 1 } };
    EXPECT_EQ(summary->mcp_locations, mcp);
    std::vector<UsageCount> shells { { "git", "app", 2 }, { "git", "web", 1 }, { "ls", "app", 1 } };
    EXPECT_EQ(summary->shell_locations, shells);
}

// Tool t_i is used i + 1 times, so t11 leads with 12 uses, and t0 and t1, used once and twice,
// fall outside the ten kept. tool_locations are cut to ten too.
TEST(AggregateUsage, CountListsAreCutToTen)
{
    UsageRecord r = record("2026-03-30T10:00:00Z", 1);
    for (int i = 0; i < 12; ++i) {
        for (int k = 0; k <= i; ++k)
            r.tools.push_back("t" + std::to_string(i));
    }
    std::vector<UsageRecord> records { r };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->tools.size(), 10u);
    EXPECT_EQ(summary->tools.front().name, "t11");
    EXPECT_EQ(summary->tools.back().name, "t2") << "the two rarest are cut";
    EXPECT_EQ(summary->tool_locations.size(), 10u);
}

TEST(AggregateUsage, LocationListsAreTheTopOfAllPairs)
{
    // Many pairs, most counts tied, over several records and few or many projects:
    // each list is top_location_counts of every (name, project) pair counted one by one.
    std::mt19937 random(11);
    // Even rounds spread 40 records over 4 projects and odd rounds over 40, so the counts either
    // pile up on few pairs or spread thin. The fixed seed keeps every round reproducible.
    for (int round = 0; round < 20; ++round) {
        std::vector<UsageRecord> records;
        std::map<std::pair<std::string, std::string>, uint64_t> tools, shells, servers;
        unsigned projects = round % 2 == 0 ? 4 : 40;
        for (int i = 0; i < 40; ++i) {
            std::string project = "p" + std::to_string(random() % projects);
            // The project goes in as "/src/pN", and the expected counts use pN, the grouping name
            // it reduces to.
            UsageRecord r = record("2026-03-30T10:00:00Z", 1, "m", "/src/" + project);
            // Each record gets zero to three tool uses. About one in four is an MCP tool named by
            // server s0..s2 and counted under that server; the rest are counted under their tool
            // name.
            for (unsigned k = random() % 4; k > 0; --k) {
                std::string tool = "t" + std::to_string(random() % 6);
                if (random() % 4 == 0) {
                    std::string server = "s" + std::to_string(random() % 3);
                    r.tools.push_back("mcp__" + server + "__x");
                    ++servers[{ server, project }];
                } else {
                    r.tools.push_back(tool);
                    ++tools[{ tool, project }];
                }
            }
            // Each record gets zero to two shell commands, each counted for its project.
            for (unsigned k = random() % 3; k > 0; --k) {
                std::string command = "c" + std::to_string(random() % 7);
                r.shell_commands.push_back(command);
                ++shells[{ command, project }];
            }
            records.push_back(r);
        }
        // The map visits pairs sorted by name, then project, and top_location_counts then orders
        // and cuts them as the summary's lists must be.
        auto top = [](const std::map<std::pair<std::string, std::string>, uint64_t>& pairs) {
            std::vector<UsageCount> counts;
            for (const auto& [pair, count] : pairs)
                counts.push_back(UsageCount { pair.first, pair.second, count });
            return top_location_counts(counts);
        };
        auto summary = aggregate_usage(records, now);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->tool_locations, top(tools)) << "round " << round;
        EXPECT_EQ(summary->shell_locations, top(shells)) << "round " << round;
        EXPECT_EQ(summary->mcp_locations, top(servers)) << "round " << round;
    }
}

// Cache reads total 300 + 150 = 450. The base adds Claude's input, cache read and creation (100 +
// 300 + 100 = 500) but counts Codex input alone (200), so 450 / 700 is about 64.3 percent.
TEST(AggregateUsage, CacheHitCountsCodexInputAsItsOwnBase)
{
    UsageRecord claude = record("2026-03-30T10:00:00Z", 100);
    claude.cache_read_tokens = 300;
    claude.cache_creation_tokens = 100;
    std::vector<UsageRecord> records { claude, codex("2026-03-30T10:00:00Z", 200, 150) };
    auto summary = aggregate_usage(records, now);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->cache_read_tokens, 450);
    EXPECT_NEAR(summary->cache_hit_percent, 450.0 / 700.0 * 100.0, 1e-9)
        << "base: Claude input + cache read + creation (500), Codex input alone (200)";

    // Zero input, zero cache read and zero creation give a base of 0, and the percentage is then 0
    // rather than a division by zero.
    std::vector<UsageRecord> empty_base { record("2026-03-30T10:00:00Z", 0) };
    empty_base[0].output_tokens = 5;
    EXPECT_EQ(aggregate_usage(empty_base, now)->cache_hit_percent, 0.0) << "a base below 1 gives 0";
}

TEST(AggregateUsage, RunsAreReadAsOneListEqualTimesEarlierRunFirst)
{
    // Three runs, the last ending first. Taken in another order on an equal time,
    // the cost sums would differ ((1e16 + 1) - 1e16 is 0, (1e16 - 1e16) + 1 is 1)
    // and so would the order of models with equal totals (first met first).
    std::vector<std::vector<UsageRecord>> runs {
        { record("2026-03-10T10:00:00Z", 5, "big", "p", 1e16), record("2026-03-11T10:00:00Z", 1, "b", "p", 1.0),
            record("2026-03-12T10:00:00Z", 2, "a", "q", 0.5) },
        { record("2026-03-11T10:00:00Z", 1, "a", "q", -1e16), record("2026-03-12T10:00:00Z", 2, "b", "p", 0.5),
            record("2026-03-13T10:00:00Z", 7, "c", "q", 2.0) },
        { codex("2026-03-11T10:00:00Z", 3, 1), codex("2026-03-11T10:00:00Z", 4, 0) },
    };
    runs[0][1].tools = { "Bash", "mcp__github__x" };
    runs[0][1].shell_commands = { "git" };
    runs[1][0].tools = { "Bash" };
    runs[1][0].shell_commands = { "git", "ls" };

    // Every record goes into one batch and one name table in run order, so entry k of
    // batch.entries is the k-th record met; the page loop below counts on that.
    NameTable names;
    RecordBatch batch;
    std::vector<UsageRecord> in_run_order;
    for (const auto& run : runs) {
        for (const UsageRecord& r : run) {
            append_usage_record(batch, r, names, AdjacentRepeat::Keep);
            in_run_order.push_back(r);
        }
    }
    UsageInput input;
    // The input only points at the name table, so the table must outlive the aggregate call.
    input.names = &names;
    std::size_t next = 0;
    // Each run becomes one page of refs into the batch, in the order the records were appended.
    // The refs are taken only after all appends are done.
    for (const auto& run : runs) {
        PageArray<UsageRef>& refs = input.runs.emplace_back();
        for (std::size_t i = 0; i < run.size(); ++i)
            refs.push_back(UsageRef { &batch.entries[next++], &batch });
    }

    auto merged = aggregate_usage(input, now);
    ASSERT_TRUE(merged);
    // Plain records are sorted stably: equal times keep the order given.
    EXPECT_EQ(merged, aggregate_usage(in_run_order, now));
    EXPECT_EQ(merged->cost_usd, 3.0) << "1e16, then 1 (lost to rounding), then -1e16: the earlier run first";
}

TEST(SortByTime, StableOverRunsInAnyOrder)
{
    // Runs in time order one after another, as the logs' records come, and lists in
    // no order at all: the result is std::stable_sort's, equal times in list order.
    std::mt19937 random(3);
    // Even rounds build runs of non-decreasing times that restart at about one entry in twenty;
    // odd rounds restart at every entry, which gives no order. Sizes run from 0 to 299, so an
    // empty list is covered too.
    for (int round = 0; round < 50; ++round) {
        std::vector<UsageEntry> entries(static_cast<std::size_t>(random() % 300));
        int64_t t = 0;
        for (UsageEntry& entry : entries) {
            bool new_run = round % 2 == 0 ? random() % 20 == 0 : true;
            t = new_run ? static_cast<int64_t>(random() % 50) : t + static_cast<int64_t>(random() % 3);
            entry.time_ns = t;
        }
        RecordBatch batch;
        std::vector<UsageRef> refs;
        // The refs point into `entries`, which is not resized after this, so they stay valid. An
        // empty batch fills the ref's second field.
        for (const UsageEntry& entry : entries)
            refs.push_back(UsageRef { &entry, &batch });
        std::vector<UsageRef> expected = refs;
        std::stable_sort(expected.begin(), expected.end(),
            [](const UsageRef& a, const UsageRef& b) { return a.entry->time_ns < b.entry->time_ns; });
        sort_by_time(refs);
        ASSERT_EQ(refs.size(), expected.size());
        for (std::size_t i = 0; i < refs.size(); ++i)
            ASSERT_EQ(refs[i].entry, expected[i].entry) << "round " << round << " #" << i;
    }
}

// Equal (name, detail) pairs are not merged: four copies each of (n, d0), (n, d1) and (n, d2) stay
// apart, or else n/d0 with a count of 4 would outrank a/z with 1. Order is count, then name, then
// detail, so slots 2–5 hold d0 and slots 6–9 hold d1, and the four d2 copies are cut.
TEST(TopLocationCounts, OrderAndCut)
{
    std::vector<UsageCount> counts;
    for (int i = 0; i < 12; ++i)
        counts.push_back(UsageCount { "n", "d" + std::to_string(i % 3), 1 });
    counts.push_back(UsageCount { "a", "z", 1 });
    counts.push_back(UsageCount { "z", "a", 5 });
    auto top = top_location_counts(counts);
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top[0], (UsageCount { "z", "a", 5 })) << "count first";
    EXPECT_EQ(top[1], (UsageCount { "a", "z", 1 })) << "then name";
    EXPECT_EQ(top[2].detail, "d0") << "then detail";
    EXPECT_EQ(top[9].detail, "d1") << "cut after the tenth";
}

} // namespace
} // namespace havrel
