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
    // The managed window of the nearest of these processes.
    std::function<std::optional<TerminalWindow>(std::span<const std::int32_t>)> window_of_pids;
    std::function<std::optional<TerminalWindow>()> active_window;
    std::function<Result<void>(TerminalWindow)> activate;
    // A variable of a process's environment, and a process's ancestors (nearest first).
    std::function<std::optional<std::string>(std::int32_t pid, std::string_view name)> environment_of;
    std::function<std::vector<std::int32_t>(std::int32_t pid)> ancestors_of;

    // /proc for the last two; no window system.
    static DesktopOps without_windows();
};

// The text the card of a session shows when its terminal could not be found.
inline constexpr std::string_view terminal_not_found_text = "Terminal not found";

// How one focus request ended.
struct FocusOutcome {
    enum class Kind {
        Activated, // the terminal's window was asked to come forward
        Selected, // the pane was selected in its terminal, whose window was not found
        NotFound, // nothing identifies a terminal that still exists
    };
    std::string session_id;
    Kind kind = Kind::NotFound;
    std::optional<TerminalWindow> window {};

    bool operator==(const FocusOutcome&) const = default;
};

// The windows found for sessions, kept with the facts they were found from, so the probe does
// not look again for a session whose facts have not changed. Shared by the focus worker and
// the probe threads.
class TerminalWindowCache {
public:
    std::optional<TerminalWindow> window_for(const std::string& session_id, const TerminalFacts& facts) const;
    void remember(const std::string& session_id, const TerminalFacts& facts, TerminalWindow window);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<TerminalFacts, TerminalWindow>> m_windows;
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

// The sessions' recorded facts, looked up by session id (the store's sessions).
using TerminalFactsLookup = std::function<std::optional<TerminalFacts>(const std::string& session_id)>;

// Everything the desktop backend's threads share; owned by TerminalParts.
struct DesktopTerminal {
    DesktopOps ops;
    TerminalFactsLookup facts_of;
    std::shared_ptr<TerminalWindowCache> windows = std::make_shared<TerminalWindowCache>();
    std::shared_ptr<FocusOutcomes> outcomes = std::make_shared<FocusOutcomes>();
};

// tmux's clients showing the session of the pane, the most recently active first:
// "tmux -S <socket> list-clients -t <pane> -F '#{client_activity} #{client_pid}'".
std::vector<std::int32_t> tmux_client_pids(ProgramRunner& runner, const TerminalFacts& facts);

// The window of the session's terminal, found without starting a program where the facts
// allow: inside tmux the window of a client showing the pane's session (its WINDOWID, else
// its ancestors' window); otherwise the window holding WINDOWID, else the window of the
// nearest ancestor. `lookups` says whether tmux may be asked (the probe never asks).
enum class TmuxLookup { Ask, Skip };
std::optional<TerminalWindow> find_terminal_window(
    const TerminalFacts& facts, const DesktopOps& ops, ProgramRunner& runner, TmuxLookup lookups);

// Selects the session's pane inside its terminal: tmux select-window and select-pane, kitty's
// "@ focus-window", WezTerm's "cli activate-pane"; each only when its facts are well formed
// and, for kitty and WezTerm, their program is on PATH. True when one of them succeeded.
bool select_terminal_pane(const TerminalFacts& facts, ProgramRunner& runner);

// One request: the pane selected, then the window activated.
FocusOutcome focus_terminal(const std::string& session_id, const std::optional<TerminalFacts>& facts,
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
    const std::vector<std::pair<std::string, TerminalFacts>>& candidates, CurrentIdSender sender);

} // namespace havrel
