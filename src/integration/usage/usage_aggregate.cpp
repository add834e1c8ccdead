// The 30-day usage summary: totals per day, provider, project and model, and tool, command and MCP counts.
#include "integration/usage/usage_aggregate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "common/unicode.h"

namespace havrel {

namespace {

// Days are counted as whole UTC days since the epoch, so an instant's day is floor_div(time_ns,
// nanos_per_day) and a day starts at day * nanos_per_day.
constexpr int64_t nanos_per_day = 86'400LL * 1'000'000'000LL;
// Sentinels that sit above any real index: unset marks a raw id, row or tool kind not yet
// resolved, and plain_tool marks a tool already checked and found to name no MCP server, so that
// check is never repeated.
constexpr uint32_t unset = UINT32_MAX;
constexpr uint32_t plain_tool = UINT32_MAX - 1;

// Rounds toward negative infinity instead of toward zero, so instants before the epoch land in the
// right day: floor_div(-1, nanos_per_day) gives q = 0 with remainder -1 and opposite signs, so -1
// (1969-12-31) rather than 0.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Running totals for one bucket. Every entry adds to records, but only an entry with has_cost adds
// to cost_usd.
struct Sums {
    double cost_usd = 0;
    uint64_t records = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_creation_tokens = 0;

    void add(const UsageEntry& entry)
    {
        if (entry.has_cost)
            cost_usd += entry.cost_usd;
        ++records;
        input_tokens = wrapping_add(input_tokens, entry.input_tokens);
        output_tokens = wrapping_add(output_tokens, entry.output_tokens);
        cache_read_tokens = wrapping_add(cache_read_tokens, entry.cache_read_tokens);
        cache_creation_tokens = wrapping_add(cache_creation_tokens, entry.cache_creation_tokens);
    }

    UsageTotals totals(std::string name) const
    {
        return UsageTotals { std::move(name), cost_usd, records, input_tokens, output_tokens, cache_read_tokens,
            cache_creation_tokens };
    }
};

// Groups raw name ids by a derived text: each raw id is resolved once per run.
class Grouping {
public:
    // Resolves a raw name id to a group the first time it is seen, then answers from the cache. On
    // a miss the cache grows to the table's full size at once. Example: projects "/a/x" and "-x"
    // both derive "x" and so share one group.
    template<typename F> uint32_t group_of(NameId raw, const NameTable& names, F&& derive)
    {
        if (raw >= m_by_raw.size())
            m_by_raw.resize(names.size(), unset);
        uint32_t& group = m_by_raw[raw];
        if (group == unset)
            group = group_of_text(derive(names.text(raw)));
        return group;
    }
    uint32_t group_of_text(std::string text)
    {
        auto [it, inserted] = m_by_text.try_emplace(text, static_cast<uint32_t>(m_texts.size()));
        if (inserted)
            m_texts.push_back(std::move(text));
        return it->second;
    }
    const std::string& text(uint32_t group) const { return m_texts[group]; }
    std::size_t size() const { return m_texts.size(); }

private:
    std::vector<uint32_t> m_by_raw;
    std::unordered_map<std::string, uint32_t> m_by_text;
    std::vector<std::string> m_texts;
};

// The locations' count order (of UsageCount or a list of texts in place).
template<typename Count> bool location_before(const Count& a, const Count& b)
{
    // Count descending, then name ascending, then detail ascending, so equal counts still fall
    // into one fixed order.
    if (a.count != b.count)
        return a.count > b.count;
    if (a.name != b.name)
        return a.name < b.name;
    return a.detail < b.detail;
}

// Counts per pair of an id (a tool, a command or an MCP server) and a project group:
// a row of counts by project for each id met, found by the id without hashing, the
// rows side by side in one list (a wider row for all once a project lies beyond).
class PairCounts {
public:
    // Widening comes before any row is added, so the resize below always uses the current width.
    // m_pairs grows only when a cell goes from 0 to 1. For example, tool 5 seen twice in project 2
    // makes one pair with count 2.
    void add(uint32_t id, uint32_t project)
    {
        if (id >= m_row_of.size())
            m_row_of.resize(id + 1, unset);
        if (project >= m_width)
            widen(project);
        uint32_t& row = m_row_of[id];
        if (row == unset) {
            row = static_cast<uint32_t>(m_ids.size());
            m_ids.push_back(id);
            m_counts.resize(m_ids.size() * m_width, 0);
        }
        if (m_counts[row * m_width + project]++ == 0)
            ++m_pairs;
    }
    std::size_t pairs() const { return m_pairs; }
    // f(id, project, count) for every pair counted.
    template<typename F> void for_each(F&& f) const
    {
        // Visits rows in the order their ids were first met and, within a row, projects in
        // ascending order; cells at zero are skipped.
        for (std::size_t row = 0; row < m_ids.size(); ++row) {
            for (uint32_t project = 0; project < m_width; ++project) {
                if (uint64_t count = m_counts[row * m_width + project]; count > 0)
                    f(m_ids[row], project, count);
            }
        }
    }

private:
    // Doubles the width until the project fits (16 with project 40 gives 32, then 64). Each row is
    // copied to its new stride, and the new cells past the old width start at zero.
    void widen(uint32_t project)
    {
        std::size_t width = m_width;
        while (width <= project)
            width *= 2;
        std::vector<uint64_t> counts(m_ids.size() * width, 0);
        for (std::size_t row = 0; row < m_ids.size(); ++row)
            std::copy_n(m_counts.begin() + static_cast<std::ptrdiff_t>(row * m_width), m_width,
                counts.begin() + static_cast<std::ptrdiff_t>(row * width));
        m_counts = std::move(counts);
        m_width = width;
    }

