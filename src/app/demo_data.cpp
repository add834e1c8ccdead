// The demo sets, built around the time given.
#include "app/demo_data.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace havrel {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::string demo_folder(std::string_view project)
{
    // `demo_workspace` is joined directly to the project name, so it must carry its own trailing
    // separator.
    return std::string(demo_workspace) + std::string(project);
}

// "<prefix>-000n-000n-000n-00000000000n": the digit n in every group.
std::string demo_id(std::string_view prefix, int n)
{
    // For example, n = 3 with prefix "DEMO-ITERM" gives "DEMO-ITERM-0003-0003-0003-000000000003".
    const std::string d = std::to_string(n);
    const std::string group = "000" + d;
    return std::string(prefix) + "-" + group + "-" + group + "-" + group + "-00000000000" + d;
}

std::string agent_session_id(DemoAgent agent, std::string_view id)
{
    // For example, a Claude session with id "X" gets the agent id "demo-claude-X".
    return (agent == DemoAgent::Claude ? "demo-claude-" : "demo-codex-") + std::string(id);
}

void set_agent(SessionState& s, DemoAgent agent, std::string agent_id)
{
    if (agent == DemoAgent::Claude)
        s.claude_session_id = std::move(agent_id);
    else
        s.codex_session_id = std::move(agent_id);
}

// One live demo session. `created_ago` and `updated_ago` are offsets back from the time given to
// `live_session`.
struct Live {
    std::string id;
    std::string project;
    std::string subtitle;
    std::string excerpt;
    SessionPhase phase;
    std::string last_tool;
    std::string status;
    DemoAgent agent;
    std::string agent_id;
    minutes created_ago;
    seconds updated_ago;
};

SessionState live_session(const Live& l, UtcTime now)
{
    SessionState s;
    s.id = l.id;
    s.cwd = demo_folder(l.project);
    s.phase = l.phase;
    s.last_tool = l.last_tool;
    s.created_at = now - l.created_ago;
    s.last_update = now - l.updated_ago;
    s.subtitle = l.subtitle;
    s.excerpt = l.excerpt;
    s.status_text = l.status;
    // Attention is dated at the last update, and every live demo session starts unread.
    s.attention_at = s.last_update;
    s.is_unread = true;
    set_agent(s, l.agent, l.agent_id);
    return s;
}

PermissionContext permission(std::string tool_use_id, std::string tool, std::string summary)
{
    return PermissionContext { std::move(tool_use_id), std::move(tool), std::move(summary), true };
}

// The local calendar date `days` before the one holding `now`, as "YYYY-MM-DD".
std::string local_date_before(UtcTime now, int days)
{
    // The local calendar date is taken from the whole seconds of `now`. The subtraction goes
    // through `sys_days`, so stepping back across a month or year boundary gives a valid date.
    const std::time_t t = std::time_t(unix_seconds_floor(now));
    std::tm local {};
    localtime_r(&t, &local);
    using namespace std::chrono;
    const year_month_day today { year(local.tm_year + 1900), month(unsigned(local.tm_mon + 1)),
        day(unsigned(local.tm_mday)) };
    const year_month_day date { sys_days(today) - std::chrono::days(days) };
    char text[16];
    // The buffer has room for "YYYY-MM-DD" and its terminator.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
    return text;
}

UsageTotals totals(std::string name, double cost, std::uint64_t records, std::int64_t tokens)
{
    UsageTotals t;
    t.name = std::move(name);
    t.cost_usd = cost;
    t.records = records;
    // Split like the days: 35 % input, 3 % output, 55 % cache reads, 7 % cache writes.
    t.input_tokens = std::int64_t(double(tokens) * 0.35);
    t.output_tokens = std::int64_t(double(tokens) * 0.03);
    t.cache_read_tokens = std::int64_t(double(tokens) * 0.55);
    t.cache_creation_tokens = std::int64_t(double(tokens) * 0.07);
    return t;
}

UsageCount count(std::string name, std::string detail, std::uint64_t n)
{
    return UsageCount { std::move(name), std::move(detail), n };
}

PlanItem demo_todo_item(std::string title)
{
    // Every demo plan item carries the single tag "Demo data".
    return PlanItem { std::move(title), { "Demo data" } };
}

} // namespace

