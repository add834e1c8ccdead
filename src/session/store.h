// The one shared home of all sessions and their token histories.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "session/session.h"
#include "session/token_history.h"

namespace havrel {

using SessionList = std::vector<SessionState>;
// An immutable list shared with readers; replaced as a whole, never edited.
using SessionListPtr = std::shared_ptr<const SessionList>;
using IdSet = std::unordered_set<std::string>;
using SessionMap = std::unordered_map<std::string, SessionState>;
using TokenHistories = std::unordered_map<std::string, TokenHistory>;

constexpr std::size_t session_prune_limit = 20;

// Everything the store's one mutex guards.
struct StoreFields {
    std::optional<MonoTime> change_time; // when last marked changed
    MonoTime dirty_since {}; // when marked changed while clean: the oldest unsaved change
    SessionMap sessions; // key == session id
    SessionListPtr all_sessions; // never null; snapshot order
    SessionListPtr unread_sessions; // never null; snapshot order
    IdSet keep_alive; // live iTerm2 session ids, upper case
    TokenHistories token_histories; // by session, Claude or Codex id
    uint64_t generation = 0;
    bool dirty = false;
};

// Snapshot order: createdAt descending, then id ascending by bytes.
bool snapshot_order_less(const SessionState& a, const SessionState& b);

// The first session of a snapshot-ordered list that waits for approval: the one the approval
// card shows and the one that Allow, Deny and the first two shortcut slots answer. Null when
// none waits.
const SessionState* first_awaiting_approval(const SessionList& sessions);

// Steps of larger operations; the caller holds the lock.
void rebuild_snapshots(StoreFields& fields);
void prune_sessions(StoreFields& fields);
void mark_changed(StoreFields& fields, MonoTime now);
// Removes and returns the sessions filed under the Claude and Codex ids that differ
// from target, newest lastUpdate first (stable: Claude before Codex).
std::vector<SessionState> take_sessions_by_agent_ids(SessionMap& sessions, std::string_view target,
    const std::optional<std::string>& claude_session_id, const std::optional<std::string>& codex_session_id);
// The first 20 of a snapshot-ordered list, then those of the rest kept alive.
SessionList persistable_sessions(const SessionList& list, const IdSet& keep_alive);

// The history of a session: the one filed under its Claude session id, else under its Codex
// session id, else under its own id; null when none is filed. The entry form gives its key too.
const TokenHistories::value_type* find_token_history_entry(
    const TokenHistories& histories, const SessionState& session);
const TokenHistory* find_token_history(const TokenHistories& histories, const SessionState& session);

class SessionStore {
public:
    explicit SessionStore(const Clock& clock = system_clock());
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    const Clock& clock() const { return m_clock; }

    // Runs f(StoreFields&) under the lock. f must not block or do I/O.
    template<typename F> decltype(auto) with_lock(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_fields);
    }

    // Readers take one lock and one reference count, never a copy of the list.
    SessionListPtr all_sessions() const;
    SessionListPtr unread_sessions() const;
    uint64_t generation() const;
    bool is_dirty() const;
    std::optional<MonoTime> change_time() const;

    // Sets dirty and the change time.
    void mark_changed();

    void mark_all_read();
    void mark_session_read(std::string_view id);
    void mark_approval_answered(std::string_view id);
    void replace_sessions(std::vector<SessionState> sessions);
    std::optional<TokenHistory> token_history_for_session(const SessionState& session) const;
    std::optional<SessionState> find_session_awaiting_tool(std::string_view tool_use_id) const;
    std::optional<std::string> approval_session_id(std::string_view tool_use_id) const;
    // A copy of the request of first_awaiting_approval in the all-sessions snapshot.
    std::optional<PermissionContext> pending_approval_snapshot() const;
    // live: the island's live-terminal id set, null before the first iTerm2 answer.
    SessionList focusable_sessions(const IdSet* live) const;
    void sweep_sessions(const IdSet* live, UtcTime now);

    // The clear-sessions command's step under the lock: empty map and histories,
    // empty lists, generation + 1, dirty cleared.
    void clear_sessions();

    // When dirty: clears dirty and the change time and returns the sessions to save.
    std::optional<SessionList> take_for_save();

    // Installs a freshly loaded map and rebuilds; histories, keep-alive set, dirty
    // and change time stay as they are.
    void install_loaded_sessions(SessionMap sessions);

private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    StoreFields m_fields;
};

} // namespace havrel
