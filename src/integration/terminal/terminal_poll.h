// The terminal poll of the idle tick (poll_iterm): the current-session probe, answered by the
// desktop backend (the session whose terminal window is active) or by havrel-term's pane
// cache, the session-list probe (havrel-term's panes), and the focus worker's outcomes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/oneshot.h"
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

struct TerminalPollOutcome {
    bool redraw = false;
    std::optional<ConfirmedFocusMove> focus_move;

    bool operator==(const TerminalPollOutcome&) const = default;
};

// The App's terminal slice that poll_iterm keeps: the current and pending focus
// ids, the live terminal ids and the two probes. Main thread only.
class TerminalPoll {
public:
    // The first probes may start on the first poll.
    TerminalPoll(const Clock& clock, const TerminalParts& parts, std::shared_ptr<SessionStore> store);

    // `poll_iterm`: takes the probes' answers and the focus worker's outcomes without
    // waiting, applies them (the store's keep-alive set and prune on a changed id list; a
    // session whose terminal was not found says so in its status text and its pending
    // focus ends) and starts the probes that are due. With havrel-term the answers come
    // from the pane cache at once; the desktop backend lists no sessions.
    TerminalPollOutcome poll_iterm(SessionsTab tab);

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
    void take_current_answer(TerminalPollOutcome& outcome);
    void take_focus_outcomes(TerminalPollOutcome& outcome);
    void take_list_answer(TerminalPollOutcome& outcome);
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

} // namespace havrel
