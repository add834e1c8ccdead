// The session store: its sorted shared lists, prune, sweep and the locked operations.
#include "session/store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "session/store_fields.h"

namespace havrel {

namespace {

// Shared by the constructor and clear_sessions so that both snapshot pointers always point to a
// list, even an empty one, and readers never get null.
SessionListPtr empty_list()
{
    return std::make_shared<const SessionList>();
}

// Whole seconds from last_update to now, 0 when last_update lies in the future.
// Instants at the two ends of UtcTime's range are further apart than int64
// nanoseconds can say; such an age saturates.
int64_t age_seconds(UtcTime last_update, UtcTime now)
{
    // The subtraction gives a nanosecond count. On overflow, a later now saturates to the int64
    // maximum, while a last_update that is later than now counts as age 0.
    int64_t diff = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), last_update.time_since_epoch().count(), &diff))
        return now > last_update ? std::numeric_limits<int64_t>::max() : 0;
    if (diff <= 0)
        return 0;
    // Integer division truncates, so ages are whole seconds rounded down: a diff of 2,999,999,999
    // ns gives 2999 ms and then 2 s.
    int64_t millis = diff / 1'000'000;
    return millis / 1000;
}

// Records the session's own id and any Claude or Codex id in departed. When a key is already
// there, it keeps the later of the two last_update times, so a key shared by two removed sessions
// remembers the newest one.
void note_departed(StoreFields& fields, const SessionState& session)
{
    for (const std::string* key : { &session.id, session.claude_session_id ? &*session.claude_session_id : nullptr,
             session.codex_session_id ? &*session.codex_session_id : nullptr }) {
        if (!key)
            continue;
        auto [entry, inserted] = fields.departed.try_emplace(*key, session.last_update);
        if (!inserted)
            entry->second = std::max(entry->second, session.last_update);
    }
}

bool should_sweep(const SessionState& session, const IdSet* live, UtcTime now)
{
    int64_t age = age_seconds(session.last_update, now);
    // This check comes before the unread and phase checks. An iTerm-keyed session whose terminal
    // is missing from the live set is swept after 5 s even when it is unread or waiting. A null
    // live set skips this check entirely.
    if (live && is_iterm_session_key(session.id) && !live->contains(session.id) && age >= 5)
        return true;
    if (session.is_unread)
        return false;
    switch (session.phase.kind()) {
    case PhaseKind::Idle:
    case PhaseKind::Processing:
    case PhaseKind::Compacting:
    case PhaseKind::Ended:
        // Any non-waiting phase that is read is swept after 180 s; for example, an idle session
        // aged 179 s stays, and at 180 s it goes.
        return age >= 180;
    case PhaseKind::WaitingForInput:
    case PhaseKind::WaitingForApproval:
        return false;
    }
    return false;
}

bool is_focusable(const SessionState& session, const IdSet* live)
{
    switch (session.phase.kind()) {
    case PhaseKind::Ended:
        return false;
    case PhaseKind::Processing:
    case PhaseKind::WaitingForInput:
    case PhaseKind::WaitingForApproval:
    case PhaseKind::Compacting:
        return true;
    // An idle session is focusable only when it is unread or its id is in the live set; a null
    // live set leaves only unread idle sessions.
    case PhaseKind::Idle:
        break;
    }
    return session.is_unread || (live && live->contains(session.id));
}

} // namespace

const SessionState* first_awaiting_approval(const SessionList& sessions)
{
    for (const SessionState& session : sessions) {
        if (session.phase.is(PhaseKind::WaitingForApproval))
            return &session;
    }
    return nullptr;
}

std::size_t count_awaiting_approval(const SessionList& sessions)
{
    return std::size_t(std::count_if(sessions.begin(), sessions.end(),
        [](const SessionState& session) { return session.phase.is(PhaseKind::WaitingForApproval); }));
}

bool snapshot_order_less(const SessionState& a, const SessionState& b)
{
    // Newer created_at sorts first, and id breaks ties, which makes the order total and repeatable
    // across rebuilds.
    if (a.created_at != b.created_at)
        return a.created_at > b.created_at;
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, like memcmp; a prefix sorts first.
    return a.id < b.id;
}