SessionList demo_iterm_sessions(UtcTime now)
{
    // Four live sessions, each in a different phase, take ids 1 to 4. The idle sessions continue
    // the numbering from 5, so every id in the list is different.
    SessionList list;
    list.push_back(live_session(
        { demo_id("DEMO-ITERM", 1), "notch-agent", "notch-agent · main",
            "Patch the settings panel so demo controls stay behind the build flag.",
            SessionPhase::waiting_for_approval(permission("toolu_demo_patch_settings", "Edit",
                "Edit src/settings/panel.ts: hide demo controls behind a build flag")),
            "Edit", "Needs approval", DemoAgent::Claude, "demo-claude-settings-7f3a", minutes(46), seconds(12) },
        now));
    list.push_back(live_session(
        { demo_id("DEMO-ITERM", 2), "usage-analytics", "usage-analytics · main",
            "Running the gauge tests after the meter rewrite.", SessionPhase::processing(), "npm test -- gauges",
            "Streaming · 2,140 tok", DemoAgent::Codex, "demo-codex-gauges-21c8", minutes(31), seconds(4) },
        now));
    list.push_back(live_session(
        { demo_id("DEMO-ITERM", 3), "browser-capture", "browser-capture · main",
            "Which tab payload should the picker show first?", SessionPhase::waiting_for_input(), "Read",
            "Waiting for direction", DemoAgent::Claude, "demo-claude-picker-5d10", minutes(24), seconds(40) },
        now));
    list.push_back(
        live_session({ demo_id("DEMO-ITERM", 4), "terminal-kit", "terminal-kit · feature/pane-bells",
                         "Summarising the conversation to free context.", SessionPhase::compacting(), "compact",
                         "Compacting · 71%", DemoAgent::Codex, "demo-codex-bells-9e42", minutes(18), seconds(2) },
            now));
    struct Idle {
        const char* project;
        const char* subtitle;
        const char* last_tool;
        int minutes_ago;
        DemoAgent agent;
    };
    const Idle idle[] = {
        { "notch-agent", "notch-agent · main", "Edit", 3, DemoAgent::Claude },
        { "docs-site", "docs-site · main", "Grep", 7, DemoAgent::Claude },
        { "usage-analytics", "usage-analytics · feature/daily-trend", "go test ./...", 12, DemoAgent::Codex },
        { "browser-capture", "browser-capture · main", "Read", 22, DemoAgent::Claude },
    };
    int n = 5;
    for (const Idle& i : idle) {
        const std::string id = demo_id("DEMO-ITERM", n++);
        list.push_back(demo_background_session(id, i.project, i.subtitle, i.last_tool, i.minutes_ago, i.agent, now));
    }
    return list;
}

SessionState demo_background_session(std::string id, std::string_view project, std::string_view subtitle,
    std::string last_tool, int minutes_ago, DemoAgent agent, UtcTime now)
{
    // Background sessions are idle, already read, and created 30 minutes before their last update.
    SessionState s;
    s.cwd = demo_folder(project);
    s.phase = SessionPhase::idle();
    s.last_tool = std::move(last_tool);
    s.last_update = now - minutes(minutes_ago);
    s.created_at = s.last_update - minutes(30);
    s.subtitle = std::string(subtitle);
    s.excerpt = "Turn complete: changes are ready for review.";
    s.status_text = "Turn complete";
    s.is_unread = false;
    // This must come before `id` is moved into `s.id`, because the agent id is built from it.
    set_agent(s, agent, agent_session_id(agent, id));
    s.id = std::move(id);
    return s;
}

SessionList demo_background_sessions(UtcTime now)
{
    struct Background {
        const char* project;
        const char* subtitle;
        const char* last_tool;
        int minutes_ago;
        DemoAgent agent;
    };
    const Background sets[] = {
        { "notch-agent", "notch-agent · main", "Edit", 2, DemoAgent::Claude },
        { "docs-site", "docs-site · main", "Grep", 5, DemoAgent::Claude },
        { "usage-analytics", "usage-analytics · main", "pytest -q", 8, DemoAgent::Codex },
        { "browser-capture", "browser-capture · feature/tab-picker", "Read", 12, DemoAgent::Claude },
        { "terminal-kit", "terminal-kit · main", "tsc --noEmit", 17, DemoAgent::Claude },
        { "notch-agent", "notch-agent · feature/island-polish", "Read", 22, DemoAgent::Claude },
        { "docs-site", "docs-site · feature/usage-guide", "Bash", 29, DemoAgent::Codex },
    };
    // The ids run "DEMO-BG" 1 to 7, in the order of the table.
    SessionList list;
    int n = 1;
    for (const Background& b : sets)
        list.push_back(demo_background_session(
            demo_id("DEMO-BG", n++), b.project, b.subtitle, b.last_tool, b.minutes_ago, b.agent, now));
    return list;
}

