// The session whose terminal window is the active one.
#include "integration/terminal/focused_session.h"

#include <algorithm>
#include <map>

namespace havrel {

namespace {

// GNOME Terminal runs all its windows in one process and its titles need not name a folder: a
// window's title is the title of the tab it shows, and the terminal's search provider says
// which of its tabs has that title, when only one has it. The session whose tab that is.
std::optional<std::size_t> session_of_shown_gnome_tab(
    const DesktopTerminal& desktop, std::span<const SessionTerminal> sessions, TerminalWindow active)
{
    const DesktopOps& ops = desktop.ops;
    if (!ops.gnome_terminal_tab_titled || !ops.pid_of || !ops.title_of)
        return std::nullopt;
    const std::optional<std::int32_t> pid = ops.pid_of(active);
    const std::optional<std::string> title = ops.title_of(active);
    if (!pid || !title || title->empty())
        return std::nullopt;
    const std::int32_t owner[] = { *pid };
    // Each terminal server is asked once: its tab with the window's title, if one alone has it.
    std::map<std::string, std::optional<std::string>> shown;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const TerminalFacts live = live_facts(sessions[i].facts, ops);
        if (!has_gnome_terminal_tab(live))
            continue;
        const std::vector<std::int32_t> owners = window_owners(live);
        if (std::find(owners.begin(), owners.end(), *pid) == owners.end())
            continue;
        const std::string& service = *live.gnome_terminal_service;
        auto asked = shown.find(service);
        if (asked == shown.end()) {
            auto tab = ops.gnome_terminal_tab_titled(service, *title, owner);
            asked = shown.emplace(service, tab.ok() ? tab.value() : std::nullopt).first;
        }
        if (asked->second && asked->second == gnome_terminal_screen_uuid(*live.gnome_terminal_screen))
            return i;
    }
    return std::nullopt;
}

} // namespace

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
    return session_of_shown_gnome_tab(desktop, sessions, *active);
}

} // namespace havrel