// Builds fresh lists rather than editing the shared ones, so readers still holding the previous
// pointers keep a consistent view. The unread list keeps the same snapshot order as the full list.
void rebuild_snapshots(StoreFields& fields)
{
    SessionList all;
    all.reserve(fields.sessions.size());
    for (const auto& entry : fields.sessions)
        all.push_back(entry.second);
    std::sort(all.begin(), all.end(), snapshot_order_less);
    SessionList unread;
    for (const SessionState& session : all) {
        if (session.is_unread)
            unread.push_back(session);
    }
    fields.all_sessions = std::make_shared<const SessionList>(std::move(all));
    fields.unread_sessions = std::make_shared<const SessionList>(std::move(unread));
    // Every rebuild advances the generation, which readers can compare to see that the lists were
    // replaced.
    ++fields.generation;
}

// Reads fields.all_sessions to choose the newest 20, so the snapshot must already reflect
// fields.sessions; finish_change rebuilds before calling this.
void prune_sessions(StoreFields& fields)
{
    if (fields.sessions.size() <= session_prune_limit)
        return;
    // The survivors are everything in keep_alive plus the first 20 of the snapshot order; removed
    // sessions go into departed, so late events for them can be recognised.
    IdSet keep = fields.keep_alive;
    const SessionList& all = *fields.all_sessions;
    for (std::size_t i = 0; i < all.size() && i < session_prune_limit; ++i)
        keep.insert(all[i].id);
    std::erase_if(fields.sessions, [&](const auto& entry) {
        if (keep.contains(entry.first))
            return false;
        note_departed(fields, entry.second);
        return true;
    });
    // A token history survives if its key is in keep or is an id, Claude id or Codex id of a
    // remaining session; histories of pruned sessions are dropped.
    IdSet alive;
    for (const auto& [id, session] : fields.sessions) {
        alive.insert(id);
        if (session.claude_session_id)
            alive.insert(*session.claude_session_id);
        if (session.codex_session_id)
            alive.insert(*session.codex_session_id);
    }
    std::erase_if(fields.token_histories,
        [&](const auto& entry) { return !keep.contains(entry.first) && !alive.contains(entry.first); });
    rebuild_snapshots(fields);
}

// Returns true when the event is no newer than the recorded departure. A newer event erases the
// departure record, so the key is treated as new from then on.
bool departed_before(StoreFields& fields, const std::string& key, UtcTime last_event)
{
    auto gone = fields.departed.find(key);
    if (gone == fields.departed.end())
        return false;
    if (last_event <= gone->second)
        return true;
    fields.departed.erase(gone);
    return false;
}

// The order matters: prune reads the rebuilt snapshot, and prune rebuilds again itself if it
// removed anything.
void finish_change(StoreFields& fields, MonoTime now)
{
    rebuild_snapshots(fields);
    prune_sessions(fields);
    mark_changed(fields, now);
}

void mark_changed(StoreFields& fields, MonoTime now)
{
    // dirty_since is set only on the transition from clean to dirty, so it marks the oldest
    // unsaved change, while change_time follows the latest one.
    if (!fields.dirty)
        fields.dirty_since = now;
    fields.dirty = true;
    fields.change_time = now;
}

// Removes and returns the sessions stored under the given Claude or Codex id, skipping an id equal
// to target. If both ids are the same, the second lookup finds nothing because the first lookup
// already erased the entry.
std::vector<SessionState> take_sessions_by_agent_ids(SessionMap& sessions, std::string_view target,
    const std::optional<std::string>& claude_session_id, const std::optional<std::string>& codex_session_id)
{
    std::vector<SessionState> taken;
    for (const std::optional<std::string>* agent_id : { &claude_session_id, &codex_session_id }) {
        if (!*agent_id || **agent_id == target)
            continue;
        auto it = sessions.find(**agent_id);
        if (it == sessions.end())
            continue;
        taken.push_back(std::move(it->second));
        sessions.erase(it);
    }
    // Sorts the newest last_update first. The sort is stable, so on equal times the Claude-keyed
    // session stays ahead of the Codex-keyed one.
    std::stable_sort(taken.begin(), taken.end(),
        [](const SessionState& a, const SessionState& b) { return a.last_update > b.last_update; });
    return taken;
}

