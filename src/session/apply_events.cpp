// Status events, notify requests and transcript activity applied to the session store.
#include "session/apply_events.h"

#include <algorithm>
#include <utility>

#include "common/unicode.h"
#include "session/store_fields.h"

namespace havrel {

namespace {

using OptionalText = std::optional<std::string>;

// An empty agent id names no session: treating it as a key would fold unrelated
// sessions together.
OptionalText non_empty(const OptionalText& text)
{
    // Both an absent id and "" come out as none, so callers can test ids for presence without also
    // testing for emptiness.
    if (text && !text->empty())
        return text;
    return std::nullopt;
}

// Absent stays absent, and an id that lower-cases to "" also becomes none. This keeps request ids
// in the same lower case as the stored claude and codex ids.
OptionalText lowercase_id(const OptionalText& text)
{
    if (!text)
        return std::nullopt;
    return non_empty(unicode_lowercase(*text));
}

// An absent or empty update leaves the stored text as it was, so a sparse event never erases a
// field that an earlier event filled.
void copy_if_non_empty(std::string& field, const OptionalText& value)
{
    if (value && !value->empty())
        field = *value;
}

// The same rule applies to optional fields: once these helpers set a value, they never clear it.
void copy_if_non_empty(OptionalText& field, const OptionalText& value)
{
    if (value && !value->empty())
        field = *value;
}

// An absent session_id or an absent side never matches, so two absent ids do not count as equal.
bool matches_any(const OptionalText& session_id, const OptionalText& a, const OptionalText& b)
{
    return session_id && ((a && *session_id == *a) || (b && *session_id == *b));
}

// Of several equally fitting sessions the map would hand out any one; take the one
// that moved last (then the smallest id) so the outcome does not hang on hashing.
bool preferred_over(const SessionState& candidate, const SessionState& current)
{
    // The later last_update wins. Ties go to the smaller id, which is unique in the store, so
    // exactly one candidate wins.
    if (candidate.last_update != current.last_update)
        return candidate.last_update > current.last_update;
    return candidate.id < current.id;
}

// Scans the whole map and returns end() when nothing matches.
template<typename Predicate> SessionMap::iterator find_preferred(SessionMap& sessions, Predicate matches)
{
    auto best = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (matches(it->second) && (best == sessions.end() || preferred_over(it->second, best->second)))
            best = it;
    }
    return best;
}

// Sets the phase by the status word (and when the event that set it happened), then the
// attention fields by the resulting phase.
void apply_status_word(SessionState& session, const IslandEvent& event, UtcTime now)
{
    const std::string& status = event.status;
    bool set = true;
    if (status == "running_tool" || status == "processing") {
        session.phase = SessionPhase::processing();
    } else if (status == "compacting") {
        session.phase = SessionPhase::compacting();
    } else if (status == "idle") {
        session.phase = SessionPhase::idle();
    } else if (status == "ended") {
        session.phase = SessionPhase::ended();
    } else if (status == "waiting_for_input") {
        session.phase = SessionPhase::waiting_for_input();
        // attention_at keeps the time attention was first needed, so a repeated waiting event does
        // not move it.
        if (!session.attention_at)
            session.attention_at = now;
        session.is_unread = true;
    } else if (status == "waiting_for_approval" && event.tool && event.tool_use_id) {
        session.phase = SessionPhase::waiting_for_approval(PermissionContext {
            .tool_use_id = *event.tool_use_id,
            .tool_name = *event.tool,
            .summary = event.tool_summary,
            .resolvable = event.approval_resolvable.value_or(true),
        });
        if (!session.attention_at)
            session.attention_at = now;
    } else {
        set = false; // the phase stays as it was
    }
    // phase_since only moves when the word was recognised. A log event stamps its own line time,
    // and a hook event stamps now.
    if (set)
        session.phase_since = event.occurred_at.value_or(now);

    // This runs even for an unrecognised word, so the attention fields always agree with the
    // current phase. Waiting for approval keeps attention_at but clears unread, idle drops
    // attention_at but keeps unread, and waiting for input leaves both.
    switch (session.phase.kind()) {
    case PhaseKind::Processing:
    case PhaseKind::Compacting:
    case PhaseKind::Ended:
        session.is_unread = false;
        session.attention_at.reset();
        break;
    case PhaseKind::WaitingForApproval:
        session.is_unread = false;
        break;
    case PhaseKind::Idle:
        session.attention_at.reset();
        break;
    case PhaseKind::WaitingForInput:
        break;
    }
}

// Created and last-updated times are both the given time; every other field keeps its default,
// including the idle phase.
SessionState new_session(std::string id, UtcTime now)
{
    SessionState session;
    session.id = std::move(id);
    session.last_update = now;
    session.created_at = now;
    return session;
}

void apply_scanned_record(StoreFields& fields, const ScannedSession& record, bool& changed)
{
    // Record ids are keyed in lower case, and a record whose id lower-cases to "" is skipped.
    std::string key = unicode_lowercase(record.session_id);
    if (key.empty())
        return;
    SessionPhase scanned_phase = record.active ? SessionPhase::processing() : SessionPhase::idle();
    SessionMap& sessions = fields.sessions;

    // The record is first looked up as a session's own key, then as either agent id slot of some
    // session.
    auto target = sessions.find(key);
    if (target == sessions.end()) {
        target = find_preferred(sessions, [&](const SessionState& session) {
            return session.claude_session_id == key || session.codex_session_id == key;
        });
    }
    if (target != sessions.end()) {
        SessionState& session = target->second;
        // Only a record newer than the session's last update counts. Of the phases, only idle and
        // processing follow the scan, so waiting, approval, compacting and ended are left to
        // status events.
        if (record.last_event > session.last_update) {
            session.last_update = record.last_event;
            changed = true;
            bool movable = session.phase.is(PhaseKind::Idle) || session.phase.is(PhaseKind::Processing);
            if (movable && session.phase.kind() != scanned_phase.kind())
                session.phase = scanned_phase;
        }
        // A known session is never adopted by a pane or duplicated, even when the record is older.
        return;
    }
    // An ended or idle session that the sweep or the prune removed comes back only for
    // a transcript written since; a log that merely stays recent would bring it back
    // after every sweep.
    if (departed_before(fields, key, record.last_event))
        return;

    // Adopting a pane needs a working folder to match on. Without one, the record becomes its own
    // session.
    if (!record.cwd.empty()) {
        auto slot_of = [&](const SessionState& session) -> const OptionalText& {
            return record.is_codex ? session.codex_session_id : session.claude_session_id;
        };
        auto in_pane_at_cwd = [&](const SessionState& session) {
            return is_iterm_session_key(session.id) && session.cwd == record.cwd;
        };
        // Panes with a free slot first, then panes whose agent run never produced tokens.
        auto chosen = find_preferred(
            sessions, [&](const SessionState& session) { return in_pane_at_cwd(session) && !slot_of(session); });
        if (chosen == sessions.end()) {
            chosen = find_preferred(sessions, [&](const SessionState& session) {
                const OptionalText& slot = slot_of(session);
                return in_pane_at_cwd(session) && slot && !fields.token_histories.contains(*slot);
            });
        }
        if (chosen != sessions.end()) {
            SessionState& session = chosen->second;
            (record.is_codex ? session.codex_session_id : session.claude_session_id) = key;
            // last_update only moves forward.
            if (record.last_event > session.last_update)
                session.last_update = record.last_event;
            changed = true;
            return;
        }
    }

    // The new session is keyed by the agent id, with that id in its slot. Its created and update
    // times are the record's last event.
    SessionState session = new_session(key, record.last_event);
    session.cwd = record.cwd;
    if (record.is_codex)
        session.codex_session_id = key;
    else
        session.claude_session_id = key;
    session.phase = scanned_phase;
    sessions.emplace(key, std::move(session));
    changed = true;
}

} // namespace

