// Bringing a session's terminal forward on a Linux desktop: the terminal's window found from
// what the hook recorded, the session's pane selected inside tmux, kitty or WezTerm, and the
// window activated through the window manager; the focus worker and the current-session
// probe that stand where the iTerm2 ones stand on a Mac.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/oneshot.h"
#include "common/program_runner.h"
#include "common/result.h"
#include "session/terminal_facts.h"

namespace havrel {

class FocusRequest;

// An X window id (the platform layer's DesktopWindow).
using TerminalWindow = std::uint32_t;

// What the desktop backend asks of the window system and of /proc. The application wires the
// platform's X connection in; an unset function finds nothing.
struct DesktopOps {
    // The managed window that holds a window (a terminal's WINDOWID may name its widget).
    std::function<std::optional<TerminalWindow>(TerminalWindow)> client_of;
    // Every managed window of the nearest of these processes that has one, the highest in
    // the stacking order first: one process may run several windows.
    std::function<std::vector<TerminalWindow>(std::span<const std::int32_t>)> windows_of_pids;
    // A managed window's process (_NET_WM_PID) and title; none when it does not say.
    std::function<std::optional<std::int32_t>(TerminalWindow)> pid_of;
    std::function<std::optional<std::string>(TerminalWindow)> title_of;
    std::function<std::optional<TerminalWindow>()> active_window;
    std::function<Result<void>(TerminalWindow)> activate;
    // Asks GNOME Terminal, at the unique bus name `service`, to show its tab `uuid` in its
    // window; an error unless the owner of `service` is one of `owners` and has that tab.
    std::function<Result<void>(
        const std::string& service, const std::string& uuid, std::span<const std::int32_t> owners)>
        present_gnome_terminal_screen;
    // The UUID of the one tab of the GNOME Terminal at `service` whose title is `title`; none
    // when no tab or several have it; an error unless the owner of `service` is one of
    // `owners`.
    std::function<Result<std::optional<std::string>>(
        const std::string& service, const std::string& title, std::span<const std::int32_t> owners)>
        gnome_terminal_tab_titled;
    // A variable of a process's environment, and a process's ancestors (nearest first).
    std::function<std::optional<std::string>(std::int32_t pid, std::string_view name)> environment_of;
    std::function<std::vector<std::int32_t>(std::int32_t pid)> ancestors_of;
    // A process's children and working folder.
    std::function<std::vector<std::int32_t>(std::int32_t pid)> children_of;
    std::function<std::optional<std::string>(std::int32_t pid)> cwd_of;
    // When a process started (none when it is gone), and this boot's id.
    std::function<std::optional<std::uint64_t>(std::int32_t pid)> start_time_of;
    std::function<std::optional<std::string>()> boot_id;

    // /proc for the last six; no window system.
    static DesktopOps without_windows();
};

// How one focus request ended.
struct FocusOutcome {
    enum class Kind {
        Activated, // the terminal's window was asked to come forward
        Selected, // the pane was selected in its terminal, whose window was not found
        NotFound, // nothing identifies a terminal that still exists
        Ambiguous, // the terminal runs several windows and nothing tells which is the session's
    };
    std::string session_id;
    Kind kind = Kind::NotFound;
    std::optional<TerminalWindow> window {};

    bool operator==(const FocusOutcome&) const = default;
};

// What a session's terminal is looked for by: the facts its hooks recorded and its folder
// (which a terminal's window title may name).
struct TerminalTarget {
    TerminalFacts facts;
    std::string folder;

