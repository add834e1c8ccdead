// What the island's builders agree on: which sessions are shown and in which order, the current
// notification, phase words, path and project labels, text cutting and number labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/store.h"
#include "ui/focus_highlight.h"
#include "ui/text_source.h"

namespace havrel {

// Sessions of a frame's snapshot, in the order a builder shows them. The pointers stay valid
// while the snapshot list they point into lives.
using SessionRefs = std::vector<const SessionState*>;

// Every session that is not ended and is busy or waiting, unread, or in `live` (the island's
// live-terminal ids; null: none is live), in snapshot order; at most `limit` of them.
SessionRefs visible_sessions(
    const SessionList& sessions, const IdSet* live, std::optional<std::size_t> limit = std::nullopt);

// The sessions that are not ended and are unread or waiting for input or approval, in
// snapshot order.
SessionRefs notification_sessions(const SessionList& sessions);

// The notification session with the latest lastUpdate; on a tie the later one in snapshot
// order. Null when there is none.
const SessionState* current_notification(const SessionList& sessions);

// The session of the MiniExpanded card: the first one waiting for approval when one waits (so
// the card shows what its buttons answer), else the current notification. Null when neither.
const SessionState* mini_card_session(const SessionList& sessions);

struct ProjectGroup {
    std::string label;
    SessionRefs sessions; // input order
};

// One pass in input order: each session joins the group whose label equals its project label
// (bytes), else opens a new group at the end.
std::vector<ProjectGroup> group_sessions_by_project(const SessionRefs& sessions);

// The displayed session list: visible_sessions with no limit, re-ordered group after group
// when grouped. Position i is the index of the row and dot action ids.
SessionRefs collect_display_sessions(const SessionList& sessions, const IdSet* live, bool grouped);

// True when `id` is the session of the move's from or to marker (a frozen end searched through
// its boxed move), from before to.
bool focus_move_contains(const FocusMove& move, std::string_view id);

// "idle", "working", "waiting", "approve {tool}", "compacting", "ended".
std::string phase_label(const SessionPhase& phase);
// "Idle", "Working", "Waiting", "Approve {tool}", "Compacting", "Ended".
std::string phase_title(const SessionPhase& phase);

// "~" + the rest when the path's bytes start with the home folder's (a plain byte prefix);
// the path unchanged otherwise or when `home` is empty (unknown).
std::string tilde_path(std::string_view path, std::string_view home);
// The final named component ("app" of "/work/app/"), invalid UTF-8 replaced; the path
// unchanged when it ends in no named component ("/", "..").
std::string last_path_component(std::string_view path);
// The title of a session's card: its subtitle, else the cwd's last component.
std::string session_title(const SessionState& session);
// The grouping key: the subtitle (else the cwd's last component) before " · ", stripped of
// '/' and '\' at both ends, its first segment, trimmed. May be empty.
std::string project_label(const SessionState& session);

// The trimmed text when it measures at most `max_width` (SemiBold when bold, else Regular, at
// `size`, kerning 0); else its longest prefix, in characters, that fits max_width minus the
// ellipsis's width, followed by the ellipsis. Without an ellipsis an empty prefix gives the
// first character.
std::string fit_text(TextSource& text, std::string_view value, bool bold, std::optional<std::string_view> ellipsis,
    float size, float max_width);
// The trimmed text when it measures at most `max_width` (in `weight` at `size`, kerning 0); else
// its start and its end around "…": the end takes the longest run that fits `end_share` of the
// room, the start the rest. The end of a command or path, often what must be judged, stays in
// view. A text that holds "…" already (cut before) loses the characters around that mark
// first, so one mark shows.
std::string fit_text_middle(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width, float end_share = 0.6f);
// A session's label (a folder, or a folder " · " a branch) cut to `max_width` keeping what tells
// sessions apart: whole when it fits; else without its leading folders ("…/projects/alpha", then
// "…/alpha"), the branch kept; else, with a branch, the folder kept and the branch cut at its
// end; else the folder's middle cut out (fit_text_middle).
std::string fit_session_label(TextSource& text, std::string_view label, FontWeight weight, float size, float max_width);
// `value` in lines no wider than `max_width` (in `weight` at `size`, kerning 0), nothing cut
// away: its words joined with single spaces; a word too wide for a line of its own broken after
// a '/' in the last half of what fits, else after the last character that fits.
std::vector<std::string> wrap_text(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width);
// Texts of at most n characters unchanged; longer ones cut to n - 1 characters and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// "01/15" of "2025-01-15"; any text that is not three '-'-separated parts unchanged.
std::string short_date(std::string_view text);
// 999, 1.5K, 2.3M, 4.0B. A value that rounds up to 1000 of its unit is shown in the next one
// (999,950 is 1.0M, never 1000.0K).
std::string compact_count(std::uint64_t n);
// "512 tok", "12K tok", "2.5M tok", "1.2B tok", with the same move to the next unit.
std::string token_count_label(double x);

} // namespace havrel
