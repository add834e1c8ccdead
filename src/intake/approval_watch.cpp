// Closes held permission requests that no session waits on any more.
#include "intake/approval_watch.h"

namespace havrel {

void ApprovalWatch::update(
    const SessionList& sessions, const std::vector<std::string>& applied_request_ids, PendingApprovals& approvals)
{
    std::unordered_set<std::string> waiting;
    for (const auto& session : sessions) {
        if (const auto* ctx = session.phase.approval())
            waiting.insert(ctx->tool_use_id);
    }
    for (const auto& id : m_waiting) {
        if (!waiting.contains(id))
            drop_pending_approval(approvals, id);
    }
    for (const auto& id : applied_request_ids) {
        if (!waiting.contains(id))
            drop_pending_approval(approvals, id);
    }
    m_waiting = std::move(waiting);
}

void ApprovalWatch::after_pass(
    SessionStore& store, const std::vector<std::string>& applied_request_ids, PendingApprovals& approvals, bool release)
{
    SessionListPtr sessions = store.all_sessions();
    if (!applied_request_ids.empty() || sessions != m_updated) {
        update(*sessions, applied_request_ids, approvals);
        m_updated = std::move(sessions);
    }
    if (!release)
        return;
    approvals.drop_closed();
    // Both are read before the release, so a change made meanwhile is seen by the next pass.
    const std::uint64_t held = approvals.generation();
    SessionListPtr before = store.all_sessions();
    if (m_released_held == held && before == m_released)
        return;
    std::vector<std::string> ids = approvals.ids();
    store.keep_resolvable_only(IdSet(ids.begin(), ids.end()));
    m_released_held = held;
    m_released = std::move(before);
}

void release_abandoned_approvals(PendingApprovals& approvals, SessionStore& store)
{
    approvals.drop_closed();
    // Taken after the events are applied: a connection is held before its event is
    // queued, so every applied request that still has its hook command is in the set.
    std::vector<std::string> ids = approvals.ids();
    store.keep_resolvable_only(IdSet(ids.begin(), ids.end()));
}

} // namespace havrel