    std::vector<uint32_t> m_row_of; // by id
    std::vector<uint32_t> m_ids; // by row
    std::size_t m_width = 16; // counts per row
    std::vector<uint64_t> m_counts;
    std::size_t m_pairs = 0; // counts above zero
};

class Aggregator {
public:
    // The per-raw-id vectors are sized from the name table, so every tool and session id in an
    // entry must be below names.size().
    explicit Aggregator(const NameTable& names)
        : m_names(names)
        , m_tool_kind(names.size(), unset)
        , m_tool_counts(names.size(), 0)
        , m_session_seen(names.size(), false)
    {
    }

    // Entries must come in non-decreasing time. A new day bucket opens whenever the day changes,
    // so a day met again after a later one would get a second DayUsage with the same date.
    void add(const UsageEntry& entry)
    {
        m_total.add(entry);
        // Index 0 holds Claude and index 1 holds every other provider; finish() names index 1
        // Codex.
        m_providers[entry.provider == UsageProvider::Claude ? 0 : 1].add(entry);
        if (!m_session_seen[entry.session]) {
            m_session_seen[entry.session] = true;
            ++m_sessions;
        }
        // The cache-hit base: for Codex only input_tokens, for the others input plus cache-read
        // plus cache-creation. Example: a Claude entry with 100 input, 300 read and 100 creation
        // adds 500.
        int64_t base_part = entry.provider == UsageProvider::Codex
            ? entry.input_tokens
            : wrapping_add(entry.input_tokens, wrapping_add(entry.cache_read_tokens, entry.cache_creation_tokens));
        m_cache_base = wrapping_add(m_cache_base, base_part);

        uint32_t model = m_models.group_of(entry.model, m_names, usage_model_name);
        uint32_t project = project_group(entry.project);
        grow(m_model_sums, model);
        grow(m_project_sums, project);
        m_model_sums[model].add(entry);
        m_project_sums[project].add(entry);

        int64_t day = floor_div(entry.time_ns, nanos_per_day);
        if (m_days.empty() || day != m_current_day)
            open_day(day);
        m_days.back().add(entry);
        grow(m_day_model_sums, model);
        // records == 0 means the model is new today. That list lets close_day report and reset
        // only the models touched instead of scanning every model.
        if (m_day_model_sums[model].records == 0)
            m_day_models_touched.push_back(model);
        m_day_model_sums[model].add(entry);
    }

    // The tool and command names of a record, or of a later line of its request.
    void add_uses(const RecordBatch& batch, const UsageEntry& names_of, NameId project_raw)
    {
        // The project is passed apart from names_of, so for a merged repeat line the tools count
        // under the kept record's project.
        uint32_t project = project_group(project_raw);
        for (NameId tool : batch.tools_of(names_of)) {
            // A tool with an MCP server is counted only under its server, never in the tool list
            // or the tool locations.
            uint32_t server = mcp_group(tool);
            if (server != unset) {
                m_mcp_locations.add(server, project);
            } else {
                ++m_tool_counts[tool];
                m_tool_locations.add(tool, project);
            }
        }
        for (NameId command : batch.shells_of(names_of))
            m_shell_locations.add(command, project);
    }