void apply_status_event(SessionStore& store, const IslandEvent& event, UtcTime now)
{
    // An event without a session id changes nothing.
    if (event.session_id.empty())
        return;
    OptionalText claude_id = non_empty(event.claude_session_id);
    OptionalText codex_id = non_empty(event.codex_session_id);

    with_store_fields(store, [&](StoreFields& fields) {
        SessionMap& sessions = fields.sessions;
        // A log line read after a later hook event (the log is polled, hooks arrive at once)
        // tells of a state the session has already left.
        if (event.occurred_at) {
            // Sessions without phase_since, as after a start, never supersede an event. A
            // superseded event is dropped entirely, with no field updated.
            const bool superseded = std::any_of(sessions.begin(), sessions.end(), [&](const auto& entry) {
                const SessionState& s = entry.second;
                const bool same = s.id == event.session_id || matches_any(s.claude_session_id, claude_id, codex_id)
                    || matches_any(s.codex_session_id, claude_id, codex_id);
                return same && s.phase_since && *s.phase_since > *event.occurred_at;
            });
            if (superseded)
                return;
        }
        std::vector<SessionState> taken = take_sessions_by_agent_ids(sessions, event.session_id, claude_id, codex_id);

        SessionState session;
        // An exact key match is copied, and insert_or_assign below overwrites it in place.
        if (auto it = sessions.find(event.session_id); it != sessions.end()) {
            session = it->second;
        } else if (!taken.empty()) {
            // What take_sessions_by_agent_ids returned is used only when no session is stored
            // under the event's own key.
            session = std::move(taken.front());
        } else if (auto match = find_preferred(sessions,
                       [&](const SessionState& s) {
                           return matches_any(s.claude_session_id, claude_id, codex_id)
                               || matches_any(s.codex_session_id, claude_id, codex_id);
                       });
                   match != sessions.end()) {
            // A session matched only by agent id is moved out and erased, then inserted again
            // under its possibly new id.
            session = std::move(match->second);
            sessions.erase(match);
        } else {
            session = new_session(event.session_id, now);
            session.cwd = event.cwd.value_or(std::string());
            session.claude_session_id = claude_id;
            session.codex_session_id = codex_id;
        }

        // The event's session id is itself an agent id (std::string compared to optional is true
        // only when the optional holds an equal value). Then a session keyed by a pane keeps its
        // pane key; for example, pane key "…-…" with claude id "x1" and event id "x1" keeps the
        // pane key.
        bool without_terminal_key = event.session_id == claude_id || event.session_id == codex_id;
        if (!(without_terminal_key && is_iterm_session_key(session.id)))
            session.id = event.session_id;

        // The update time is now even for log events with an older occurred_at.
        session.last_update = now;
        copy_if_non_empty(session.claude_session_id, claude_id);
        copy_if_non_empty(session.codex_session_id, codex_id);
        copy_if_non_empty(session.cwd, event.cwd);
        copy_if_non_empty(session.last_tool, event.tool);
        copy_if_non_empty(session.subtitle, event.subtitle);
        if (event.terminal && !event.terminal->empty())
            session.terminal = event.terminal;
        // The shown excerpt is cleared by each event; event.excerpt is not copied into the
        // session.
        session.excerpt.clear();
        apply_status_word(session, event, now);

        // The key is copied before the session is moved into the map.
        std::string id = session.id;
        sessions.insert_or_assign(std::move(id), std::move(session));
        finish_change(fields, store.clock().mono_now());
    });
}