SessionState demo_streaming_session(UtcTime now)
{
    return live_session({ "DEMO-SCENE-STREAM-0001-0001-000000000001", "notch-agent", "notch-agent · main",
                            "Reworking the waveform so busy sessions pulse with their token rate.",
                            SessionPhase::processing(), "Edit src/island/waveform.cpp", "Streaming · 2,481 tok",
                            DemoAgent::Claude, "demo-claude-stream", minutes(12), seconds(1) },
        now);
}

SessionState demo_approval_session(UtcTime now)
{
    return live_session(
        { "DEMO-SCENE-APPROVE-0001-0001-000000000001", "notch-agent", "notch-agent · feature/island-polish",
            "Ready to publish the island polish branch.",
            SessionPhase::waiting_for_approval(
                permission("toolu_demo_scene_push", "Bash", "git push origin feature/island-polish")),
            "Bash", "Needs approval", DemoAgent::Claude, "demo-claude-approve", minutes(14), seconds(3) },
        now);
}

SessionState demo_compaction_session(UtcTime now)
{
    return live_session(
        { "DEMO-SCENE-COMPACT-0001-0001-000000000001", "usage-analytics", "usage-analytics · feature/daily-trend",
            "Summarising the conversation to free context.", SessionPhase::compacting(), "compact", "Compacting · 67%",
            DemoAgent::Codex, "demo-codex-compact", minutes(46), seconds(2) },
        now);
}

// The result depends only on the bytes, so a session's id always gives the same hash across runs.
std::uint32_t demo_hash(std::string_view bytes)
{
    // The low 32 bits of FNV-1a 64 only depend on the low 32 bits of the basis and prime.
    std::uint32_t h = 0x84222325u;
    for (unsigned char c : bytes)
        h = (h ^ c) * 435u;
    return h;
}

// `r` is the absolute bucket index and `d` is the bucket's age (0 is the newest). The value
// depends only on the session id, its phase, `r` and `d`, so sampling again within the same bucket
// gives the same value.
std::int64_t demo_token_value(const SessionState& session, std::int64_t r, std::int64_t d)
{
    const std::uint32_t h = demo_hash(session.id);
    const std::uint32_t hr = (h ^ std::uint32_t(r)) * 435u;
    const std::uint32_t f = hr >> 17;
    const std::uint32_t e = f % 1024;
    switch (session.phase.kind()) {
    case PhaseKind::WaitingForApproval:
        // Approval sessions show a fixed burst 2 to 4 buckets ago and a smaller one at 8 and 9.
        switch (d) {
        case 2:
            return 11500;
        case 3:
            return 8800;
        case 4:
            return 4200;
        case 8:
        case 9:
            return 2100;
        default:
            return 0;
        }
    case PhaseKind::Compacting:
        if (d >= 11)
            return 0;
        // `0.5 + 0.5·sin` stays within [0, 1], so compacting values run from 3500 to 6500 and
        // follow `r` for the last 11 buckets.
        return std::int64_t(3500.0f + 3000.0f * (0.5f + 0.5f * std::sin(0.7f * float(r))));
    case PhaseKind::Ended:
        // Ended sessions show 900 tokens only in buckets 18 to 22 ago.
        return d >= 18 && d <= 22 ? 900 : 0;
    case PhaseKind::Processing:
        if (d < 7)
            return std::int64_t(std::max(4000.0 + 8000.0 * (1.0 - double(d) / 7.0) + 0.5 * double(f % 4096), 800.0));
        // Older processing buckets show a value only in every third absolute bucket, and only up
        // to 14 buckets back.
        if (r % 3 == 0 && d < 15)
            return 2400 + std::int64_t((hr >> 18) % 2048);
        return 0;
    case PhaseKind::WaitingForInput:
        // Input-waiting sessions show 2800 to 4165 tokens, 4 to 7 buckets ago.
        return d >= 4 && d <= 7 ? 2800 + std::int64_t((f % 4096) / 3) : 0;
    case PhaseKind::Idle:
        break;
    }
    // Idle sessions pick one of five patterns from the id hash alone, without `r`, so a session
    // keeps its pattern as time moves on.
    switch (((h * 435u) >> 17) % 4096 % 5) {
    case 0:
        if (d >= 3 && d <= 18)
            return std::int64_t(1400.0 + 2400.0 * (1.0 - double(d - 3) / 16.0) + double(e));
        return 0;
    case 1:
        if (d == 2)
            return 8400 + std::int64_t(f % 2048);
        if (d == 3)
            return 5200 + std::int64_t(e);
        if (d == 4)
            return 3100;
        if (d >= 6 && d <= 20 && r % 2 == 0)
            return 1200 + std::int64_t(e);
        return 0;
    case 2:
        if (d >= 2 && (hr & 0x60000u) == 0)
            return 900 + std::int64_t(f & 0x1fcu);
        return 0;
    case 3:
        if (d < 4 || d > 22 || (r % 2 != 0 && f % 8 > 2))
            return 0;
        return std::int64_t(1100.0 + 1900.0 * (1.0 - std::min(double(d - 4) / 19.0, 1.0)) + double(f % 512));
    default:
        if (d >= 3 && d <= 24 && (hr & 0xe0000u) < 0xa0000u)
            return 1500 + std::int64_t(f & 0x5ffu);
        return 0;
    }
}