    UsageSummary finish()
    {
        // Flushes the last open day; it does nothing when no day was opened.
        close_day();
        UsageSummary summary;
        summary.days = std::move(m_day_usage);
        // Providers with no records are left out; the stable sort keeps Claude first when totals
        // tie.
        for (int i = 0; i < 2; ++i) {
            if (m_providers[i].records > 0)
                summary.providers.push_back(m_providers[i].totals(
                    std::string(usage_provider_name(i == 0 ? UsageProvider::Claude : UsageProvider::Codex))));
        }
        sort_usage_totals(summary.providers);
        summary.projects = group_totals(m_project_sums, m_projects, usage_top_totals);
        summary.models = group_totals(m_model_sums, m_models, usage_top_totals);

        // Tools are gathered in raw id order, and the stable sort then settles them by count and
        // name.
        for (NameId tool = 0; tool < m_tool_counts.size(); ++tool) {
            if (m_tool_counts[tool] > 0)
                summary.tools.push_back(UsageCount { std::string(m_names.text(tool)), {}, m_tool_counts[tool] });
        }
        sort_tool_counts(summary.tools);
        if (summary.tools.size() > usage_top_counts)
            summary.tools.resize(usage_top_counts);
        auto raw_text = [&](uint32_t id) { return m_names.text(id); };
        auto server_text = [&](uint32_t id) { return std::string_view(m_servers.text(id)); };
        summary.tool_locations = location_counts(m_tool_locations, raw_text);
        summary.shell_locations = location_counts(m_shell_locations, raw_text);
        summary.mcp_locations = location_counts(m_mcp_locations, server_text);

        summary.cost_usd = m_total.cost_usd;
        summary.records = m_total.records;
        summary.sessions = m_sessions;
        summary.input_tokens = m_total.input_tokens;
        summary.output_tokens = m_total.output_tokens;
        summary.cache_read_tokens = m_total.cache_read_tokens;
        summary.cache_creation_tokens = m_total.cache_creation_tokens;
        // Guarded against a zero or wrapped-negative base. Example: 300 cache-read tokens over a
        // base of 500 gives 60.0.
        summary.cache_hit_percent = m_cache_base >= 1
            ? static_cast<double>(m_total.cache_read_tokens) / static_cast<double>(m_cache_base) * 100.0
            : 0.0;
        return summary;
    }

private:
    template<typename T> static void grow(std::vector<T>& v, uint32_t index)
    {
        if (index >= v.size())
            v.resize(index + 1);
    }

    uint32_t project_group(NameId raw) { return m_projects.group_of(raw, m_names, usage_project_name); }

    uint32_t mcp_group(NameId tool)
    {
        // The kind is resolved once per raw tool id: the server's group for "mcp__github__x",
        // otherwise plain_tool. Callers see unset for a plain tool.
        uint32_t& kind = m_tool_kind[tool];
        if (kind == unset) {
            auto server = mcp_server_name(m_names.text(tool));
            kind = server ? m_servers.group_of_text(std::string(*server)) : plain_tool;
        }
        return kind == plain_tool ? unset : kind;
    }

    void open_day(int64_t day)
    {
        close_day();
        m_current_day = day;
        m_days.emplace_back();
    }

    // The finished day's DayUsage, with its first 4 models in totals order.
    void close_day()
    {
        if (m_days.size() == m_day_usage.size())
            return;
        const Sums& sums = m_days.back();
        DayUsage day;
        // Turns the day index back into its midnight; day 0 gives "1970-01-01".
        day.date = utc_date_text(UtcTime { std::chrono::nanoseconds(m_current_day * nanos_per_day) });
        day.cost_usd = sums.cost_usd;
        day.records = sums.records;
        day.input_tokens = sums.input_tokens;
        day.output_tokens = sums.output_tokens;
        day.cache_read_tokens = sums.cache_read_tokens;
        day.cache_creation_tokens = sums.cache_creation_tokens;
        for (uint32_t model : m_day_models_touched) {
            day.models.push_back(m_day_model_sums[model].totals(m_models.text(model)));
            // Resets the model's sums so its next day starts at zero; this also makes records == 0
            // mean "untouched" again.
            m_day_model_sums[model] = Sums {};
        }
        m_day_models_touched.clear();
        sort_usage_totals(day.models);
        if (day.models.size() > usage_day_models)
            day.models.resize(usage_day_models);
        m_day_usage.push_back(std::move(day));
    }