    bool operator==(const TerminalTarget&) const = default;
};

// The windows found for sessions, kept with the target they were found from, so the probe
// does not look again for a session whose facts have not changed. Shared by the focus worker
// and the probe threads.
class TerminalWindowCache {
public:
    std::optional<TerminalWindow> window_for(const std::string& session_id, const TerminalTarget& target) const;
    void remember(const std::string& session_id, const TerminalTarget& target, TerminalWindow window);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<TerminalTarget, TerminalWindow>> m_windows;
};

// Focus outcomes from the worker to the idle tick.
class FocusOutcomes {
public:
    void push(FocusOutcome outcome);
    std::vector<FocusOutcome> take();

private:
    std::mutex m_mutex;
    std::vector<FocusOutcome> m_outcomes;
};

// The sessions' recorded terminals, looked up by session id (the store's sessions); none for a
// session that no hook described.
using TerminalTargetLookup = std::function<std::optional<TerminalTarget>(const std::string& session_id)>;

// Everything the desktop backend's threads share; owned by TerminalParts.
struct DesktopTerminal {
    DesktopOps ops;
    TerminalTargetLookup target_of;
    std::string home; // for titles that write the home folder as "~"
    std::shared_ptr<TerminalWindowCache> windows = std::make_shared<TerminalWindowCache>();
    std::shared_ptr<FocusOutcomes> outcomes = std::make_shared<FocusOutcomes>();
};

// tmux's clients showing the session of the pane, the most recently active first:
// "tmux -S <socket> list-clients -t <pane> -F '#{client_activity} #{client_pid}'".
std::vector<std::int32_t> tmux_client_pids(ProgramRunner& runner, const TerminalFacts& facts);

// The facts that still describe running processes. An ancestor counts while it runs with the
// start time recorded for it in this boot; one that does not (it ended, its pid names another
// process now, or no start time or boot id was recorded) stays in its place as 0, so the chain
// still says which process stood below which. Empty when ancestors were recorded and none of
// them runs any more, or they were recorded in another boot.
TerminalFacts live_facts(const TerminalFacts& facts, const DesktopOps& ops);

// Of live facts, the processes that may own the session's window or bus name: the running
// ancestors whose process below them in the chain (the session's own tab or window) still
// runs. A terminal whose child of the session has ended shows the session nowhere, though its
// other windows live on.
std::vector<std::int32_t> window_owners(const TerminalFacts& live);

// Whether the facts name a GNOME Terminal tab: its screen path and its server's unique bus
// name, well formed, with ancestors to check the name against.
bool has_gnome_terminal_tab(const TerminalFacts& facts);

// Whether a window title shows the folder the way a shell's prompt titles its window: the
// folder alone, or after "user@host:" (with or without a blank, as Debian's bash, zsh and
// others write it; Debian's chroot name may stand in parentheses before), the folder's path
// whole or with the home folder written "~". A title that merely contains the folder (an
// editor's "notes.txt (~/projA) - VIM") does not.
bool title_names_folder(std::string_view title, std::string_view folder, std::string_view home);

// Where a search for the session's window ended.
struct WindowSearch {
    enum class Kind { Found, NotFound, Ambiguous };
    Kind kind = Kind::NotFound;
    std::optional<TerminalWindow> window {};
    std::size_t candidates = 0; // the terminal's windows, when Ambiguous

    bool operator==(const WindowSearch&) const = default;
};

// The window of the session's terminal, from live facts (live_facts), found without starting
// a program where the facts allow: inside tmux the window of a client showing the pane's
// session (its WINDOWID, else its ancestors' window); otherwise the window holding WINDOWID
// when that window belongs to one of the window_owners, else the windows of the nearest running
// ancestor that has any, when it is one of the window_owners (else none: the session's own
// window has closed). One process may run several windows (GNOME Terminal, lxterminal): then
// only the one window whose title names the session's folder (title_names_folder) is taken,
// and only while no other tab of the terminal (no other child of its process) works in that
// folder, since the title may be that tab's; otherwise none (Ambiguous). `lookups` says
// whether tmux may be asked (the probe never asks).
enum class TmuxLookup { Ask, Skip };
WindowSearch find_terminal_window(
    const TerminalTarget& target, const DesktopTerminal& desktop, ProgramRunner& runner, TmuxLookup lookups);

// The window of a session's terminal: the one found for the same live facts before
// (desktop.windows), else the one find_terminal_window finds from them, then remembered.
std::optional<TerminalWindow> session_window(const DesktopTerminal& desktop, const std::string& session_id,
    const TerminalTarget& target, ProgramRunner& runner, TmuxLookup lookups);

// Selects the session's pane inside its terminal: tmux select-window and select-pane, kitty's
// "@ focus-window", WezTerm's "cli activate-pane"; each only when its facts are well formed
// and, for kitty and WezTerm, their program is on PATH. True when one of them succeeded.
bool select_terminal_pane(const TerminalFacts& facts, ProgramRunner& runner);

// One request: the pane selected; a GNOME Terminal tab shown through the terminal's own bus
// interface (when its server is one of the window_owners); else the window found and
// activated. Facts of processes that have gone are not used (live_facts).
FocusOutcome focus_terminal(const std::string& session_id, const std::optional<TerminalTarget>& target,
    const DesktopTerminal& desktop, ProgramRunner& runner);

// Body of the focus worker thread: each request after its quiet period, until nothing is
// pending; every outcome goes to desktop.outcomes.
void desktop_focus_worker(std::shared_ptr<FocusRequest> request, std::shared_ptr<const DesktopTerminal> desktop,
    std::shared_ptr<ProgramRunner> runner);

// Body of the current-session probe: the session whose terminal window is the active one,
// taking `candidates` in order (the pending session first); none when the window manager
// names no active window or no candidate's window is it. Runs no program.
using CurrentIdSender = OneShotSender<std::optional<std::string>>;
void current_desktop_session(const DesktopTerminal& desktop,
    const std::vector<std::pair<std::string, TerminalTarget>>& candidates, CurrentIdSender sender);

} // namespace havrel