SessionList persistable_sessions(const SessionList& list, const IdSet& keep_alive)
{
    SessionList result;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Positions below 20 follow the order of the given list, so the result matches prune only
        // when the list is in snapshot order.
        if (i < session_prune_limit || keep_alive.contains(list[i].id))
            result.push_back(list[i]);
    }
    return result;
}

SessionStore::SessionStore(const Clock& clock)
    : m_clock(clock)
    , m_fields(std::make_unique<StoreFields>())
{
    m_fields->all_sessions = empty_list();
    m_fields->unread_sessions = empty_list();
}

SessionStore::~SessionStore() = default;

SessionListPtr SessionStore::all_sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_fields->all_sessions;
}

SessionListPtr SessionStore::unread_sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_fields->unread_sessions;
}

// The histories are copied while the lock is held, so the list and its histories come from the
// same moment; each history is keyed as it was found, by Claude id, Codex id or session id.
SessionsWithHistories SessionStore::sessions_with_histories() const
{
    SessionsWithHistories result;
    std::lock_guard lock(m_mutex);
    result.all = m_fields->all_sessions;
    for (const SessionState& session : *result.all) {
        if (const auto* entry = find_token_history_entry(m_fields->token_histories, session))
            result.histories.emplace(entry->first, entry->second);
    }
    return result;
}

uint64_t SessionStore::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_fields->generation;
}

bool SessionStore::is_dirty() const
{
    std::lock_guard lock(m_mutex);
    return m_fields->dirty;
}

std::optional<MonoTime> SessionStore::change_time() const
{
    std::lock_guard lock(m_mutex);
    return m_fields->change_time;
}