    static std::vector<UsageTotals> group_totals(const std::vector<Sums>& sums, const Grouping& groups, std::size_t cut)
    {
        std::vector<UsageTotals> out;
        // Groups are scanned in index order, so ties in the stable sort keep first-seen order
        // before the list is cut to `cut`.
        for (uint32_t group = 0; group < sums.size(); ++group) {
            if (sums[group].records > 0)
                out.push_back(sums[group].totals(groups.text(group)));
        }
        sort_usage_totals(out);
        if (out.size() > cut)
            out.resize(cut);
        return out;
    }

    // The first counts in top_location_counts' order; only those take texts of their own.
    template<typename F> std::vector<UsageCount> location_counts(const PairCounts& pairs, F&& name_text)
    {
        // Holds views into the name tables, so strings are built only for the kept pairs, not for
        // every pair counted.
        struct Pair {
            std::string_view name;
            std::string_view detail;
            uint64_t count;
        };
        std::vector<Pair> pairs_in_order; // as the counts hold them
        pairs_in_order.reserve(pairs.pairs());
        pairs.for_each([&](uint32_t id, uint32_t project, uint64_t count) {
            pairs_in_order.push_back(Pair { name_text(id), m_projects.text(project), count });
        });
        // Pairs that sort alike are alike: which of them comes first makes no difference.
        std::size_t kept = std::min(pairs_in_order.size(), usage_top_counts);
        // Only the first `kept` places are ordered, which is enough because the rest are dropped.
        std::partial_sort(pairs_in_order.begin(), pairs_in_order.begin() + static_cast<std::ptrdiff_t>(kept),
            pairs_in_order.end(), location_before<Pair>);
        std::vector<UsageCount> counts;
        counts.reserve(kept);
        for (std::size_t i = 0; i < kept; ++i) {
            const Pair& pair = pairs_in_order[i];
            counts.push_back(UsageCount { std::string(pair.name), std::string(pair.detail), pair.count });
        }
        return counts;
    }

    const NameTable& m_names;
    Sums m_total;
    Sums m_providers[2];
    uint64_t m_sessions = 0;
    int64_t m_cache_base = 0;

    Grouping m_models;
    Grouping m_projects;
    Grouping m_servers;
    std::vector<Sums> m_model_sums;
    std::vector<Sums> m_project_sums;

    int64_t m_current_day = 0;
    std::vector<Sums> m_days;
    std::vector<DayUsage> m_day_usage;
    std::vector<Sums> m_day_model_sums;
    std::vector<uint32_t> m_day_models_touched;

