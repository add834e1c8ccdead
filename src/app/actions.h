// What clicks on the island, the shortcut slots and the approval answers do to the agent's
// state, and the operations behind them that several callers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/store.h"
#include "ui/scene.h"

namespace havrel {

struct App;
struct IslandState;

// The click at the App's stored pointer position: the last hit region of the last drawn frame
// that contains the pointer decides; no region, or one with id 0, does nothing.
void handle_click(App& app);

// The effect of one action id (the hit region's id), as a click has it; `target` is what the
// region was drawn for (the approval buttons' request), null when it carries none.
void perform_action(App& app, std::uint32_t action, const ActionTarget* target = nullptr);

// Slot 0 allows the pending permission request or else selects the next session, slot 1
// denies it or else selects the previous one, any other slot opens the Plan tab or shows its
// next page.
void handle_hotkey(App& app, std::uint8_t slot);

enum class ApprovalAnswer : std::uint8_t { Allow, Deny };

// Where an answer comes from: the approval card's buttons, or a key (J, K, the first two slots).
enum class ApprovalSource : std::uint8_t { Card, Keyboard };

// Answers `request` (a session and the tool-use id it waits on, as a frame drew them) when the
// session still waits on exactly that request; false, changing nothing, when it is gone or was
// replaced. From the card, a request that cannot be answered from the island only changes the
// session's phase (Open also brings its terminal forward), except that Deny is written to a
// connection held under its id; in demo mode the card's buttons only move the phase on. A key
// never moves such a request on: Allow brings the session's terminal forward, where it can be
// answered, and Deny does nothing. Once answered the island gives the keyboard focus back.
bool answer_request(App& app, const ActionTarget& request, ApprovalAnswer answer, ApprovalSource source);

// The keys' answer (J, K, the first two slots): answers the request whose card the last frame
// showed, once it is live (reading_time.h); while it is not, nothing. With no card shown, the
// first waiting request when its card has stood on screen for the reading time before. When a
// request waits that the screen has not shown (the island hidden or its window lost, or no frame
// drew it), or the one shown has gone, nothing is answered and the island shows the card instead
// (a hidden island is shown again, a closed one opens small). False when no session waits for
// approval.
bool decide_pending_approval(App& app, ApprovalAnswer answer);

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

} // namespace havrel
