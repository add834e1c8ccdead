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

void release_abandoned_approvals(PendingApprovals& approvals, SessionStore& store)
{
    approvals.drop_closed();
    // Taken after the events are applied: a connection is held before its event is
    // queued, so every applied request that still has its hook command is in the set.
    std::vector<std::string> ids = approvals.ids();
    store.keep_resolvable_only(IdSet(ids.begin(), ids.end()));
}

} // namespace havrel
