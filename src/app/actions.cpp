// Click actions: the approval card's answers.
#include "app/actions.h"

#include "app/app.h"
#include "app/shell_hooks.h"
#include "ui/action_ids.h"

namespace havrel {

void answer_first_approval(App& app, bool allow)
{
    const std::optional<PermissionContext> context = app.store->pending_approval_snapshot();
    if (!context)
        return;
    SessionStore& store = *app.store;
    if (app.demo_mode()) {
        if (auto id = store.approval_session_id(context->tool_use_id))
            store.mark_approval_answered(*id);
        app.island_needs_redraw = true;
        return;
    }
    if (auto session = store.find_session_awaiting_tool(context->tool_use_id); session && session->codex_session_id)
        focus_session_from_ui(app, session->id);
    if (context->resolvable || !allow) {
        // Deny answers even a request drawn without the button: a connection that is not held
        // (the Codex log's requests) is simply not written.
        if (app.approvals) {
            reply_permission_decision(
                *app.approvals, context->tool_use_id, allow ? PermissionDecision::Allow : PermissionDecision::Deny);
        }
        if (auto id = store.approval_session_id(context->tool_use_id))
            store.mark_approval_answered(*id);
    } else if (auto id = store.approval_session_id(context->tool_use_id)) {
        focus_session_from_ui(app, *id);
        store.mark_approval_answered(*id);
    }
    app.island_needs_redraw = true;
}

void handle_click(App& app, std::uint32_t action)
{
    switch (action) {
    case action_approval_allow:
        answer_first_approval(app, true);
        return;
    case action_approval_deny:
        answer_first_approval(app, false);
        return;
    default:
        return;
    }
}

} // namespace havrel