    std::vector<uint32_t> m_tool_kind; // per raw tool id: MCP server group, or plain_tool
    std::vector<uint64_t> m_tool_counts;
    std::vector<bool> m_session_seen;
    PairCounts m_tool_locations;
    PairCounts m_shell_locations;
    PairCounts m_mcp_locations;
};

bool totals_before(const UsageTotals& a, const UsageTotals& b)
{
    if (a.cost_usd != b.cost_usd)
        return a.cost_usd > b.cost_usd;
    int64_t sum_a = a.token_sum();
    int64_t sum_b = b.token_sum();
    if (sum_a != sum_b)
        return sum_a > sum_b;
    return a.records > b.records;
}

} // namespace

UtcTime usage_window_start(UtcTime now)
{
    // Example: now falls in day 100 at 15:00, so today is 100 and first is 71, and the window runs
    // from midnight of day 71, thirty days including today.
    int64_t today = floor_div(now.time_since_epoch().count(), nanos_per_day);
    int64_t first = today - (usage_window_days - 1);
    // The earliest representable day, when the window would start before it.
    int64_t lowest = floor_div(INT64_MIN, nanos_per_day) + 1;
    return UtcTime { std::chrono::nanoseconds(std::max(first, lowest) * nanos_per_day) };
}

std::string utc_date_text(UtcTime t)
{
    int64_t day = floor_div(t.time_since_epoch().count(), nanos_per_day);
    std::chrono::year_month_day date { std::chrono::sys_days { std::chrono::days { day } } };
    char buffer[32];
    // The year is printed signed and zero-padded to four digits, so dates before year 1000 read
    // "0999-…".
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string usage_model_name(std::string_view model)
{
    std::string_view trimmed = trim_unicode_whitespace(model);
    return trimmed.empty() ? std::string("Unknown") : std::string(trimmed);
}

// Example: " -home-me-app " is trimmed to "-home-me-app", and dropping the leading '-' gives
// "home-me-app". "/srv/app/" ends with '/', so nothing is left and the result is "Unknown".
std::string usage_project_name(std::string_view project)
{
    std::string_view name = trim_unicode_whitespace(project);
    while (name.starts_with('-'))
        name.remove_prefix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return name.empty() ? std::string("Unknown") : std::string(name);
}

std::optional<std::string_view> mcp_server_name(std::string_view tool)
{
    constexpr std::string_view prefix = "mcp__";
    if (!tool.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = tool.substr(prefix.size());
    // With no second "__", find returns npos, so substr keeps the whole rest: "mcp__srv" gives
    // "srv".
    return rest.substr(0, rest.find("__"));
}

void sort_by_time(std::vector<UsageRef>& records)
{
    // A scratch made for this one call, thrown away afterwards.
    PageArray<UsageRef> scratch;
    sort_by_time(std::span(records), scratch);
}

namespace {

// A record's time and place in the list being sorted.
struct TimeIndex {
    int64_t time;
    std::size_t index;
};

// Merges the runs of `from` (in time order between bounds) pairwise into `to` and
// back until one is left; answers the list that holds it.
TimeIndex* merge_runs(TimeIndex* from, TimeIndex* to, std::vector<std::size_t> bounds)
{
    auto before = [](const TimeIndex& a, const TimeIndex& b) { return a.time < b.time; };
    while (bounds.size() > 2) {
        std::vector<std::size_t> next { 0 };
        for (std::size_t k = 0; k + 1 < bounds.size(); k += 2) {
            TimeIndex* first = from + bounds[k];
            TimeIndex* middle = from + bounds[k + 1];
            TimeIndex* last = k + 2 < bounds.size() ? from + bounds[k + 2] : middle;
            std::merge(first, middle, middle, last, to + bounds[k], before);
            next.push_back(k + 2 < bounds.size() ? bounds[k + 2] : bounds[k + 1]);
        }
        std::swap(from, to);
        bounds = std::move(next);
    }
    return from;
}

} // namespace

void sort_by_time(std::span<UsageRef> records, PageArray<UsageRef>& scratch)
{
    // The records come as runs already in time order (a log's lines are written in
    // order): the runs are merged pairwise, back and forth between two lists of each
    // record's time and place in the scratch room, which then holds a copy of the
    // records to take them from in order. Each time is read from its record once:
    // the records lie far apart, in the order of their logs.
    std::size_t n = records.size();
    // Returns before taking any room when the records are already in order; n of 0 or 1 returns
    // here too.
    std::size_t sorted_up_to = 1; // a list in order takes no room
    while (sorted_up_to < n && records[sorted_up_to].entry->time_ns >= records[sorted_up_to - 1].entry->time_ns)
        ++sorted_up_to;
    if (sorted_up_to >= n)
        return;
    PageArray<TimeIndex> room = std::move(scratch).reuse<TimeIndex>();
    // Two lists of n entries each: keyed[0..n) and keyed[n..2n). The merge goes back and forth
    // between them.
    auto* keyed = reinterpret_cast<TimeIndex*>(room.append_raw(2 * n));
    std::vector<std::size_t> bounds { 0 };
    for (std::size_t i = 0; i < n; ++i) {
        std::construct_at(keyed + i, TimeIndex { records[i].entry->time_ns, i });
        // A run boundary falls wherever the time goes down; bounds then runs from 0 through each
        // drop to n.
        if (i > 0 && keyed[i].time < keyed[i - 1].time)
            bounds.push_back(i);
    }
    bounds.push_back(n);
    TimeIndex* sorted = merge_runs(keyed, keyed + n, std::move(bounds));
    // The half that does not hold the sorted list is free, so the records' copy goes there.
    // Records are then gathered back from it by index, which is needed because `records` is
    // overwritten in place.
    auto* copy = reinterpret_cast<UsageRef*>(sorted == keyed ? keyed + n : keyed);
    std::uninitialized_copy(records.begin(), records.end(), copy);
    for (std::size_t i = 0; i < n; ++i)
        records[i] = copy[sorted[i].index];
    // The room is emptied and handed back as scratch for the next call.
    room.clear();
    scratch = std::move(room).reuse<UsageRef>();
}

void sort_usage_totals(std::vector<UsageTotals>& totals)
{
    // Stable, so totals that tie on every key keep the order they were gathered in.
    std::stable_sort(totals.begin(), totals.end(), totals_before);
}

void sort_tool_counts(std::vector<UsageCount>& counts)
{
    std::stable_sort(counts.begin(), counts.end(), [](const UsageCount& a, const UsageCount& b) {
        if (a.count != b.count)
            return a.count > b.count;
        return a.name < b.name;
    });
}

std::vector<UsageCount> top_location_counts(std::vector<UsageCount> counts)
{
    std::stable_sort(counts.begin(), counts.end(), location_before<UsageCount>);
    if (counts.size() > usage_top_counts)
        counts.resize(usage_top_counts);
    return counts;
}

std::optional<UsageSummary> aggregate_usage(const UsageInput& input, UtcTime now)
{
    // Records are counted from the window start onward, with no upper bound.
    int64_t start = usage_window_start(now).time_since_epoch().count();
    // Each run is in time order, so its records of the window are a suffix. A
    // cursor keeps its head's time: only the run taken from is read again.
    struct Cursor {
        const UsageRef* next;
        const UsageRef* end;
        int64_t time; // next's
    };
    std::vector<Cursor> cursors;
    for (const auto& run : input.runs) {
        // This relies on each run being in time order; the records before the window form a prefix
        // and are skipped without being read.
        auto first = std::partition_point(
            run.begin(), run.end(), [&](const UsageRef& ref) { return ref.entry->time_ns < start; });
        if (first != run.end())
            cursors.push_back(Cursor { first, run.end(), first->entry->time_ns });
    }
    if (cursors.empty())
        return std::nullopt;

    Aggregator aggregator(*input.names);
    while (!cursors.empty()) {
        // The oldest head among the runs; on equal times the earlier run's.
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < cursors.size(); ++i) {
            // Strict < keeps the earlier run on equal times. Erasing with order kept below
            // preserves that tie rule.
            if (cursors[i].time < cursors[oldest].time)
                oldest = i;
        }
        Cursor& cursor = cursors[oldest];
        const UsageRef& ref = *cursor.next++;
        aggregator.add(*ref.entry);
        aggregator.add_uses(*ref.batch, *ref.entry, ref.entry->project);
        if (cursor.next == cursor.end)
            cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(oldest)); // the others keep their order
        else
            cursor.time = cursor.next->entry->time_ns;
    }
    for (const UsageMerge& merge : input.merges) {
        // A repeat line adds only tools and commands, never usage totals. It counts when its kept
        // record falls in the window, under the kept record's project.
        if (merge.kept->time_ns >= start)
            aggregator.add_uses(*merge.repeat.batch, *merge.repeat.entry, merge.kept->project);
    }
    return aggregator.finish();
}

std::optional<UsageSummary> aggregate_usage(std::span<const UsageRecord> records, UtcTime now)
{
    // The batch is complete before any UsageRef points into batch.entries, and it is not changed
    // afterwards, so those pointers stay valid through the aggregation.
    NameTable names;
    RecordBatch batch;
    for (const UsageRecord& record : records)
        append_usage_record(batch, record, names, AdjacentRepeat::Keep);
    UsageInput input;
    input.names = &names;
    PageArray<UsageRef>& run = input.runs.emplace_back();
    for (const UsageEntry& entry : batch.entries)
        run.push_back(UsageRef { &entry, &batch });
    PageArray<UsageRef> scratch;
    // The plain records may come in any order, so the single run is sorted first, as
    // aggregate_usage expects runs in time order.
    sort_by_time(std::span(run.data(), run.size()), scratch);
    return aggregate_usage(input, now);
}

} // namespace havrel
