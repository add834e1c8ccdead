// The idle tick's poll_iterm with its current-session and session-list probes (answered by
// the desktop backend, or by havrel-term's pane cache), and the repository lookup. iTerm2
// and its AppleScript do not exist on Linux; the desktop backend stands in their place.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/oneshot.h"
#include "common/program_runner.h"
#include "integration/terminal/terminal_focus.h"
#include "session/store.h"
#include "session/terminal_panes.h"

namespace havrel {

inline constexpr std::chrono::milliseconds current_probe_interval { 250 };
inline constexpr std::chrono::milliseconds list_probe_interval { 1000 };
inline constexpr std::chrono::milliseconds focus_move_duration { 180 };
// A focus that no current-session answer confirms within this time is given up, so the
// probe stops: a window manager may refuse the request, or the window may show elsewhere.
inline constexpr std::chrono::milliseconds focus_give_up { 3000 };

// Whether the island shows its Sessions tab (view Expanded or Flash, tab Sessions).
enum class SessionsTab { Hidden, Shown };

// A focus-marker move to record in the App: from focus_marker's mark at `start` (a
// mark on `pending_id` when it reports none) to a mark on `to`.
struct ConfirmedFocusMove {
    std::string pending_id;
    std::string to;
    MonoTime start;
    std::chrono::milliseconds duration = focus_move_duration;

    bool operator==(const ConfirmedFocusMove&) const = default;
};

struct ItermPollOutcome {
    bool redraw = false;
    std::optional<ConfirmedFocusMove> focus_move;

    bool operator==(const ItermPollOutcome&) const = default;
};

// The App's terminal slice that poll_iterm keeps: the current and pending focus
// ids, the live terminal ids and the two probes. Main thread only.
class ItermPoll {
public:
    // The first probes may start on the first poll.
    ItermPoll(const Clock& clock, const TerminalParts& parts, std::shared_ptr<SessionStore> store);

    // `poll_iterm`: takes the probes' answers and the focus worker's outcomes without
    // waiting, applies them (the store's keep-alive set and prune on a changed id list; a
    // session whose terminal was not found says so in its status text and its pending
    // focus ends) and starts the probes that are due. With havrel-term the answers come
    // from the pane cache at once; the desktop backend lists no sessions.
    ItermPollOutcome poll_iterm(SessionsTab tab);

    const std::optional<std::string>& current_session_id() const { return m_current_id; }
    const std::optional<std::string>& pending_focus_id() const { return m_pending_focus_id; }
    // Set by focus_session_from_ui; cleared here when that session becomes current, when
    // its terminal was not found, or focus_give_up after it was set.
    void set_pending_focus_id(std::optional<std::string> id);
    // None until the first id-list answer.
    const std::optional<IdSet>& live_session_ids() const { return m_live_ids; }

    bool current_probe_outstanding() const { return m_current_probe.has_value(); }
    bool list_probe_outstanding() const { return m_list_probe.has_value(); }
    MonoTime last_current_probe_start() const { return m_last_current_start; }
    MonoTime last_list_probe_start() const { return m_last_list_start; }
    // For the click and key actions: forget an outstanding current-id probe, and
    // move both start times (e.g. back, so that both probes run on the next poll).
    void drop_current_probe() { m_current_probe.reset(); }
    void set_probe_starts(MonoTime current, MonoTime list);

private:
    void take_current_answer(ItermPollOutcome& outcome);
    void take_focus_outcomes(ItermPollOutcome& outcome);
    void take_list_answer(ItermPollOutcome& outcome);
    void start_current_probe(MonoTime now);
    void start_list_probe(MonoTime now);

    const Clock& m_clock;
    TerminalParts m_parts;
    std::shared_ptr<SessionStore> m_store;
    std::optional<std::string> m_current_id;
    std::optional<std::string> m_pending_focus_id;
    MonoTime m_pending_since;
    std::optional<IdSet> m_live_ids;
    std::optional<OneShotReceiver<std::optional<std::string>>> m_current_probe;
    std::optional<OneShotReceiver<std::optional<IdSet>>> m_list_probe;
    MonoTime m_last_current_start;
    MonoTime m_last_list_start;
};

// The owner/repository slug of a git remote text: ".git" dropped, then the last two
// components with the separator (':' or '/') found between them; none without a
// usable separator.
std::optional<std::string> repo_slug_from_remote(std::string_view remote);

// `RepoSlugCache`: repository folder to slug, none recording a failed lookup.
// Entries are never removed.
class RepoSlugCache {
public:
    bool contains(std::string_view folder) const;
    // Present with none for a failed lookup; absent when never looked up.
    std::optional<std::optional<std::string>> slug(std::string_view folder) const;
    void insert(std::string folder, std::optional<std::string> slug);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::optional<std::string>> m_slugs;
};

// `resolve_repo_slug`: runs `git -C <folder> remote get-url origin` (git found over
// the absolute PATH entries only) and records the slug or none; nothing for an empty
// or already known folder. Body of a detached thread.
void resolve_repo_slug(RepoSlugCache& cache, ProgramRunner& runner, std::string_view folder);

inline constexpr std::chrono::seconds repo_lookup_timeout { 10 };

} // namespace havrel
