// What clicks on the island, the shortcut slots and the approval answers do to the agent's
// state, and the operations behind them that several callers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/store.h"

namespace havrel {

struct App;
struct IslandState;

// The click at the App's stored pointer position: the last hit region of the last drawn frame
// that contains the pointer decides; no region, or one with id 0, does nothing.
void handle_click(App& app);

// The effect of one action id (the hit region's id), as a click has it.
void perform_action(App& app, std::uint32_t action);

// Slot 0 allows the pending permission request or else selects the next session, slot 1
// denies it or else selects the previous one, any other slot opens the Plan tab or shows its
// next page.
void handle_hotkey(App& app, std::uint8_t slot);

enum class ApprovalAnswer : std::uint8_t { Allow, Deny };

// Where an answer comes from: the approval card's buttons, or a key (J, K, the first two slots).
enum class ApprovalSource : std::uint8_t { Card, Keyboard };

// Answers the first session waiting for approval (the one the approval card shows); false when
// none waits. A request that cannot be answered from the island only changes the session's
// phase (and, for Allow, brings its terminal forward), except that the card's Deny is written
// to a connection held under its id. In demo mode the card's buttons only move the phase on.
bool decide_pending_approval(App& app, ApprovalAnswer answer, ApprovalSource source = ApprovalSource::Keyboard);

enum class CycleDirection : std::uint8_t { Forward, Backward };
enum class OpenExpanded : std::uint8_t { No, Yes };

// Moves the selection one step through `focusable` (the store's focusable sessions) and
// returns a copy of the newly selected session; none when the list is empty. From a closed or
// small island, or another tab, the Sessions tab is chosen first (and the island opened when
// asked to).
std::optional<SessionState> cycle_selected_session(
    IslandState& island, const SessionList& focusable, CycleDirection direction, OpenExpanded open);

// Brings the session's terminal forward and moves the focus marker to it; in demo mode only
// marks the session read.
void focus_session_from_ui(App& app, const std::string& session_id);

// Highlight mode off, from every place that ends it: the temporary Space hot key released, the
// highlight timer, note input, note text and capture document cleared, the highlight window
// hidden.
void leave_highlight_mode(App& app);

// Releases the temporary Space hot key of highlight mode, when one is registered.
void release_space_hotkey(App& app);

} // namespace havrel