std::unordered_map<std::string, TokenHistory> demo_token_histories(const SessionList& sessions, UtcTime now)
{
    std::unordered_map<std::string, TokenHistory> histories;
    // `b_now` is the index of the bucket that holds `now`. The loop covers the last
    // `token_history_capacity` buckets, oldest first.
    const std::int64_t b_now = unix_seconds_floor(now) / token_bucket_seconds;
    for (const SessionState& s : sessions) {
        TokenHistory history;
        for (std::int64_t r = b_now - std::int64_t(token_history_capacity) + 1; r <= b_now; ++r) {
            const std::int64_t v = demo_token_value(s, r, b_now - r);
            if (v > 0)
                record_token_sample(history, utc_from_unix(r * token_bucket_seconds + 1), v, s.phase);
        }
        // A session with no positive value gets no entry in the map at all.
        if (history.empty())
            continue;
        // The history is advanced to `now` before it is stored.
        advance_token_history(history, now);
        histories[s.id] = std::move(history);
    }
    return histories;
}

BrowserTab demo_browser_tab(std::int64_t id, std::int64_t window_id, std::string url, std::string title, bool active)
{
    BrowserTab tab;
    tab.id = id;
    tab.window_id = window_id;
    tab.url = std::move(url);
    tab.title = std::move(title);
    tab.active = active;
    return tab;
}

std::map<std::string, std::vector<BrowserTab>> demo_browser_tabs()
{
    std::map<std::string, std::vector<BrowserTab>> tabs;
    // Keyed by browser name; `std::map` keeps the browsers in name order.
    tabs["chrome"] = {
        demo_browser_tab(
            101, 10, "https://docs.example.com/guides/accessibility-tree", "Accessibility tree guide · Docs", true),
        demo_browser_tab(
            102, 10, "https://review.example.com/changes/4821", "Review 4821: island capture polish", false),
    };
    tabs["safari"] = {
        demo_browser_tab(201, 20, "https://docs.example.com/reference/tabs-api", "Tabs API reference · Docs", true),
    };
    return tabs;
}

