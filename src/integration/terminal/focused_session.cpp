// The session whose terminal window is the active one.
#include "integration/terminal/focused_session.h"

namespace havrel {

std::optional<std::size_t> session_in_active_window(
    const DesktopTerminal& desktop, std::span<const SessionTerminal> sessions, ProgramRunner& runner)
{
    if (!desktop.ops.active_window)
        return std::nullopt;
    const std::optional<TerminalWindow> active = desktop.ops.active_window();
    if (!active)
        return std::nullopt;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionTerminal& session = sessions[i];
        const TerminalTarget target { session.facts, session.cwd };
        if (session_window(desktop, session.id, target, runner, TmuxLookup::Ask) == active)
            return i;
    }
    return std::nullopt;
}

} // namespace havrel
