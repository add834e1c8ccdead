// The island's view-mode rules: opening for attention, closing when it clears, expanding on
// hover, the demo setters, and the tests that keep the tick's redraw pace.
#pragma once

#include "common/clock.h"
#include "island/island_state.h"
#include "session/store.h"

namespace havrel {

inline constexpr std::chrono::seconds mini_island_lifetime { 10 };
inline constexpr std::chrono::seconds demo_mini_island_lifetime { 60 };

// Whether a session of the list is unread or waiting (for input or for approval).
bool any_session_unread_or_waiting(const SessionList& sessions);

// After a non-busy status event or notification: unless muted, and when a session is unread or
// waiting, a closed island shows the attention card (MiniExpanded for 10 s), or opens Expanded
// at once while the pointer rests over the panel (not while it rests on the small island's
// request card); an open Plan tab only marks plan attention.
// True when the island needs a redraw.
bool on_attention_needed(IslandState& island, const SessionList& sessions, MonoTime now);

// After a busy status event or notification: the attention card closes once no session is
// unread or waiting. True when the island needs a redraw.
bool on_attention_cleared(IslandState& island, const SessionList& sessions);

// The small island's request card lies under the pointer (as the last frame drew it).
bool pointer_on_request_card(const IslandState& island);

// The pointer entered the panel body: open Expanded (auto-opened) unless a shrink runs. While
// the pointer rests on the small island's request card the island stays small (its mini
// deadline cleared), so the card and its buttons stay where the pointer is.
void expand_island(IslandState& island);

// The demo scenes' plain setters.
void set_island_expanded(IslandState& island, bool expanded);
void show_mini_island(IslandState& island, MonoTime now);

// Closes the island: view Closed (a Flash text dropped), scroll 0, flash and mini deadlines
// cleared.
void close_island(IslandState& island);

// A session of the list is idle or waiting while the island is closed or mini, or shows a tab
// other than Plan.
bool any_session_needs_attention(const IslandState& island, const SessionList& sessions);

// The open Sessions tab waits for a requested focus to be confirmed on a session that may be
// shown (`focusable`: the store's focusable sessions).
bool selection_highlight_pending(const IslandState& island, const SessionList& focusable);

// The open panel has no usage snapshot yet, or one without both rate-limit meters.
bool usage_data_incomplete(const IslandState& island, bool usage_complete);

} // namespace havrel