UsageSnapshot demo_usage_snapshot(UtcTime now)
{
    UsageSummary summary;
    const int day_count = int(std::size(demo_usage_day_scales));
    for (int i = 0; i < day_count; ++i) {
        // `b` is the day's token count. For example, a scale of 10 gives 10,000,000 tokens, $7.00
        // at 7e-7 per token, and 120 records.
        const double b = double(demo_usage_day_scales[i]) * 1'000'000.0;
        DayUsage day;
        // Dates run from the oldest day first to today for the last element of the scales.
        day.date = local_date_before(now, day_count - 1 - i);
        day.cost_usd = b * 7e-7;
        day.records = std::uint64_t(demo_usage_day_scales[i]) * 12;
        day.input_tokens = std::int64_t(b * 0.35);
        day.output_tokens = std::int64_t(b * 0.03);
        day.cache_read_tokens = std::int64_t(b * 0.55);
        day.cache_creation_tokens = std::int64_t(b * 0.07);
        UsageTotals model
            = totals("claude-opus-4-7", day.cost_usd * 0.85, day.records * 85 / 100, std::int64_t(b * 0.85));
        day.models.push_back(std::move(model));
        summary.cost_usd += day.cost_usd;
        summary.records += day.records;
        summary.input_tokens += day.input_tokens;
        summary.output_tokens += day.output_tokens;
        summary.cache_read_tokens += day.cache_read_tokens;
        summary.cache_creation_tokens += day.cache_creation_tokens;
        summary.days.push_back(std::move(day));
    }
    summary.sessions = 148;
    // With the fixed 35/55/7 split this comes to about 55 / 97, roughly 56.7 %, apart from
    // truncation.
    summary.cache_hit_percent = 100.0 * double(summary.cache_read_tokens)
        / double(summary.cache_read_tokens + summary.input_tokens + summary.cache_creation_tokens);
    summary.providers = { totals("Claude", 1640.18, 26840, 2'280'000'000), totals("Codex", 201.82, 4960, 370'000'000) };
    summary.projects = {
        totals("notch-agent", 712.4, 11820, 1'020'000'000),
        totals("browser-capture", 384.2, 6410, 548'000'000),
        totals("usage-analytics", 268.9, 4490, 384'000'000),
        totals("terminal-kit", 184.3, 3080, 263'000'000),
        totals("docs-site", 91.4, 1530, 131'000'000),
    };
    summary.models = {
        totals("claude-opus-4-7", 1392.4, 19870, 1'890'000'000),
        totals("gpt-5.2-codex", 201.82, 4960, 370'000'000),
        totals("claude-sonnet-4-6", 184.3, 5120, 310'000'000),
        totals("claude-haiku-4-5", 63.48, 1850, 80'000'000),
    };
    summary.tools = {
        count("Edit", "", 4218),
        count("Read", "", 3907),
        count("Bash", "", 3312),
        count("Grep", "", 2689),
        count("Write", "", 1421),
        count("Glob", "", 1186),
        count("TodoWrite", "", 904),
        count("WebFetch", "", 347),
    };
    summary.tool_locations = {
        count("src/island/scene.cpp", "notch-agent", 612),
        count("src/capture/tabs.ts", "browser-capture", 488),
        count("src/meters/gauge.ts", "usage-analytics", 371),
        count("src/panes/bell.rs", "terminal-kit", 254),
        count("docs/usage.md", "docs-site", 133),
    };
    summary.shell_locations = {
        count("npm test", "usage-analytics", 842),
        count("git status", "notch-agent", 615),
        count("pytest -q", "browser-capture", 407),
        count("make check", "terminal-kit", 198),
    };
    summary.mcp_locations = { count("filesystem", "notch-agent", 286) };

    UsageSnapshot snapshot;
    UsageMeter block;
    // 18,000 seconds makes a five-hour window.
    block.window_seconds = 18'000;
    block.projection = 0.82;
    block.used = 0.64;
    block.progress = 0.55;
    block.resets_at = now + minutes(135);
    snapshot.claude_block = block;
    UsageMeter limit;
    limit.window_seconds = 18'000;
    limit.used = 0.41;
    limit.progress = 0.6;
    // The projection is derived: 0.41 / 0.6 ≈ 0.683.
    limit.projection = limit.used / limit.progress;
    limit.resets_at = now + minutes(120);
    snapshot.codex_limit = limit;
    snapshot.summary = std::move(summary);
    return snapshot;
}

PlanningState demo_planning_state()
{
    struct Project {
        const char* name;
        const char* folder;
        std::uint64_t sessions;
        const char* title;
        const char* direction;
        std::vector<const char*> near_term;
        std::vector<const char*> next;
    };
    const Project projects[] = {
        { "Notch Agent", "notch-agent", 3, "Demo-ready settings and agent state",
            "Keep the notch full of realistic, non-user data.",
            { "Gate demo controls behind a build flag", "Swap live sessions for in-memory samples" },
            { "Record screenshots for the product tour" } },
        { "Browser Capture", "browser-capture", 2, "Browser picker and AX capture polish",
            "Show realistic tabs and project matching.",
            { "Mock Chrome and Safari tab payloads", "Verify picker copy" }, {} },
        { "Usage Analytics", "usage-analytics", 2, "Usage dashboards",
            "Keep the overview dense enough for a live demo.",
            { "Balance Claude and Codex gauges", "Populate stats tables" }, {} },
    };
    PlanningState state;
    state.root = std::string(demo_planning_root);
    for (const Project& p : projects) {
        const std::string folder = demo_folder(p.folder);
        const std::string todo = folder + "/TODO.toml";
        state.projects.push_back(ProjectSummary { p.name, folder, todo, p.sessions, true });
        PlanningPage page;
        page.name = p.name;
        page.path = folder;
        page.todo_path = todo;
        page.title = p.title;
        page.current_direction = p.direction;
        page.loaded = true;
        // A near-term phase is always added, even when it is empty. The "next" phase below is
        // added only when it has items.
        PlanPhase near_term { "near_term", {} };
        for (const char* item : p.near_term)
            near_term.items.push_back(demo_todo_item(item));
        page.phases.push_back(std::move(near_term));
        if (!p.next.empty()) {
            PlanPhase next { "next", {} };
            for (const char* item : p.next)
                next.items.push_back(demo_todo_item(item));
            page.phases.push_back(std::move(next));
        }
        state.pages.push_back(std::move(page));
    }
    return state;
}

} // namespace havrel
