// Terminals over a fake window system, for the tests of what a focus, the probe or Launch
// Terminal does with a session's terminal: each window is its own managed window, made by the
// process of the same number, which has run since boot "b0" started.
#pragma once

#include <cstdint>

#include "integration/terminal/desktop_focus.h"

namespace havrel::testing {

inline std::int32_t process_of_window(TerminalWindow window)
{
    return static_cast<std::int32_t>(window & 0x3fffffffU) | 1;
}

// What the hook records in such a terminal: its WINDOWID and its process.
inline TerminalFacts terminal_in_window(TerminalWindow window)
{
    return TerminalFacts {
        .window_id = window, .ancestors = { process_of_window(window) }, .ancestor_starts = { 1 }, .boot_id = "b0"
    };
}

// The window system and the processes of those terminals.
inline void windows_of_their_own(DesktopOps& ops)
{
    ops.client_of = [](TerminalWindow window) -> std::optional<TerminalWindow> { return window; };
    ops.pid_of = [](TerminalWindow window) -> std::optional<std::int32_t> { return process_of_window(window); };
    ops.start_time_of = [](std::int32_t) -> std::optional<std::uint64_t> { return 1; };
    ops.boot_id = [] { return std::optional<std::string>("b0"); };
}

} // namespace havrel::testing
