// poll_iterm with the desktop backend's and havrel-term's probes.
#include "integration/terminal/terminal_poll.h"

#include "common/unicode.h"

namespace havrel {

namespace {

bool same_members(const IdSet& a, const IdSet& b)
{
    // The sets are equal when their sizes match and every member of a is found in b; order does
    // not matter.
    if (a.size() != b.size())
        return false;
    for (const auto& id : a) {
        if (!b.contains(id))
            return false;
    }
    return true;
}

} // namespace

// Both start times are set one interval back, so the first poll_iterm finds both probes due at
// once.
TerminalPoll::TerminalPoll(const Clock& clock, const TerminalParts& parts, std::shared_ptr<SessionStore> store)
    : m_clock(clock)
    , m_parts(parts)
    , m_store(std::move(store))
    , m_last_current_start(clock.mono_now() - current_probe_interval)
    , m_last_list_start(clock.mono_now() - list_probe_interval)
{
}

void TerminalPoll::set_pending_focus_id(std::optional<std::string> id)
{
    m_pending_focus_id = std::move(id);
    // The time is kept even for none; poll_iterm drops a pending id once focus_give_up has passed
    // since this call.
    m_pending_since = m_clock.mono_now();
}

void TerminalPoll::take_focus_outcomes(TerminalPollOutcome& outcome)
{
    if (!m_parts.desktop)
        return;
    for (const FocusOutcome& done : m_parts.desktop->outcomes->take()) {
        std::optional<std::string_view> note;
        if (done.kind == FocusOutcome::Kind::NotFound)
            note = terminal_not_found_text;
        else if (done.kind == FocusOutcome::Kind::Ambiguous)
            note = terminal_windows_match_text;
        const bool missing = note.has_value();
        // A focus that did not find a single terminal also ends the wait for that id, since no
        // probe will confirm it.
        if (m_store && m_store->set_terminal_note(done.session_id, note))
            outcome.redraw = true;
        if (missing && m_pending_focus_id == done.session_id) {
            m_pending_focus_id.reset();
            outcome.redraw = true;
        }
    }
}

void TerminalPoll::set_probe_starts(MonoTime current, MonoTime list)
{
    m_last_current_start = current;
    m_last_list_start = list;
}

void TerminalPoll::take_current_answer(TerminalPollOutcome& outcome)
{
    std::optional<std::optional<std::string>> message;
    switch (m_current_probe->try_receive(message)) {
    // Empty: no answer yet; the probe stays open, and no new one starts while it does.
    case OneShotPoll::Empty:
        return;
    case OneShotPoll::Closed:
        // A probe that ended without an answer is forgotten, so the next one can start.
        m_current_probe.reset();
        return;
    case OneShotPoll::Value:
        break;
    }
    m_current_probe.reset();
    std::optional<std::string>& m = *message;
    if (m != m_current_id) {
        m_current_id = m;
        outcome.redraw = true;
    }
    // The pending focus is confirmed only when the probe reports the same id; the move starts now
    // and lasts focus_move_duration.
    if (m_pending_focus_id && m && *m == *m_pending_focus_id) {
        outcome.focus_move = ConfirmedFocusMove { *m_pending_focus_id, *m, m_clock.mono_now(), focus_move_duration };
        m_pending_focus_id.reset();
        outcome.redraw = true;
    }
    // A none answer with nothing pending asks for a redraw even when the id did not change.
    if (!m && !m_pending_focus_id)
        outcome.redraw = true;
}

void TerminalPoll::take_list_answer(TerminalPollOutcome& outcome)
{
    std::optional<std::optional<IdSet>> message;
    switch (m_list_probe->try_receive(message)) {
    case OneShotPoll::Empty:
        return;
    case OneShotPoll::Closed:
        m_list_probe.reset();
        return;
    case OneShotPoll::Value:
        break;
    }
    m_list_probe.reset();
    // A failed probe says nothing about which sessions exist: keep what we know.
    if (!*message)
        return;
    IdSet& list = **message;
    // An unchanged set is skipped, so the store's keep-alive set is rewritten only when the
    // members change.
    if (m_live_ids && same_members(list, *m_live_ids))
        return;
    IdSet upper;
    // The store gets upper-cased ids, while m_live_ids keeps them as received for the next
    // comparison.
    for (const auto& id : list)
        upper.insert(unicode_uppercase(id));
    if (m_store)
        m_store->set_keep_alive(std::move(upper));
    m_live_ids = std::move(list);
    outcome.redraw = true;
}

void TerminalPoll::start_current_probe(MonoTime now)
{
    m_last_current_start = now;
    auto [sender, receiver] = make_oneshot<std::optional<std::string>>();
    m_current_probe.emplace(std::move(receiver));
    // With havrel-term the answer is known now and is sent at once, so the next poll_iterm takes
    // it without a thread.
    if (m_parts.backend->uses_own_terminal_backend()) {
        std::optional<std::string> answer;
        if (auto panes = m_parts.panes ? m_parts.panes->terminal_panes() : std::nullopt;
            panes && panes->focused_pane_id)
            answer = std::to_string(*panes->focused_pane_id);
        sender.send(std::move(answer));
        return;
    }
    // The sessions whose hooks recorded their terminal, the pending one first.
    std::vector<std::pair<std::string, TerminalTarget>> candidates;
    if (m_store) {
        for (const SessionState& session : *m_store->all_sessions()) {
            if (!session.terminal)
                continue;
            auto entry = std::pair(session.id, TerminalTarget { *session.terminal, session.cwd });
            // The comparison with the optional matches only when a pending id exists, which puts
            // that session first in the candidates.
            if (session.id == m_pending_focus_id)
                candidates.insert(candidates.begin(), std::move(entry));
            else
                candidates.push_back(std::move(entry));
        }
    }
    std::shared_ptr<const DesktopTerminal> desktop = m_parts.desktop;
    if (!desktop) {
        sender.send(std::nullopt);
        return;
    }
    auto box = std::make_shared<CurrentIdSender>(std::move(sender));
    (void)m_parts.start_thread([box, desktop, candidates = std::move(candidates)]() {
        current_desktop_session(*desktop, candidates, std::move(*box));
    });
}

void TerminalPoll::start_list_probe(MonoTime now)
{
    m_last_list_start = now;
    // A desktop's terminals cannot be listed: like a failed list, that prunes nothing.
    if (!m_parts.backend->uses_own_terminal_backend())
        return;
    auto [sender, receiver] = make_oneshot<std::optional<IdSet>>();
    m_list_probe.emplace(std::move(receiver));
    // Before any pane state arrives, the set sent is empty.
    IdSet ids;
    if (auto panes = m_parts.panes ? m_parts.panes->terminal_panes() : std::nullopt) {
        for (int64_t pane : panes->pane_ids)
            ids.insert(std::to_string(pane));
    }
    sender.send(std::move(ids));
}

TerminalPollOutcome TerminalPoll::poll_iterm(SessionsTab tab)
{
    TerminalPollOutcome outcome;
    // Answers are taken before new probes are considered, so a probe that just answered can be
    // followed by a new one in the same call.
    if (m_current_probe)
        take_current_answer(outcome);
    if (m_list_probe)
        take_list_answer(outcome);
    take_focus_outcomes(outcome);

    MonoTime now = m_clock.mono_now();
    if (m_pending_focus_id && now >= m_pending_since + focus_give_up) {
        m_pending_focus_id.reset();
        outcome.redraw = true;
    }
    // The current probe runs only while a focus is pending or the sessions tab is shown; the list
    // probe does not depend on the tab.
    bool wanted = m_pending_focus_id.has_value() || tab == SessionsTab::Shown;
    if (!m_current_probe && wanted && now >= m_last_current_start + current_probe_interval)
        start_current_probe(now);
    if (!m_list_probe && now >= m_last_list_start + list_probe_interval)
        start_list_probe(now);
    return outcome;
}

} // namespace havrel
