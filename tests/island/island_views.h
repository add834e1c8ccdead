// The views the scene dumps and golden images show: each a view state, a session snapshot,
// a usage snapshot and the window of that view on a screen without a notch, at a fixed clock.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intake/hook_command.h"
#include "integration/logs/data_roots.h"
#include "integration/usage_scan/usage_scan.h"
#include "island/expanded_panel.h"
#include "island/panel_geometry.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel::testing {

// One case of the scene dumps and golden images; view_inputs turns it into the scene's inputs, and
// each pointer it hands on points back into the case, so a case must outlive the inputs built from
// it.
struct IslandViewCase {
    std::string name;
    IslandViewState state;
    IslandSessions sessions;
    std::optional<UsageSnapshot> usage;
    ViewWindow window;
    HoverState hover;
    std::optional<PlanningState> planning;
    std::optional<FrameClock> clock; // none: fixed_clock()
    LiveAnswers live_answers {}; // every card's buttons live unless a case says otherwise
    float screen_height = 982; // the screen's height in points
    std::optional<float> scale; // drawn at this scale only (a screen's own); none: at 1 and 2
    std::span<const std::string_view> notices {}; // the agent's notices about itself
};

// Google Test calls this overload to print a parameter value, so a failing case is reported by its
// name instead of as raw bytes.
inline void PrintTo(const IslandViewCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture transcripts' day: the copies are dated 14:30 and read half an hour later.
inline FrameClock fixture_clock()
{
    // The wall time is half an hour after the 14:30 write time that fixture_usage stamps on every
    // copied file, so each file the scan reads comes out thirty minutes old.
    return { 0.0f, *parse_rfc3339("2026-12-13T15:00:00Z"), MonoTime { std::chrono::hours(1) } };
}

// The snapshot of the captured Claude Code transcripts and Codex rollouts (their usage lines,
// in tests/data/usage_home), computed by the usage scan as the worker does.
inline UsageSnapshot fixture_usage()
{
    namespace fs = std::filesystem;
    // A function-local static, so the copy, stamping and scan run once per process and every later
    // call returns the same snapshot.
    static const UsageSnapshot snapshot = [] {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why it is given the string's own
        // writable buffer rather than a copy.
        std::string folder = (fs::temp_directory_path() / "havrel-usage-XXXXXX").string();
        // If the folder cannot be made, every usage case gets an empty snapshot instead of failing
        // here.
        if (!mkdtemp(folder.data()))
            return UsageSnapshot {};
        const fs::path home(folder);
        // The fixture tree is copied so that the write times can be changed without touching the
        // checked-in files.
        fs::copy(fs::path(HAVREL_SOURCE_DIR) / "tests" / "data" / "usage_home", home, fs::copy_options::recursive);
        const UtcTime written = *parse_rfc3339("2026-12-13T14:30:00Z");
        const auto ns = written.time_since_epoch().count();
        // Every regular file gets the same write time, so the scan's result does not depend on
        // when the tree was checked out or copied.
        for (const auto& file : fs::recursive_directory_iterator(home)) {
            if (file.is_regular_file())
                fs::last_write_time(file.path(),
                    fs::file_time_type::clock::from_sys(
                        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns))));
        }
        // The roots point at the copied tree, one folder for each provider's transcripts.
        TranscriptRoots roots;
        roots.claude = { home / "claude" / "projects" };
        roots.codex = { home / "codex" / "sessions" };
        UsageFileCache cache;
        // A fresh cache, so nothing from an earlier scan feeds into this one; "now" is
        // fixture_clock's 15:00.
        auto computed = compute_usage_snapshot(cache, roots, fixture_clock().now, { 1 });
        // The error_code overload keeps a failed cleanup from throwing out of the static
        // initializer.
        std::error_code ignored;
        fs::remove_all(home, ignored);
        // A failed scan also yields an empty snapshot.
        return computed ? *computed : UsageSnapshot {};
    }();
    return snapshot;
}

