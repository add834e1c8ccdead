// The plain values the island's content builders read, and what they hand back to the scene
// root. The application fills these from its own state once per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "integration/planning/planning_loader.h"
#include "integration/usage/usage_snapshot.h"
#include "island/island_sessions.h"
#include "island/view_mode.h"
#include "ui/focus_highlight.h"
#include "ui/scene.h"

namespace havrel {

// The island state the builders read (the application's view fields).
struct IslandViewState {
    IslandView view;
    PanelTab tab = PanelTab::Sessions;
    std::uint8_t usage_section = 0; // 0 Overview, 1 Tools, 2 Shell, 3 MCP
    std::size_t planning_page = 0;
    bool muted = false;
    bool pinned = true; // the pin toggle: set, the island may float ("📍"); clear, pinned in place ("📌", lit)
    bool grouped = false;
    bool highlight_mode = false;
    bool accessibility_consent = false; // the panel asks before switching accessibility on
    bool plan_attention = false; // a session needed attention while the Plan tab showed
    std::optional<std::string> focused_session_id; // whose terminal has the focus
    std::optional<std::string> focus_target_id; // whose focus was requested, not yet confirmed
    std::optional<FocusMove> focus_move; // the running highlight move
    float scroll_offset = 0; // stored offset of the open panel's body
    float max_scroll = 0; // stored maximum of the last frame
    bool resize_grip_mark = false;
    bool reveal = false; // the panel's open progress runs towards 1
    float reveal_progress = 0; // 0..1
    std::optional<IdSet> live_terminal_ids; // absent: no session is live

    const IdSet* live() const { return live_terminal_ids ? &*live_terminal_ids : nullptr; }
};

// The pointer's hover: the action id under it, the hover level of that id, and the tooltip's
// fade target (the current hover fading in or the previous one fading out).
struct HoverState {
    std::optional<std::uint32_t> hovered;
    bool present = false; // the pointer is over the island
    float progress = 0; // 0..1, level of the hovered id
    std::optional<std::uint32_t> fade_target;
    float fade_alpha = 0; // 0..1

    // The pointer is over the island and the hovered id is `id`.
    bool is(std::uint32_t id) const { return present && hovered == id; }
};

// The times of one frame: the animation time for pulses and waves, wall time for token
// buckets and reset times, monotonic time for focus moves.
struct FrameClock {
    float t = 0; // seconds since the animation clock started
    UtcTime now {};
    MonoTime mono {};
    // The status dots' pulse time when it is kept apart from t (pulse_step_time): equal phases
    // then give bit-identical pulses.
    std::optional<float> pulse_time {};
    // The usage needles' wobble is rounded to steps of needle_tip_step device pixels at the tip:
    // a steady wobble then repeats the same needles.
    bool step_needles = false;
    // The placeholder progress bars' time when it is kept apart from t (progress_step_time).
    std::optional<float> progress_time {};

    // The time the status dots pulse with: pulse_time, else t.
    float pulse() const { return pulse_time.value_or(t); }
    // The time the placeholder progress bars sweep with: progress_time, else t.
    float progress() const { return progress_time.value_or(t); }
};

// The keys bound to the answers, as the desktop names them: slot 0 (Allow, Open) and slot 1
// (Deny). The application names its bindings; these are the defaults'.
struct AnswerKeys {
    std::string allow = "Shift+Super+J";
    std::string deny = "Shift+Super+K";
};

// Which requests' answer buttons take clicks: every one's (pictures and measurements), or only
// `request`'s, whose card has stayed on screen for the reading time (none: no request's yet).
// The others are drawn dimmed, at the same size.
struct LiveAnswers {
    bool all = true;
    std::optional<ActionTarget> request;

    static LiveAnswers only(std::optional<ActionTarget> live) { return { false, std::move(live) }; }
    bool live(const ActionTarget& r) const { return all || request == r; }
};

// The open panel's content insets (points): below the notch, at each side, at the bottom.
struct PanelInsets {
    float top = 40;
    float side = 32;
    float bottom = 16;
};

// Layout nodes the content builders hand to the scene root; each absent until built.
struct SceneAnchors {
    std::optional<NodeId> top_strip; // the Expanded panel's top row
    std::optional<NodeId> first_meter; // ring box of the first usage meter
    std::optional<NodeId> second_meter;
    std::optional<NodeId> dot_grid; // placeholder leaf of the session dot grid
    std::optional<NodeId> chevron; // the collapse pill
    std::optional<NodeId> scroll_body; // the tab body that scrolls
    std::optional<NodeId> approval_card; // the request card: under the Expanded panel, or the small island's
};

struct ContentInputs {
    ContentInputs(const IslandViewState& view_state, const IslandSessions& snapshot)
        : state(view_state)
        , sessions(snapshot)
    {
    }

    const IslandViewState& state;
    const IslandSessions& sessions;
    const UsageSnapshot* usage = nullptr; // none before the usage worker's first snapshot
    const PlanningState* planning = nullptr; // none: the empty model (no root)
    float width = 0; // the content area in points
    float height = 0;
    bool dark = true;
    float reveal = 0; // the panel's reveal progress, 0..1
    HoverState hover;
    FrameClock clock;
    PanelInsets insets;
    std::string_view home; // the user's home folder for "~" paths; empty: unknown
    AnswerKeys answer_keys; // shown on the approval card's buttons
    // The agent's notices about itself (no hook events, sessions not saved, an unreadable
    // session file), each shown whole, wrapped, in place of the empty small island's text and
    // above the Sessions tab's cards; empty while all is well.
    std::span<const std::string_view> notices;
    LiveAnswers live_answers;
    // Set when a frame is built: the panel takes the content height and its body scrolls.
    // Clear when the panel's natural height is measured.
    bool scroll = true;
};

struct ContentOutputs {
    SceneAnchors anchors;
    std::vector<NamedNode> selection; // (session id, card node) for the selection highlight
};

} // namespace havrel
