// The views the scene dumps and golden images show: each a view state, a session snapshot,
// a usage snapshot and the window of that view on a screen without a notch, at a fixed clock.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "island/expanded_panel.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel::testing {

struct IslandViewCase {
    std::string name;
    IslandViewState state;
    IslandSessions sessions;
    std::optional<UsageSnapshot> usage;
    ViewWindow window;
    HoverState hover;
};

inline void PrintTo(const IslandViewCase& c, std::ostream* out)
{
    *out << c.name;
}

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
    for (int i = 0; i < 14; ++i) {
        const int tokens = ((i * 37 + seed * 11) % 9) * 450 + (i % 4 == 0 ? 0 : 120);
        record_token_sample(history, now - std::chrono::seconds(5 * (13 - i)), tokens, phase);
    }
    return history;
}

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
        SessionPhase phase = i % 3 == 1 ? SessionPhase::waiting_for_input()
            : i % 5 == 4                ? SessionPhase::idle()
                                        : SessionPhase::processing();
        SessionState s = named("w" + std::to_string(i + 1), phase, 10 + i, projects[i % 8]);
        s.is_unread = phase.is(PhaseKind::Idle);
        list.push_back(std::move(s));
    }
    return list;
}

inline IslandSessions with_histories(std::vector<SessionState> list)
{
    TokenHistories histories;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SessionPhase phase
            = list[i].phase.is(PhaseKind::WaitingForInput) ? SessionPhase::processing() : list[i].phase;
        histories.emplace(list[i].id, busy_history(int(i), phase));
    }
    return snapshot(std::move(list), std::move(histories));
}

// The island height the open panel measures for its content (top and bottom insets included),
// limited to half the screen; the stub text source keeps it independent of fonts.
inline float open_island_height(const IslandViewState& state, const IslandSessions& sessions)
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
    return std::min(40 + scene.tree().layout(root).height + 16, 491.0f);
}

inline std::vector<IslandViewCase> island_view_cases()
{
    std::vector<IslandViewCase> cases;
    const auto add = [&](std::string name, IslandViewState state, IslandSessions sessions, ViewWindow window,
                         bool usage = true, HoverState hover = {}) {
        cases.push_back({ std::move(name), std::move(state), std::move(sessions),
            usage ? std::optional(sample_usage()) : std::nullopt, window, hover });
    };

    add("closed_0", view_state(IslandView::closed()), snapshot({}), closed_window(), false);
    add("closed_3", view_state(IslandView::closed()),
        with_histories({ named("a", SessionPhase::processing(), 1, "havrel · main"),
            named("b", SessionPhase::waiting_for_input(), 2, "atlas-api"),
            named("c", approval("Bash", true, "npm run build"), 3, "web/site") }),
        closed_window());
    add("closed_25", view_state(IslandView::closed()), snapshot(team_sessions(25)), closed_window());

    add("mini_notification", view_state(IslandView::mini_expanded()),
        with_histories({ named(
            "a", SessionPhase::waiting_for_input(), 1, "havrel · main", "Which test runner should the island use?") }),
        mini_window());
    add("mini_approval", view_state(IslandView::mini_expanded()),
        with_histories({ named("busy", SessionPhase::processing(), 0, "docs · release-notes"),
            named("ask", approval("Bash", true, "npm run build -- --watch=false"), 4, "web/site · redesign") }),
        mini_window());
    add("mini_unresolvable", view_state(IslandView::mini_expanded()),
        with_histories({ named("ask", approval("Edit", false, "src/island/cards.cpp"), 4, "havrel · island") }),
        mini_window());
    {
        std::vector<SessionState> three { named("a", SessionPhase::waiting_for_input(), 1, "havrel · main",
                                              "Ready for review"),
            named("b", SessionPhase::waiting_for_input(), 2, "atlas-api · fix-auth"),
            named("c", SessionPhase::idle(), 3, "infra · terraform", "Plan applied") };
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
        const float height = open_island_height(state, sessions);
        add("expanded_sessions", std::move(state), std::move(sessions), open_window(height), true, hover);
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        state.grouped = true;
        state.focused_session_id = "w1";
        state.focus_target_id = "w4";
        IslandSessions sessions = with_histories(team_sessions(5));
        const float height = open_island_height(state, sessions);
        add("expanded_grouped", std::move(state), std::move(sessions), open_window(height));
    }
    {
        IslandViewState state = view_state(IslandView::expanded());
        state.scroll_offset = 40;
        std::vector<SessionState> list = team_sessions(8);
        list.push_back(named("ask", approval("Write", true, "src/island/island_scene.cpp"), 30, "havrel · island"));
        add("expanded_scrolled", std::move(state), with_histories(std::move(list)), open_window(330));
    }
    add("flash", view_state(IslandView::flash("Grant Accessibility permission to highlight elements")),
        snapshot(team_sessions(2)), open_window(200));
    return cases;
}

inline IslandSceneInputs view_inputs(const IslandViewCase& c)
{
    IslandSceneInputs in = hanging_inputs(c.state, c.sessions, c.window, c.usage ? &*c.usage : nullptr);
    in.hover = c.hover;
    return in;
}

} // namespace havrel::testing
