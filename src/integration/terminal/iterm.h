// iTerm2 control through osascript: the scripts, the focus worker, the current-session
// and session-list probes with the idle tick's poll_iterm, and the repository lookup.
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

inline constexpr std::string_view osascript_program = "/usr/bin/osascript";
inline constexpr std::string_view open_program = "/usr/bin/open";
inline constexpr std::string_view iterm_bundle_id = "com.googlecode.iterm2";

// The AppleScript texts, byte for byte (two spaces per level, no final line feed).
extern const std::string_view current_session_script;
extern const std::string_view session_list_script;
extern const std::string_view activation_script;

// Whether an id may be spliced into an AppleScript text: 1 to 128 characters, each
// an ASCII letter or digit, '-', '_', '.' or ':' (iTerm2's unique ids are GUIDs).
bool is_safe_iterm_session_id(std::string_view id);

// The select script for the session id; none for an id that is_safe_iterm_session_id
// refuses (ids arrive from the hook socket and the HTTP interface).
std::optional<std::string> select_script(std::string_view id);

// Runs "/usr/bin/osascript -e <script>" and waits: its standard output (invalid
// UTF-8 replaced) trimmed of Unicode white space, or none when it cannot start or
// exits unsuccessfully.
std::optional<std::string> run_osascript(ProgramRunner& runner, std::string_view script);

// `activate_iterm`: "/usr/bin/open -b com.googlecode.iterm2", waited for; on failure
// the activation script. Blocks while the programs run.
void activate_iterm(ProgramRunner& runner);

// Body of the focus worker thread: selects each request after its quiet period and
// brings iTerm2 forward, until nothing is pending.
void iterm_focus_worker(std::shared_ptr<FocusRequest> request, std::shared_ptr<ProgramRunner> runner);

// The session-list script's answer as a set: one id per line, trimmed, upper-cased,
// empty lines skipped.
IdSet parse_session_list(std::string_view answer);

// Probe bodies. The current-id probe sends the upper-cased current session id, none
// when there is none or osascript failed. The list probe sends the set of session
// ids, or none when osascript failed, so that a failed probe is never taken for
// "no sessions".
using CurrentIdSender = OneShotSender<std::optional<std::string>>;
using IdListSender = OneShotSender<std::optional<IdSet>>;
void current_iterm_session_id(ProgramRunner& runner, CurrentIdSender sender);
void list_iterm_session_ids(ProgramRunner& runner, IdListSender sender);

inline constexpr std::chrono::milliseconds current_probe_interval { 250 };
inline constexpr std::chrono::milliseconds list_probe_interval { 1000 };
inline constexpr std::chrono::milliseconds focus_move_duration { 180 };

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

    // `poll_iterm`: takes the probes' answers without waiting, applies them (the
    // store's keep-alive set and prune on a changed id list) and starts the probes
    // that are due. With havrel-term the answers come from the pane cache at once.
    ItermPollOutcome poll_iterm(SessionsTab tab);

    const std::optional<std::string>& current_session_id() const { return m_current_id; }
    const std::optional<std::string>& pending_focus_id() const { return m_pending_focus_id; }
    // Set by focus_session_from_ui; cleared here when that session becomes current.
    void set_pending_focus_id(std::optional<std::string> id) { m_pending_focus_id = std::move(id); }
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
    void take_list_answer(ItermPollOutcome& outcome);
    void start_current_probe(MonoTime now);
    void start_list_probe(MonoTime now);

    const Clock& m_clock;
    TerminalParts m_parts;
    std::shared_ptr<SessionStore> m_store;
    std::optional<std::string> m_current_id;
    std::optional<std::string> m_pending_focus_id;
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
