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

} // namespace havrel
