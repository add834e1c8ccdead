// Bringing an agent session's terminal pane to the front: the backend choice, the
// hand-off slot to the focus worker, the havrel-term program, and starting the user's
// terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/program_runner.h"
#include "common/terminal_binary.h"
#include "integration/terminal/desktop_focus.h"
#include "integration/terminal/focused_session.h"
#include "session/terminal_panes.h"

namespace havrel {

// `uses_own_terminal_backend`: whether the terminal backend setting selects
// havrel-term ("havrelTerm", "havrel-term" or "havrel_term", exactly) rather than the
// desktop's terminals (the setting's "iterm", named after the Mac's terminal), and
// havrel-term is installed: a setting that names a havrel-term that is not there falls back
// to the desktop's terminals, and says so in one line on standard error. Read from the
// setting on first use; changed only by reload().
class TerminalBackend {
public:
    using Loader = std::function<std::string()>;
    // Whether havrel-term is installed, asked with each read of a setting that selects it.
    using Installed = std::function<bool()>;
    // An empty loader reads load_terminal_backend_config; an empty `installed` takes
    // havrel-term as installed.
    explicit TerminalBackend(Loader load = {}, Installed installed = {});

    bool uses_own_terminal_backend() const;
    // ReloadTerminalBackend: reads the setting again.
    void reload();

private:
    bool read() const;

    Loader m_load;
    Installed m_installed;
    mutable std::shared_mutex m_lock;
    mutable std::optional<bool> m_own;
};

inline constexpr std::chrono::milliseconds focus_quiet_period { 45 };

// `FocusRequest`: the slot through which focus_session hands a session id to the focus
// worker. At most one worker exists; a newer request replaces a waiting one.
class FocusRequest {
public:
    struct Pending {
        std::string id;
        uint64_t generation = 0;

        bool operator==(const Pending&) const = default;
    };

    enum class Worker {
        Running, // the running worker picks the request up
        NeedsStart, // the caller must start a worker
    };

    // The quiet period is measured on this clock; it must outlive every worker.
    explicit FocusRequest(const Clock& clock = system_clock());

    // Producer: pending = (id, counter + 1), the worker woken.
    Worker submit(std::string id);
    // The worker asked for by submit could not be started: the next request tries again.
    void worker_not_started();

    // Worker: waits until the pending request has stood unreplaced for the quiet
    // period (a replacement starts the period again) and returns it. None when
    // nothing is pending: the worker has then been marked gone, in the same step, and
    // must end.
    std::optional<Pending> wait_quiet(std::chrono::milliseconds quiet = focus_quiet_period);
    // Worker: clears the pending request when it is still the given generation.
    void settle(uint64_t generation);

    // Wakes a waiting worker so that it reads the clock again (tests move a manual clock).
    void poke();

    std::optional<Pending> pending() const;
    uint64_t counter() const;
    bool worker_started() const;
    // How often the worker has looked at the slot after a wait, and the generation
    // whose quiet period it is waiting out (none when it is not waiting); tests use
    // them to move a manual clock only while the worker waits.
    uint64_t wakeups() const;
    std::optional<uint64_t> waiting_on() const;

private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Pending> m_pending;
    uint64_t m_counter = 0;
    bool m_worker_started = false;
    uint64_t m_wakeups = 0;
    std::optional<uint64_t> m_waiting_on;
};

// "havrel-term.lua" in the bundle's Resources folder, else in a "havrel-term" folder
// under the executable's folder or one of the five above.
std::optional<std::filesystem::path> find_terminal_config(const std::optional<std::filesystem::path>& executable);

// A pane number: optional '+' or '-', then ASCII digits only, within 64 bits.
std::optional<int64_t> parse_pane_id(std::string_view sid);

// Runs `executable cli activate-pane --pane-id <pane>` with null standard streams
// and waits for it; its outcome is ignored. Body of a short-lived thread.
void activate_terminal_pane(ProgramRunner& runner, const std::filesystem::path& executable, int64_t pane_id);

// Reads one environment variable: none when it is not set.
using TerminalEnv = std::function<std::optional<std::string>(std::string_view name)>;

// What focus_session and the terminal launcher work with; the application shell
// builds one and lends the parts to the HTTP server and the idle tick.
struct TerminalParts {
    std::shared_ptr<TerminalBackend> backend;
    std::shared_ptr<const TerminalPaneReader> panes;
    std::shared_ptr<FocusRequest> focus_request;
    std::shared_ptr<ProgramRunner> runner;
    std::optional<std::filesystem::path> executable; // the running executable
    ThreadStarter start_thread;
    // The desktop backend: the window system, the sessions' terminal facts, the outcomes.
    std::shared_ptr<DesktopTerminal> desktop;
    TerminalEnv env; // $TERMINAL, XDG_CURRENT_DESKTOP
    std::optional<std::filesystem::path> home;

    // Every part the real one, with the given pane cache and clock; the desktop backend
    // without a window system until the application wires one in.
    static TerminalParts real(std::shared_ptr<const TerminalPaneReader> panes, const Clock& clock = system_clock());
};

// Which terminals a launch may start: havrel-term first (when installed), or only the
// desktop's.
enum class TerminalSource { HavrelTermFirst, Desktop };

// The terminal a launch starts, in the order tried: havrel-term (when installed and the
// source allows it) with its configuration file; the program named by $TERMINAL;
// x-terminal-emulator (Debian's alternative); the terminal of the desktop named first in
// XDG_CURRENT_DESKTOP that has one (GNOME: gnome-terminal, KDE: konsole, XFCE:
// xfce4-terminal, ...). Programs are found over the absolute PATH entries. None with one
// line that says what was tried.
struct TerminalChoice {
    std::string program;
    std::vector<std::string> args;
};
Result<TerminalChoice> choose_terminal(
    const TerminalParts& parts, TerminalSource source = TerminalSource::HavrelTermFirst);

class TerminalFocus {
public:
    explicit TerminalFocus(TerminalParts parts);

    // `focus_session`: brings the terminal of the session sid to the front through the
    // configured backend, without waiting for any outside program. The desktop: the id
    // goes to the focus worker, which finds the terminal from the facts its hooks
    // recorded (an empty sid is reported on standard error). havrel-term: before any
    // pane state has arrived a terminal is started; otherwise a numeric sid activates
    // that pane and the focus worker brings its window forward.
    void focus_session(std::string_view sid);

    // `launch_terminal_app`: starts the chosen terminal (choose_terminal), detached, in
    // `folder` when that is a folder, else in the home folder. Nothing found: the line
    // "Havrel: no terminal to start: " and what was tried. A failed start: "Havrel:
    // failed to launch <program>: <error>".
    void launch_terminal_app(const std::optional<std::filesystem::path>& folder = std::nullopt,
        TerminalSource source = TerminalSource::HavrelTermFirst);

    // The tray's "Launch Terminal": the terminal of the backend in use (havrel-term with
    // the own backend, else the desktop's) in the folder of the session whose terminal
    // window is the active one now, else in `fallback`. `sessions` are the candidates,
    // newest first; with havrel-term the session of its focused pane is tried first. The
    // window is looked for on a thread of its own, which then starts the terminal.
    void launch_in_focused_session(
        std::vector<SessionTerminal> sessions, std::optional<std::filesystem::path> fallback);

    const TerminalParts& parts() const { return m_parts; }

private:
    // Hands the id to the focus worker, starting one when none runs.
    void bring_forward(std::string_view sid);

    TerminalParts m_parts;
};

} // namespace havrel
