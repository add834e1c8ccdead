// What clicks on the island, the shortcut slots and the approval answers do to the agent's
// state, and the operations behind them that several callers share.
#pragma once

#include <chrono>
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

// How long a request's card must stand on screen, unchanged and with the island at rest, before
// its buttons and keys answer it. A click or key already under way when a card appears or
// changes lands within about half a second (a choice reaction, then the press); 750 ms also
// covers a card that changes under a resting pointer, with no motion to draw the eye, and is
// less than the question and its command take to read.
inline constexpr std::chrono::milliseconds answer_reading_time { 750 };

// Whether the last frame drew `request`'s answer buttons and they have stood unchanged for the
// reading time at `now` (in demo mode, at once).
bool answer_is_live(const App& app, const ActionTarget& request, MonoTime now);

// The request whose buttons a frame drawn at `now` shows live: the last frame's, once it has
// stood for the reading time, while the island is at rest. None otherwise.
std::optional<ActionTarget> live_request(const App& app, MonoTime now);

// The instant the buttons drawn dimmed become live, for the frame that shows it; none when no
// frame waits for that.
std::optional<MonoTime> answers_turn_live_at(const App& app);

// The keys' answer (J, K, the first two slots): answers the request whose card the last frame
// drew, once it is live; while it is not, nothing. With no card drawn, the first waiting request
// when its card has stood on screen for the reading time before. When a request waits that no
// frame has shown, or the one drawn has gone, nothing is answered and the island shows the card
// instead (a closed island opens small). False when no session waits for approval.
bool decide_pending_approval(App& app, ApprovalAnswer answer);

// After each frame: notes the request whose answer buttons the frame drew (app.hit_regions),
// its time starting again whenever the request, its card's texts or the buttons' place on the
// screen changed, or the island moved. `drew_live`: the request the frame drew live. Records the
// requests that have stood for the reading time, and forgets those no session waits on.
void note_drawn_requests(App& app, MonoTime now, const std::optional<ActionTarget>& drew_live);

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

// Switches the desktop's accessibility off again when the user switched it on only while
// highlighting (highlight mode ended, or the agent ends).
void restore_desktop_accessibility(App& app);

// Releases the temporary Space hot key of highlight mode, when one is registered.
void release_space_hotkey(App& app);

} // namespace havrel
