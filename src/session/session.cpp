// Session phases and the predicates on status words and terminal keys.
#include "session/session.h"

#include <utility>

#include "common/unicode.h"

namespace havrel {

// This is the only factory that sets the context, which keeps approval() non-null exactly in this
// phase.
SessionPhase SessionPhase::waiting_for_approval(PermissionContext ctx)
{
    SessionPhase phase(PhaseKind::WaitingForApproval);
    phase.m_ctx = std::move(ctx);
    return phase;
}

std::string_view phase_kind_name(PhaseKind kind)
{
    switch (kind) {
    case PhaseKind::Idle:
        return "idle";
    case PhaseKind::Processing:
        return "processing";
    case PhaseKind::WaitingForInput:
        return "waitingForInput";
    case PhaseKind::WaitingForApproval:
        return "waitingForApproval";
    case PhaseKind::Compacting:
        return "compacting";
    case PhaseKind::Ended:
        return "ended";
    }
    // Reached only for a value outside the enumerators, which then reads as idle.
    return "idle";
}

bool is_busy_status(std::string_view status)
{
    // Trimming comes before lower-casing, so " Working\n" counts as busy; non-ASCII letters are
    // not folded.
    std::string word = ascii_lowercase(trim_unicode_whitespace(status));
    return word == "running_tool" || word == "processing" || word == "working";
}

bool is_iterm_session_key(std::string_view id)
{
    // Any other length is refused before the loop, so the loop indexes within bounds.
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // Positions 8, 13, 18 and 23 must hold '-'.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
            continue;
        }
        // Lower-case hex letters are refused, so only upper-case keys pass.
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-';
        if (!hex)
            return false;
    }
    return true;
}

} // namespace havrel
