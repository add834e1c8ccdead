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

// Everything the store's one mutex guards: seen only by the session layer (store_fields.h).
struct StoreFields;

// What the store dumps written so far said, so that the next one says only what is new:
// a session's line once, and again when its ids change or one of its keys gains or loses
// a token history (not when a history only grows); a history's line once per key; the
// heading line before them whenever anything is written. Nothing while nothing changes.
class StoreDumpLog {
public:
    std::vector<std::string> new_lines(const StoreFields& fields);

private:
    // What each line written says, by what it is about ("store dump", a session id or
    // a history key); entries of what went away are dropped.
    std::unordered_map<std::string, std::string> m_said;
};

// One frame's view of the store: the shared sorted list and the histories of its sessions.
struct SessionsWithHistories {
    SessionListPtr all; // snapshot order; never null
    TokenHistories histories; // under the store's keys (session, Claude or Codex id)
};

constexpr std::size_t session_prune_limit = 20;
// How long the store remembers a session that the sweep or the prune removed: longer
// than any window in which transcript activity is looked for.
constexpr std::chrono::hours departed_session_memory { 24 };

// Snapshot order: createdAt descending, then id ascending by bytes.
bool snapshot_order_less(const SessionState& a, const SessionState& b);

// The first session of a snapshot-ordered list that waits for approval: the one the approval
// card shows and the one that Allow, Deny and the first two shortcut slots answer. Null when
// none waits.
const SessionState* first_awaiting_approval(const SessionList& sessions);
// How many sessions of the list wait for approval.
std::size_t count_awaiting_approval(const SessionList& sessions);

// Whether the session waits on a permission request that the island can still answer:
// one whose hook command waits for the answer (keep_resolvable_only marks the others).
// Like a live terminal's, such a session outlasts the prune until the request ends.
bool holds_open_request(const SessionState& session);

// The first 20 of a snapshot-ordered list, then those of the rest kept alive or holding
// an open request.
SessionList persistable_sessions(const SessionList& list, const IdSet& keep_alive);

// The history of a session: the one filed under its Claude session id, else under its Codex
// session id, else under its own id; null when none is filed. The entry form gives its key too.
const TokenHistories::value_type* find_token_history_entry(
    const TokenHistories& histories, const SessionState& session);
const TokenHistory* find_token_history(const TokenHistories& histories, const SessionState& session);

// The first 8 bytes of an id, or the whole id when it is shorter or when the cut
// would split a UTF-8 character.
std::string_view short_id(std::string_view id);

// A session waiting on a permission request that only its terminal can answer: the request
// came from a log, or its hook command has gone (answered or abandoned in the terminal, timed
// out, or lost with a restart).
struct UnanswerableRequest {
    std::string session_id;
    std::optional<std::string> claude_session_id;
    std::optional<std::string> codex_session_id;
    std::string tool_use_id;
    UtcTime since {}; // when the session began to wait on it, as far as the store knows
};

class SessionStore {
public:
    explicit SessionStore(const Clock& clock = system_clock());
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    const Clock& clock() const { return m_clock; }

    // Readers take one lock and one reference count, never a copy of the list.
    SessionListPtr all_sessions() const;
    SessionListPtr unread_sessions() const;
    // The sorted list and a copy of the token histories of its sessions, in one hold of
    // the lock: what one frame of the island is built from.
    SessionsWithHistories sessions_with_histories() const;
    uint64_t generation() const;
    bool is_dirty() const;
    std::optional<MonoTime> change_time() const;

    // Sets dirty and the change time.
    void mark_changed();

    void mark_all_read();
    void mark_session_read(std::string_view id);
    // The session, when it waits for approval (on tool_use_id, when given), moves on to processing.
    void mark_approval_answered(std::string_view id, std::optional<std::string_view> tool_use_id = std::nullopt);
    // Shows `note` (a terminal note, is_terminal_note) as the session's status text; with
    // none, takes a terminal note away again (no other text). True when the session changed.
    bool set_terminal_note(std::string_view id, std::optional<std::string_view> note);
    // Every session waiting on a request whose id is not in held (the requests whose
    // hook command is still connected) keeps waiting, but only its terminal can answer
    // it: resolvable becomes false. Rebuilds and marks changed when a session changed.
    void keep_resolvable_only(const IdSet& held);
    // The sessions waiting on a request that only their terminal can answer.
    std::vector<UnanswerableRequest> unanswerable_requests() const;
    // The session's log shows its turn past the request it waits on, which no hook command
    // waits on any more: the session moves on to `next` (processing, waiting for input or ended,
    // with attention and unread as a status event of that phase sets them), its lastUpdate to at
    // least log_time. Nothing when it waits on another request, or on one the island can
    // answer. True when the session moved.
    bool settle_request(
        std::string_view session_id, std::string_view tool_use_id, const SessionPhase& next, UtcTime log_time);
    // Installs the sessions with no token histories and an empty keep-alive set; dirty
    // and change time cleared.
    void replace_sessions(std::vector<SessionState> sessions);
    // Replaces every token history (the demo's); the generation moves, the changed mark
    // does not.
    void install_token_histories(TokenHistories histories);
    std::optional<TokenHistory> token_history_for_session(const SessionState& session) const;
    std::optional<SessionState> find_session_awaiting_tool(std::string_view tool_use_id) const;
    std::optional<std::string> approval_session_id(std::string_view tool_use_id) const;
    // A copy of the request of first_awaiting_approval in the all-sessions snapshot.
    std::optional<PermissionContext> pending_approval_snapshot() const;
    // live: the island's live-terminal id set, null before the first session-list answer.
    SessionList focusable_sessions(const IdSet* live) const;
    void sweep_sessions(const IdSet* live, UtcTime now);

    // The live terminal ids (upper case) kept from the prune: on a change, prunes and
    // marks changed.
    void set_keep_alive(IdSet ids);

    // Adds tokens at time to the history filed under key, bucketed by the phase of the
    // first session filed under key (idle when none), or by the phase given. Histories
    // are not saved: the generation moves, the changed mark does not.
    void record_token_sample(const std::string& key, UtcTime time, int64_t tokens);
    void record_token_sample(const std::string& key, UtcTime time, int64_t tokens, const SessionPhase& phase);

    // The store dump, one text per line without the "havrel: " prefix; formatted under
    // the lock, so the caller writes it after the lock is released.
    std::vector<std::string> dump_lines() const;
    // The lines of the dump that say what the log has not yet written (StoreDumpLog).
    std::vector<std::string> dump_lines(StoreDumpLog& log) const;

    // The clear-sessions command's step under the lock: empty map and histories,
    // empty lists, generation + 1, dirty cleared.
    void clear_sessions();

    // When dirty: clears dirty and the change time and returns the sessions to save.
    std::optional<SessionList> take_for_save();

    // Installs a freshly loaded map and rebuilds; histories, keep-alive set, dirty
    // and change time stay as they are.
    void install_loaded_sessions(SessionMap sessions);

private:
    // The session layer's own operations reach the fields through store_fields.h.
    template<typename F> friend decltype(auto) with_store_fields(SessionStore& store, F&& f);

    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::unique_ptr<StoreFields> m_fields; // never null
};

} // namespace havrel
