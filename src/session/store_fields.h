// The store's fields and the steps its operations are made of: for the session layer (and
// its tests) only. Everything outside src/session goes through SessionStore's operations.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/store.h"

namespace havrel {

// Everything the store's one mutex guards.
struct StoreFields {
    std::optional<MonoTime> change_time; // when last marked changed
    MonoTime dirty_since {}; // when marked changed while clean: the oldest unsaved change
    SessionMap sessions; // key == session id
    SessionListPtr all_sessions; // never null; snapshot order
    SessionListPtr unread_sessions; // never null; snapshot order
    IdSet keep_alive; // the live terminal ids of the session-list answer, upper case
    // The ids and agent ids of the sessions that the sweep or the prune removed, with
    // their lastUpdate then: transcript activity no later than that does not bring them
    // back.
    std::unordered_map<std::string, UtcTime> departed;
    TokenHistories token_histories; // by session, Claude or Codex id
    uint64_t generation = 0;
    bool dirty = false;
};

// Runs f(StoreFields&) under the store's lock. f must not block or do I/O.
template<typename F> decltype(auto) with_store_fields(SessionStore& store, F&& f)
{
    std::lock_guard lock(store.m_mutex);
    return f(*store.m_fields);
}

// Steps of larger operations; the caller holds the lock.
void rebuild_snapshots(StoreFields& fields);
void prune_sessions(StoreFields& fields);
// Whether transcript activity at last_event under the key is older than the removal of
// the session it would bring back; forgets the removal otherwise.
bool departed_before(StoreFields& fields, const std::string& key, UtcTime last_event);
void mark_changed(StoreFields& fields, MonoTime now);
// Removes and returns the sessions filed under the Claude and Codex ids that differ
// from target, newest lastUpdate first (stable: Claude before Codex).
std::vector<SessionState> take_sessions_by_agent_ids(SessionMap& sessions, std::string_view target,
    const std::optional<std::string>& claude_session_id, const std::optional<std::string>& codex_session_id);
// Rebuilds the snapshots, prunes and marks changed: the end of every rule that changed a session.
void finish_change(StoreFields& fields, MonoTime now);

// The store dump's lines (see SessionStore::dump_lines).
std::vector<std::string> store_dump_lines(const StoreFields& fields);

} // namespace havrel