void apply_notify_request(SessionStore& store, const NotifyRequest& request, UtcTime now)
{
    // Unlike status events, the key is normalised here, and an id that normalises to "" is
    // ignored.
    std::string key = normalize_session_key(request.sid);
    if (key.empty())
        return;
    OptionalText claude_id = lowercase_id(request.claude_session_id);
    OptionalText codex_id = lowercase_id(request.codex_session_id);

    with_store_fields(store, [&](StoreFields& fields) {
        SessionMap& sessions = fields.sessions;
        std::vector<SessionState> taken = take_sessions_by_agent_ids(sessions, key, claude_id, codex_id);

        SessionState session;
        if (auto it = sessions.find(key); it != sessions.end()) {
            // The existing entry is copied and overwritten by insert_or_assign below.
            session = it->second;
        } else if (!taken.empty()) {
            session = std::move(taken.front());
        } else {
            session = new_session(key, now);
            session.cwd = request.repo_root;
            session.subtitle = request.subtitle;
            session.status_text = request.status;
            session.claude_session_id = claude_id;
            session.codex_session_id = codex_id;
            // A new session gets attention_at even when the status is busy; the busy branch below
            // then clears it.
            session.attention_at = now;
        }

        // The id is always the request's key; a pane key is not kept as status events keep it.
        session.id = key;
        session.last_update = now;
        copy_if_non_empty(session.claude_session_id, claude_id);
        copy_if_non_empty(session.codex_session_id, codex_id);
        copy_if_non_empty(session.cwd, request.repo_root);
        copy_if_non_empty(session.subtitle, request.subtitle);
        copy_if_non_empty(session.status_text, request.status);

        session.excerpt.clear();
        session.phase_since = now;
        // Any status word that is not busy, including an empty one, makes the session wait for
        // input.
        if (is_busy_status(request.status)) {
            session.phase = SessionPhase::processing();
            session.is_unread = false;
            session.attention_at.reset();
        } else {
            // For a repeated notify while the session is already waiting and unread, the first
            // attention time stays. For example, notifies at 10:00 and 10:05 both report attention
            // from 10:00.
            bool already_waiting
                = session.attention_at && session.is_unread && session.phase.is(PhaseKind::WaitingForInput);
            if (!already_waiting)
                session.attention_at = now;
            session.phase = SessionPhase::waiting_for_input();
            session.is_unread = true;
        }

        sessions.insert_or_assign(key, std::move(session));
        finish_change(fields, store.clock().mono_now());
    });
}

// The whole scan runs in one pass over the store fields, and finish_change runs once, only if some
// record changed anything.
void apply_scanned_sessions(SessionStore& store, const std::vector<ScannedSession>& records)
{
    with_store_fields(store, [&](StoreFields& fields) {
        bool changed = false;
        for (const ScannedSession& record : records)
            apply_scanned_record(fields, record, changed);
        if (changed)
            finish_change(fields, store.clock().mono_now());
    });
}

} // namespace havrel