void SessionStore::mark_changed()
{
    std::lock_guard lock(m_mutex);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

void SessionStore::mark_all_read()
{
    std::lock_guard lock(m_mutex);
    bool changed = false;
    for (auto& entry : m_fields->sessions) {
        if (entry.second.is_unread) {
            entry.second.is_unread = false;
            changed = true;
        }
    }
    if (!changed)
        return;
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

void SessionStore::mark_session_read(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_fields->sessions.find(std::string(id));
    if (it == m_fields->sessions.end() || !it->second.is_unread)
        return;
    it->second.is_unread = false;
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

bool SessionStore::set_terminal_note(std::string_view id, std::optional<std::string_view> note)
{
    std::lock_guard lock(m_mutex);
    auto it = m_fields->sessions.find(std::string(id));
    if (it == m_fields->sessions.end())
        return false;
    std::string& text = it->second.status_text;
    // With a note, an identical text is no change. Without a note, only an existing terminal note
    // is cleared, and any other status text is left alone.
    if (note ? text == *note : !is_terminal_note(text))
        return false;
    text = note ? std::string(*note) : std::string();
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
    return true;
}

void SessionStore::mark_approval_answered(std::string_view id, std::optional<std::string_view> tool_use_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_fields->sessions.find(std::string(id));
    if (it == m_fields->sessions.end())
        return;
    const PermissionContext* context = it->second.phase.approval();
    if (!context || (tool_use_id && context->tool_use_id != *tool_use_id))
        return;
    // Answering moves the session to processing and stamps last_update and phase_since with the
    // same current time.
    it->second.phase = SessionPhase::processing();
    it->second.last_update = m_clock.utc_now();
    it->second.phase_since = it->second.last_update;
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

void SessionStore::keep_resolvable_only(const IdSet& held)
{
    std::lock_guard lock(m_mutex);
    bool changed = false;
    for (auto& [id, session] : m_fields->sessions) {
        const PermissionContext* ctx = session.phase.approval();
        if (!ctx || !ctx->resolvable || held.contains(ctx->tool_use_id))
            continue;
        // The context is copied before phase is reassigned, because ctx points into the phase
        // being replaced.
        PermissionContext unanswerable = *ctx;
        unanswerable.resolvable = false;
        session.phase = SessionPhase::waiting_for_approval(std::move(unanswerable));
        changed = true;
    }
    if (!changed)
        return;
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

std::vector<UnanswerableRequest> SessionStore::unanswerable_requests() const
{
    std::vector<UnanswerableRequest> requests;
    std::lock_guard lock(m_mutex);
    for (const auto& [id, session] : m_fields->sessions) {
        const PermissionContext* ctx = session.phase.approval();
        if (!ctx || ctx->resolvable)
            continue;
        // The waiting start falls back from phase_since to attention_at to last_update, using
        // whichever the session has first.
        requests.push_back({ id, session.claude_session_id, session.codex_session_id, ctx->tool_use_id,
            session.phase_since.value_or(session.attention_at.value_or(session.last_update)) });
    }
    return requests;
}

bool SessionStore::settle_request(
    std::string_view session_id, std::string_view tool_use_id, const SessionPhase& next, UtcTime log_time)
{
    std::lock_guard lock(m_mutex);
    auto it = m_fields->sessions.find(std::string(session_id));
    if (it == m_fields->sessions.end())
        return false;
    SessionState& session = it->second;
    const PermissionContext* ctx = session.phase.approval();
    if (!ctx || ctx->resolvable || ctx->tool_use_id != tool_use_id)
        return false;
    // log_time can only move last_update forward. Only a move to processing clears unread, and
    // finish_change may also prune.
    session.phase = next;
    session.phase_since = m_clock.utc_now();
    session.last_update = std::max(session.last_update, log_time);
    session.attention_at.reset();
    if (next.is(PhaseKind::Processing))
        session.is_unread = false;
    finish_change(*m_fields, m_clock.mono_now());
    return true;
}

void SessionStore::replace_sessions(std::vector<SessionState> sessions)
{
    // The map is built before the lock is taken, to keep the locked section short; a duplicate id
    // keeps the last session given. departed is left untouched.
    SessionMap map;
    for (SessionState& session : sessions) {
        // The id is copied first because the session itself is moved into the map on the next
        // line.
        std::string id = session.id;
        map.insert_or_assign(std::move(id), std::move(session));
    }
    std::lock_guard lock(m_mutex);
    m_fields->sessions = std::move(map);
    m_fields->token_histories.clear();
    m_fields->keep_alive.clear();
    m_fields->dirty = false;
    m_fields->change_time.reset();
    rebuild_snapshots(*m_fields);
}

const TokenHistories::value_type* find_token_history_entry(const TokenHistories& histories, const SessionState& session)
{
    // Lookup order gives the Claude id priority over the Codex id, and the Codex id over the
    // session's own id; the first key that has a history wins.
    if (histories.empty())
        return nullptr;
    const std::string* keys[] = {
        session.claude_session_id ? &*session.claude_session_id : nullptr,
        session.codex_session_id ? &*session.codex_session_id : nullptr,
        &session.id,
    };
    for (const std::string* key : keys) {
        if (!key)
            continue;
        auto it = histories.find(*key);
        if (it != histories.end())
            return &*it;
    }
    return nullptr;
}

const TokenHistory* find_token_history(const TokenHistories& histories, const SessionState& session)
{
    const TokenHistories::value_type* entry = find_token_history_entry(histories, session);
    return entry ? &entry->second : nullptr;
}

std::optional<TokenHistory> SessionStore::token_history_for_session(const SessionState& session) const
{
    std::lock_guard lock(m_mutex);
    if (const TokenHistory* history = find_token_history(m_fields->token_histories, session))
        return *history;
    return std::nullopt;
}

std::optional<SessionState> SessionStore::find_session_awaiting_tool(std::string_view tool_use_id) const
{
    // The snapshot is taken under the lock and then scanned without it; the first match in
    // snapshot order is returned as a copy.
    SessionListPtr list = all_sessions();
    for (const SessionState& session : *list) {
        const PermissionContext* ctx = session.phase.approval();
        if (ctx && ctx->tool_use_id == tool_use_id)
            return session;
    }
    return std::nullopt;
}

std::optional<std::string> SessionStore::approval_session_id(std::string_view tool_use_id) const
{
    std::optional<SessionState> session = find_session_awaiting_tool(tool_use_id);
    if (!session)
        return std::nullopt;
    return std::move(session->id);
}

std::optional<PermissionContext> SessionStore::pending_approval_snapshot() const
{
    SessionListPtr list = all_sessions();
    // first_awaiting_approval returns only sessions waiting for approval, which is what lets
    // approval() be dereferenced here.
    if (const SessionState* session = first_awaiting_approval(*list))
        return *session->phase.approval();
    return std::nullopt;
}

SessionList SessionStore::focusable_sessions(const IdSet* live) const
{
    SessionListPtr list = all_sessions();
    SessionList result;
    for (const SessionState& session : *list) {
        if (is_focusable(session, live))
            result.push_back(session);
    }
    return result;
}

void SessionStore::sweep_sessions(const IdSet* live, UtcTime now)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> removed;
    // Ids are collected first and erased afterwards, so the map is never modified while it is
    // being iterated.
    for (const auto& [id, session] : m_fields->sessions) {
        if (should_sweep(session, live, now))
            removed.push_back(id);
    }
    // Departure records older than 24 hours are dropped on every sweep, even one that removes no
    // session.
    std::erase_if(m_fields->departed, [&](const auto& entry) { return now - entry.second > departed_session_memory; });
    if (removed.empty())
        return;
    for (const std::string& id : removed) {
        note_departed(*m_fields, m_fields->sessions.at(id));
        m_fields->sessions.erase(id);
        // Only a history filed under the session id itself is erased here; histories under Claude
        // or Codex ids stay until a prune drops them.
        m_fields->token_histories.erase(id);
    }
    rebuild_snapshots(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

void SessionStore::install_token_histories(TokenHistories histories)
{
    std::lock_guard lock(m_mutex);
    m_fields->token_histories = std::move(histories);
    ++m_fields->generation;
}

void SessionStore::set_keep_alive(IdSet ids)
{
    std::lock_guard lock(m_mutex);
    if (m_fields->keep_alive == ids)
        return;
    m_fields->keep_alive = std::move(ids);
    prune_sessions(*m_fields);
    havrel::mark_changed(*m_fields, m_clock.mono_now());
}

void SessionStore::record_token_sample(const std::string& key, UtcTime time, int64_t tokens)
{
    std::lock_guard lock(m_mutex);
    // A default phase is used when no session matches. The sessions map is unordered, so with
    // several matches the phase comes from whichever one the iteration reaches first.
    SessionPhase phase;
    for (const auto& [id, session] : m_fields->sessions) {
        if (session.claude_session_id == key || session.codex_session_id == key || session.id == key) {
            phase = session.phase;
            break;
        }
    }
    // operator[] creates an empty history the first time a key is seen.
    havrel::record_token_sample(m_fields->token_histories[key], time, tokens, phase);
    ++m_fields->generation;
}

void SessionStore::record_token_sample(const std::string& key, UtcTime time, int64_t tokens, const SessionPhase& phase)
{
    std::lock_guard lock(m_mutex);
    havrel::record_token_sample(m_fields->token_histories[key], time, tokens, phase);
    ++m_fields->generation;
}

std::vector<std::string> SessionStore::dump_lines() const
{
    std::lock_guard lock(m_mutex);
    return store_dump_lines(*m_fields);
}

void SessionStore::clear_sessions()
{
    std::lock_guard lock(m_mutex);
    // keep_alive, departed and change_time survive the clear. Because the lists are replaced
    // directly instead of rebuilt, the generation is bumped here by hand.
    m_fields->sessions.clear();
    m_fields->token_histories.clear();
    m_fields->all_sessions = empty_list();
    m_fields->unread_sessions = empty_list();
    ++m_fields->generation;
    m_fields->dirty = false;
}

std::optional<SessionList> SessionStore::take_for_save()
{
    std::lock_guard lock(m_mutex);
    if (!m_fields->dirty)
        return std::nullopt;
    m_fields->dirty = false;
    m_fields->change_time.reset();
    // The save copy follows snapshot order: the newest 20 plus any kept-alive sessions.
    return persistable_sessions(*m_fields->all_sessions, m_fields->keep_alive);
}

void SessionStore::install_loaded_sessions(SessionMap sessions)
{
    std::lock_guard lock(m_mutex);
    m_fields->sessions = std::move(sessions);
    // The rebuild advances the generation, but dirty is left as it was, so loading alone never
    // triggers a save.
    rebuild_snapshots(*m_fields);
}

} // namespace havrel
