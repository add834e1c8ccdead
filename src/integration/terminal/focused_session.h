// Which session's terminal has the keyboard focus: the window manager's active window compared
// with the windows of the sessions' terminals.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/program_runner.h"
#include "integration/terminal/desktop_focus.h"
#include "session/terminal_facts.h"

namespace havrel {

// A session with what its hook recorded of its terminal, and its working folder.
struct SessionTerminal {
    std::string id;
    TerminalFacts facts;
    std::string cwd;

    bool operator==(const SessionTerminal&) const = default;
};

// The index of the first of `sessions` whose terminal window is the active window. Each
// session's window is the one found for its facts and folder before (desktop.windows), else
// found anew as a click on its card finds it (facts of processes that have gone are not used;
// inside tmux, tmux is asked which client shows the pane) and remembered; a window that cannot
// be told apart from the terminal's others is no session's. Failing that, GNOME Terminal is
// asked which of its tabs has the active window's title: when one alone has it, the window
// shows that tab, and its session is the one. None when the window manager names no active
// window or none of the windows is it. It asks the window system and the terminal's bus
// interface, and may run tmux: call it off the main thread.
std::optional<std::size_t> session_in_active_window(
    const DesktopTerminal& desktop, std::span<const SessionTerminal> sessions, ProgramRunner& runner);

} // namespace havrel