// Thirty days of a team's use with costs: three providers, projects, models and tools.
inline UsageSnapshot costly_usage()
{
    UsageSnapshot usage;
    const UtcTime now = fixed_clock().now;
    usage.claude_block = UsageMeter { 18'000, 1.1, 0.82, 0.74, now + std::chrono::minutes(78), false };
    usage.codex_limit = UsageMeter { 604'800, 1.24, 0.96, 0.77, now + std::chrono::hours(40), false };
    UsageSummary s;
    // k counts the days before today and runs from 29 down to 0, so the days are pushed oldest
    // first.
    for (int k = 29; k >= 0; --k) {
        // Skips k = 29, 23, 17, 11 and 5, leaving 25 days in the summary.
        if (k % 6 == 5)
            continue; // a quiet day now and then
        DayUsage day;
        // Flooring to days gives the start of the fixed clock's UTC day, and stepping back k days
        // gives the date of that row.
        const auto date = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(k);
        const std::chrono::year_month_day ymd { date };
        char text[16];
        // Formats YYYY-MM-DD, ten characters plus the terminator, well inside the 16-byte buffer.
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
        day.date = text;
        // Example: k = 1 gives (37 % 23) = 14, so 4.5 + 14 × 1.35 + 9 = 32.4; k = 7 gives 259 % 23
        // = 6, so 4.5 + 8.1 = 12.6. Only the last seven days get the extra 9.
        day.cost_usd = 4.5 + double((k * 37) % 23) * 1.35 + (k < 7 ? 9 : 0);
        // Records vary between 120 and 159 from day to day.
        day.records = 120 + std::uint64_t((k * 13) % 40);
        day.input_tokens = 40'000 + k * 1'100;
        day.output_tokens = 9'000 + k * 300;
        day.cache_read_tokens = 2'400'000 + k * 51'000;
        day.cache_creation_tokens = 180'000;
        // The totals are summed from the same days that are kept, so the summary agrees with its
        // day rows.
        s.cost_usd += day.cost_usd;
        s.records += day.records;
        s.input_tokens += day.input_tokens;
        s.output_tokens += day.output_tokens;
        s.cache_read_tokens += day.cache_read_tokens;
        s.cache_creation_tokens += day.cache_creation_tokens;
        s.days.push_back(std::move(day));
    }
    // Sessions and the cache hit rate are set outright, not derived from the days.
    s.sessions = 212;
    s.cache_hit_percent = 86.4;
    // Claude and Codex split the summed cost 83 to 17, and Gemini shows use with zero cost.
    s.providers = { { "Claude", s.cost_usd * 0.83, 3'010, 1'000'000, 220'000, 60'000'000, 4'100'000 },
        { "Codex", s.cost_usd * 0.17, 701, 230'000, 41'000, 9'000'000, 0 }, { "Gemini", 0, 12, 9'000, 1'000, 0, 0 } };
    // One project name is far longer than the others, and one project has no cost.
    s.projects = { { "havrel", 310.2, 1'800, 0, 0, 0, 0 }, { "atlas-api", 151.9, 1'002, 0, 0, 0, 0 },
        { "web-site-redesign-with-a-very-long-project-name", 42.75, 640, 0, 0, 0, 0 },
        { "docs", 0, 281, 50'000, 0, 0, 0 } };
    s.models = { { "claude-sonnet-4-5", 402.5, 2'410, 0, 0, 0, 0 }, { "gpt-5-codex", 81.2, 701, 0, 0, 0, 0 },
        { "claude-haiku-4-5", 21.15, 600, 0, 0, 0, 0 } };
    s.tools = { { "Bash", "", 1'240 }, { "Read", "", 1'020 }, { "Edit", "", 610 }, { "Grep", "", 300 },
        { "Write", "", 122 }, { "WebFetch", "", 9 } };
    // The second location names a project that does not appear in the projects list.
    s.tool_locations
        = { { "Bash", "havrel", 700 }, { "Read", "atlas-api-with-a-long-name", 512 }, { "Edit", "havrel", 402 } };
    usage.summary = std::move(s);
    return usage;
}

// A planning root with three projects: one with three phases, one without phases (its plan
// file is missing), and one whose plan has a single unnamed phase.
inline PlanningState sample_planning()
{
    PlanningState model;
    model.root = "/home/ann/plans";
    // The third project has an empty name and an empty plan path, and its final flag is false.
    model.projects = { { "havrel", "/home/ann/src/havrel", "/home/ann/plans/havrel.toml", 2, true },
        { "atlas-api", "/home/ann/src/atlas-api", "/home/ann/plans/atlas.toml", 0, true },
        { "", "/home/ann/src/gone", "", 0, false } };
    PlanningPage havrel { "havrel", "/home/ann/src/havrel", "/home/ann/plans/havrel.toml", {}, "Havrel island",
        std::nullopt, true };
    // The third phase has an empty name.
    havrel.phases = {
        { "near_term",
            { { "Usage tab: trend, forecast and pulse cards", {} }, { "Plan tab: project chips and phases", {} },
                { "An item text that runs well past the fifty-two characters a row keeps", {} } } },
        { "later", { { "Xvfb end-to-end of both tabs", {} } } },
        { "", { { "Unnamed phase item", {} } } },
    };
    PlanningPage atlas { "atlas-api", "/home/ann/src/atlas-api", "/home/ann/plans/atlas.toml", {}, std::nullopt,
        std::nullopt, false };
    PlanningPage gone { "", "/home/ann/src/gone", "", {}, std::nullopt, std::nullopt, false };
    // Pages follow the order of the projects, so page index 1 is atlas-api, the page without
    // phases that planning_no_phases opens.
    model.pages = { std::move(havrel), std::move(atlas), std::move(gone) };
    return model;
}

// Two meters and no summary; add attaches this to every case that asks for usage, and
// usage_no_data draws it on the Usage tab.
inline UsageSnapshot sample_usage()
{
    const UtcTime now = fixed_clock().now;
    UsageSnapshot usage;
    usage.claude_block = UsageMeter { 18'000, 0.62, 0.41, 0.66, now + std::chrono::minutes(102), false };
    usage.codex_limit = UsageMeter { 604'800, std::nullopt, 0.18, 0.3, now + std::chrono::hours(60), false };
    return usage;
}

// A busy minute: samples every 5 s of the last minute, the phase given with each.
inline TokenHistory busy_history(int seed, const SessionPhase& phase)
{
    TokenHistory history;
    const UtcTime now = fixed_clock().now;
    // Fourteen samples, 5 s apart, from 65 s before the fixed clock's now up to now itself.
    for (int i = 0; i < 14; ++i) {
        // Example for seed 0: i = 0 gives 0, and i = 1 gives (37 % 9) × 450 + 120 = 570. Values
        // stay between 0 and 3720, and the seed shifts the pattern so that sessions differ.
        const int tokens = ((i * 37 + seed * 11) % 9) * 450 + (i % 4 == 0 ? 0 : 120);
        record_token_sample(history, now - std::chrono::seconds(5 * (13 - i)), tokens, phase);
    }
    return history;
}

// Wraps session() and also sets the status text, which is empty unless one is given.
inline SessionState named(std::string id, SessionPhase phase, int age, std::string subtitle, std::string status = "")
{
    SessionState s = session(std::move(id), std::move(phase), age, std::move(subtitle));
    s.status_text = std::move(status);
    return s;
}

inline std::vector<SessionState> team_sessions(int count)
{
    static const char* projects[] = { "havrel · main", "atlas-api · fix-auth", "web/site · redesign", "havrel · island",
        "docs · release-notes", "infra · terraform", "atlas-api · migrations", "billing · invoices" };
    std::vector<SessionState> list;
    for (int i = 0; i < count; ++i) {
        // Waiting when i % 3 == 1; otherwise idle when i % 5 == 4; otherwise processing. So i = 4
        // is waiting, and the first idle session is i = 9 (w10), which means team_sessions(8) has
        // none.
        SessionPhase phase = i % 3 == 1 ? SessionPhase::waiting_for_input()
            : i % 5 == 4                ? SessionPhase::idle()
                                        : SessionPhase::processing();
        // Ids run w1, w2 and so on, ages run from 10, and the project labels repeat every eight
        // sessions.
        SessionState s = named("w" + std::to_string(i + 1), phase, 10 + i, projects[i % 8]);
        // Only idle sessions are marked unread.
        s.is_unread = phase.is(PhaseKind::Idle);
        list.push_back(std::move(s));
    }
    return list;
}

inline IslandSessions with_histories(std::vector<SessionState> list)
{
    TokenHistories histories;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A session waiting for input gets a history recorded as processing; every other session
        // gets its own phase. The list index serves as the seed.
        const SessionPhase phase
            = list[i].phase.is(PhaseKind::WaitingForInput) ? SessionPhase::processing() : list[i].phase;
        histories.emplace(list[i].id, busy_history(int(i), phase));
    }
    return snapshot(std::move(list), std::move(histories));
}

// The island height the open panel measures for its content (top and bottom insets included),
// limited to half the screen; the stub text source keeps it independent of fonts.
inline float open_island_height(const IslandViewState& state, const IslandSessions& sessions,
    const UsageSnapshot* usage = nullptr, const PlanningState* planning = nullptr, FrameClock clock = fixed_clock(),
    float limit = 491, std::span<const std::string_view> notices = {})
{
    // The stub text source keeps the measured height independent of the fonts installed on the
    // machine.
    StubTextSource text;
    Scene scene(text, 1);
    ContentInputs in(state, sessions);
    in.notices = notices;
    in.usage = usage;
    in.planning = planning;
    // The width is fixed at 500 and scrolling is off, so layout returns the panels' whole content
    // height.
    in.width = 500;
    in.clock = clock;
    in.scroll = false;
    ContentOutputs out;
    const NodeId root = build_panels(scene, in, out);
    // The height is left unbounded, so the root takes its natural height.
    scene.tree().compute_layout(root, { 500.0f, std::nullopt });
    // Adds 40 above and 16 below the content, then caps the result. The default limit of 491 is
    // half the 982-point screen. Example: content of 300 gives 356, and content of 500 gives 556,
    // capped to 491.
    return std::min(40 + scene.tree().layout(root).height + 16, limit);
}

// The open island's height as the agent measures it (with a request's card, the cover above it
// included), before any limit.
inline float measured_open_height(const IslandViewState& state, const IslandSessions& sessions)
{
    StubTextSource text;
    Scene scene(text, 1);
    ContentInputs in(state, sessions);
    in.width = 500;
    in.clock = fixed_clock();
    in.scroll = false;
    ContentOutputs out;
    const NodeId root = build_panels(scene, in, out);
    scene.tree().compute_layout(root, { 500.0f, std::nullopt });
    // natural_panel_height is told whether an approval card was laid out; the cases that need a
    // cap or a screen limit apply it themselves.
    return 40 + natural_panel_height(scene.tree().layout(root).height, out.anchors.approval_card.has_value()) + 16;
}

// Two sessions waiting in sibling folders (their labels as the hook builds them for folders
// under the home folder that are no repositories), the newer one on a long command whose end is
// the file it writes.
inline std::vector<SessionState> sibling_requests()
{
    // Alpha (age 4) and beta (age 9) each get their cwd set separately, because named() does not
    // set one.
    SessionState alpha = named("alpha", approval("Bash", true, "echo hello > /tmp/rc.s6Xk2Q/outside/escalated.txt"), 4,
        "~/src/github.com/acme/shop-alpha");
    alpha.cwd = "/home/ann/src/github.com/acme/shop-alpha";
    SessionState beta
        = named("beta", approval("Edit", true, "src/routes/login.ts"), 9, "~/src/github.com/acme/shop-beta");
    beta.cwd = "/home/ann/src/github.com/acme/shop-beta";
    return { alpha, beta };
}

// A 127-character command as the hook command sums it up: its start and its end around "…".
inline std::string long_command_summary()
{
    // The two literals join into one command.
    const std::string command = "mkdir -p /home/ann/src/acme/shop-alpha/build/reports/final-run && cp out/summary.json "
                                "build/reports/final-run/ && rm -rf ~/work";
    Json input = Json::object();
    input["command"] = command;
    // Falls back to the whole command when the tool summary gives nothing.
    return claude_tool_summary("Bash", input).value_or(command);
}

inline std::vector<IslandViewCase> island_view_cases()
{
    std::vector<IslandViewCase> cases;
    // Adds a case with no planning, the default clock, default live answers and the 982-point
    // screen, and with no scale set, so it is drawn at 1 and 2.
    const auto add = [&](std::string name, IslandViewState state, IslandSessions sessions, ViewWindow window,
                         bool usage = true, HoverState hover = {}) {
        cases.push_back({ std::move(name), std::move(state), std::move(sessions),
            usage ? std::optional(sample_usage()) : std::nullopt, window, hover, std::nullopt, std::nullopt, {}, 982,
            std::nullopt });
    };

    // No sessions and no usage.
    add("closed_0", view_state(IslandView::closed()), snapshot({}), closed_window(), false);
    add("closed_3", view_state(IslandView::closed()),
        with_histories({ named("a", SessionPhase::processing(), 1, "havrel · main"),
            named("b", SessionPhase::waiting_for_input(), 2, "atlas-api"),
            named("c", approval("Bash", true, "npm run build"), 3, "web/site") }),
        closed_window());
    // Twenty-five sessions with no token histories.
    add("closed_25", view_state(IslandView::closed()), snapshot(team_sessions(25)), closed_window());

    add("mini_notification", view_state(IslandView::mini_expanded()),
        with_histories({ named(
            "a", SessionPhase::waiting_for_input(), 1, "havrel · main", "Which test runner should the island use?") }),
        mini_window());
    add("mini_approval", view_state(IslandView::mini_expanded()),
        with_histories({ named("busy", SessionPhase::processing(), 0, "docs · release-notes"),
            named("ask", approval("Bash", true, "npm run build -- --watch=false"), 4, "web/site · redesign") }),
        mini_window());
    add("mini_two_approvals", view_state(IslandView::mini_expanded()),
        with_histories(
            { named("ask", approval("Bash", true, "npm run build -- --watch=false"), 4, "web/site · redesign"),
                named("other", approval("Edit", true, "src/routes/login.ts"), 9, "atlas-api · fix-auth") }),
        mini_window());
    add("mini_sibling_folders", view_state(IslandView::mini_expanded()), with_histories(sibling_requests()),
        mini_window());
    add("mini_sibling_folders_not_live", view_state(IslandView::mini_expanded()), with_histories(sibling_requests()),
        mini_window());
    // This case differs from the one before only in its live answers; cases.back() is the case
    // just added.
    cases.back().live_answers = LiveAnswers::only(std::nullopt);
    add("mini_long_command", view_state(IslandView::mini_expanded()),
        with_histories({ named("ask", approval("Bash", true, long_command_summary()), 4, "shop-alpha · main") }),
        mini_window());
    // Unlike the other requests, this approval passes false as its second argument.
    add("mini_unresolvable", view_state(IslandView::mini_expanded()),
        with_histories({ named("ask", approval("Edit", false, "src/island/cards.cpp"), 4, "havrel · island") }),
        mini_window());
    {
        std::vector<SessionState> three { named("a", SessionPhase::waiting_for_input(), 1, "havrel · main",
                                              "Ready for review"),
            named("b", SessionPhase::waiting_for_input(), 2, "atlas-api · fix-auth"),
            named("c", SessionPhase::idle(), 3, "infra · terraform", "Plan applied") };
        // named() leaves the idle session read, so it is marked unread here.
        three[2].is_unread = true;
        add("mini_three_notifications", view_state(IslandView::mini_expanded()), with_histories(std::move(three)),
            mini_window());
    }

    {
        IslandViewState state = view_state(IslandView::expanded());
        state.focused_session_id = "w1";
        IslandSessions sessions = with_histories(team_sessions(8));
        HoverState hover;
        hover.present = true;
        hover.fade_target = action_toggle_mute;
        hover.fade_alpha = 1;
        // The height is measured from the same state and sessions before they are moved into the
        // case.
        const float height = open_island_height(state, sessions);
        add("expanded_sessions", std::move(state), std::move(sessions), open_window(height), true, hover);
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        state.grouped = true;
        state.focused_session_id = "w1";
        // The focus target differs from the focused session.
        state.focus_target_id = "w4";
        IslandSessions sessions = with_histories(team_sessions(5));
        const float height = open_island_height(state, sessions);
        add("expanded_grouped", std::move(state), std::move(sessions), open_window(height));
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        // A fixed 330-point window with the content scrolled by 40, over nine sessions that
        // include a Write request.
        state.scroll_offset = 40;
        std::vector<SessionState> list = team_sessions(8);
        list.push_back(named("ask", approval("Write", true, "src/island/island_scene.cpp"), 30, "havrel · island"));
        add("expanded_scrolled", std::move(state), with_histories(std::move(list)), open_window(330));
    }
    {
        // The highlight button's tooltip, near the panel's right edge (kept inside the shell),
        // with the drag handle revealed by the pointer beside it and the resize grip shown.
        IslandViewState state = view_state(IslandView::expanded());
        state.resize_grip_mark = true;
        state.muted = true;
        IslandSessions sessions = with_histories(team_sessions(3));
        HoverState hover;
        hover.present = true;
        hover.hovered = action_handle_hover_area;
        hover.progress = 1;
        hover.fade_target = action_toggle_highlight;
        hover.fade_alpha = 1;
        const float height = open_island_height(state, sessions);
        add("expanded_edge_tooltip", std::move(state), std::move(sessions), open_window(height), true, hover);
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        IslandSessions sessions = with_histories(sibling_requests());
        const float height = open_island_height(state, sessions);
        add("expanded_sibling_folders", std::move(state), std::move(sessions), open_window(height));
    }
    {
        // The question before highlight mode switches the desktop's accessibility on, the pointer
        // on its first answer.
        IslandViewState state = view_state(IslandView::expanded());
        state.accessibility_consent = true;
        IslandSessions sessions = with_histories(team_sessions(2));
        HoverState hover;
        hover.present = true;
        hover.hovered = action_accessibility_keep_on;
        hover.progress = 1;
        const float height = open_island_height(state, sessions);
        add("expanded_accessibility_consent", std::move(state), std::move(sessions), open_window(height), true, hover);
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        IslandSessions sessions
            = with_histories({ named("ask", approval("Bash", true, long_command_summary()), 4, "shop-alpha · main") });
        // Uses the measured height, which includes the request's cover, capped at half the
        // 982-point screen.
        const float height = std::min(measured_open_height(state, sessions), 491.0f);
        add("expanded_long_command", std::move(state), std::move(sessions), open_window(height));
    }
    {
        // The same question on common small screens, two requests held below it: at most half
        // the screen would cut its answers off.
        struct SmallScreen {
            const char* name;
            float height; // points
            float scale;
        };
        // The 1920x1080 screen is 540 points tall at scale 2; the other two are drawn at scale 1.
        for (const SmallScreen& screen : { SmallScreen { "1280x720", 720, 1 }, SmallScreen { "1366x768", 768, 1 },
                 SmallScreen { "1920x1080", 540, 2 } }) {
            IslandViewState state = view_state(IslandView::expanded());
            state.accessibility_consent = true;
            IslandSessions sessions = with_histories(sibling_requests());
            const float height = shown_open_height(measured_open_height(state, sessions), screen.height, true);
            add(std::string("expanded_accessibility_consent_") + screen.name, std::move(state), std::move(sessions),
                open_window(height));
            // These cases set their own screen height and scale, so each is drawn only at that
            // scale.
            cases.back().screen_height = screen.height;
            cases.back().scale = screen.scale;
        }
    }
    {
        // The agent's notices about itself, each whole and from a line of its own: on the empty
        // small island and above the Sessions tab's cards.
        static constexpr std::string_view hook
            = "Hook events are off: /home/annabel-lee/.havrel/run belongs to another user";
        static constexpr std::string_view save = "Sessions are not saved: No space left on device";
        // Static storage keeps the spans stored in the cases valid after this function returns.
        static constexpr std::string_view two[] = { hook, save };
        static constexpr std::string_view three[] = { hook, save,
            "Saved sessions were unreadable (File too large): kept as sessions.json.unreadable-20250301T081530Z" };
        // The small island is shown without a measured height and with no usage.
        add("mini_notices", view_state(IslandView::mini_expanded()), snapshot({}), mini_window(), false);
        cases.back().notices = two;
        IslandViewState state = view_state(IslandView::expanded());
        IslandSessions sessions = with_histories(team_sessions(3));
        // The notices are passed in so that the measured height makes room for them.
        const float height = open_island_height(state, sessions, nullptr, nullptr, fixed_clock(), 491, three);
        add("expanded_notices", std::move(state), std::move(sessions), open_window(height));
        cases.back().notices = three;
    }
    // A flash message in a fixed 200-point window.
    add("flash", view_state(IslandView::flash("Desktop accessibility could not be switched on")),
        snapshot(team_sessions(2)), open_window(200));

    // The Usage and Plan tabs at their whole height (no scrolling), so every card shows.
    const auto add_tab
        = [&](std::string name, PanelTab tab, std::optional<UsageSnapshot> usage, std::optional<PlanningState> planning,
              FrameClock clock, std::uint8_t section = 0, std::size_t page = 0) {
              IslandViewState state = view_state(IslandView::expanded(), tab);
              state.usage_section = section;
              state.planning_page = page;
              IslandSessions sessions = snapshot({});
              // The limit of 2000 keeps the tall tabs from being capped. The pointers refer to
              // this lambda's own arguments, so the height is measured before they are moved into
              // the case.
              const float height = open_island_height(
                  state, sessions, usage ? &*usage : nullptr, planning ? &*planning : nullptr, clock, 2000);
              cases.push_back({ std::move(name), std::move(state), std::move(sessions), std::move(usage),
                  open_window(height), {}, std::move(planning), clock, {}, 982, std::nullopt });
          };
    add_tab("usage_no_data", PanelTab::Usage, sample_usage(), std::nullopt, fixed_clock());
    add_tab("usage_fixtures", PanelTab::Usage, fixture_usage(), std::nullopt, fixture_clock());
    // Section 1 of the Usage tab with the same fixture data.
    add_tab("usage_fixtures_tools", PanelTab::Usage, fixture_usage(), std::nullopt, fixture_clock(), 1);
    add_tab("usage_costs", PanelTab::Usage, costly_usage(), std::nullopt, fixed_clock());
    // An empty planning state, with no root.
    add_tab("planning_no_root", PanelTab::Plan, std::nullopt, PlanningState {}, fixed_clock());
    add_tab("planning_projects", PanelTab::Plan, std::nullopt, sample_planning(), fixed_clock());
    add_tab("planning_no_phases", PanelTab::Plan, std::nullopt, sample_planning(), fixed_clock(), 0, 1);
    {
        // Adds service-1 to service-9 after the three sample projects, for twelve in all, with the
        // final flag true for every other one. Page 6 is service-4.
        PlanningState many = sample_planning();
        for (int i = 0; i < 9; ++i) {
            const std::string name = "service-" + std::to_string(i + 1);
            many.projects.push_back({ name, "/srv/" + name, "", 0, i % 2 == 0 });
            many.pages.push_back({ name, "/srv/" + name, "", {}, std::nullopt, std::nullopt, false });
        }
        add_tab("planning_many", PanelTab::Plan, std::nullopt, std::move(many), fixed_clock(), 0, 6);
    }
    return cases;
}

inline IslandSceneInputs view_inputs(const IslandViewCase& c)
{
    // hanging_inputs builds the base inputs, and the case's own fields then override them.
    IslandSceneInputs in = hanging_inputs(c.state, c.sessions, c.window, c.usage ? &*c.usage : nullptr);
    in.hover = c.hover;
    in.live_answers = c.live_answers;
    in.screen.height = c.screen_height;
    in.notices = c.notices;
    in.planning = c.planning ? &*c.planning : nullptr;
    // The clock is replaced only when the case sets one.
    if (c.clock)
        in.clock = *c.clock;
    return in;
}

} // namespace havrel::testing
