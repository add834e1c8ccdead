// Keeps the held permission requests and the sessions waiting on them in step: closes the
// requests whose session stopped waiting without an answer from the island, so their hook
// commands end instead of waiting out their time-out, and marks the sessions whose hook
// command has gone as answerable only in their terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "intake/socket_server.h"
#include "session/store.h"

namespace havrel {

class ApprovalWatch {
public:
    // Called by the main thread after each pass that applied events or changed the
    // store. `sessions` is the current all-sessions list; `applied_request_ids` are
    // the tool-use ids of the "waiting_for_approval" events applied in this pass.
    // A held request is closed when its id was waiting before and is no longer (the
    // request was answered in the terminal, or the session was swept, pruned or
    // cleared), or when its own event was applied and left no session waiting on it.
    // A request whose event is still queued is never touched.
    void update(
        const SessionList& sessions, const std::vector<std::string>& applied_request_ids, PendingApprovals& approvals);

    // The main thread's step after the queued events of a pass are applied: update, then
    // release_abandoned_approvals when `release`. Each runs only when what it reads has
    // changed since its last run (the store's session list, the held requests, applied
    // requests), since on unchanged inputs neither changes anything.
    void after_pass(SessionStore& store, const std::vector<std::string>& applied_request_ids,
        PendingApprovals& approvals, bool release);

private:
    std::unordered_set<std::string> m_waiting;
    // The session list of the last update, and the list and the held requests' generation
    // that the last release saw; held so that a new list never takes an old one's address.
    SessionListPtr m_updated;
    SessionListPtr m_released;
    std::optional<std::uint64_t> m_released_held;
};

// Called by the main thread on every tick outside demo mode, after the queued events are
// applied. Drops the held requests whose hook command has gone (its coding agent ended it
// when the user answered in the terminal, or it timed out), and leaves every session whose
// request is not held waiting, but answerable only in its terminal, until its next event.
// A request loaded at start is never held, since no connection survives a restart.
void release_abandoned_approvals(PendingApprovals& approvals, SessionStore& store);

} // namespace havrel
