// focus_session, the focus hand-off slot, finding havrel-term and starting a terminal.
#include "integration/terminal/terminal_focus.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include <sys/stat.h>

#include "common/home.h"
#include "common/log.h"
#include "integration/install/bundle_install.h"
#include "session/settings_files.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// How many folders the source-tree lookups try: the executable's and five above.
constexpr int source_tree_depth = 6;

bool path_exists(const fs::path& path)
{
    struct stat info { };
    // stat follows symlinks and succeeds for any kind of file, so a folder with the wanted name
    // also counts.
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<fs::path> executable_folder(const std::optional<fs::path>& executable)
{
    // A bare file name has no parent path, so there is no folder to search from.
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    return executable->parent_path();
}

// Calls f with dir and its ancestors, nearest first, at most `depth` folders;
// stops at the first path f returns.
template<typename F> std::optional<fs::path> search_upwards(fs::path dir, F&& f)
{
    // From /a/b/c the calls are /a/b/c, /a/b, /a and /; the root is its own parent, which ends the
    // walk before the depth limit.
    for (int i = 0; i < source_tree_depth; ++i) {
        if (auto found = f(dir))
            return found;
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

// The desktops' own terminals, by the names XDG_CURRENT_DESKTOP uses.
struct DesktopTerminalName {
    std::string_view desktop;
    std::string_view program;
};
// Desktops are taken in XDG_CURRENT_DESKTOP's order, and every table entry whose name matches the
// desktop is tried.
constexpr std::array<DesktopTerminalName, 9> desktop_terminals { {
    { "GNOME", "gnome-terminal" },
    { "KDE", "konsole" },
    { "XFCE", "xfce4-terminal" },
    { "MATE", "mate-terminal" },
    { "LXQt", "qterminal" },
    { "LXDE", "lxterminal" },
    { "X-Cinnamon", "gnome-terminal" },
    { "Budgie", "gnome-terminal" },
    { "Unity", "gnome-terminal" },
} };

std::optional<std::string> program_on_path(std::string_view name, const TerminalEnv& env)
{
    // Without an environment reader or a PATH value, the search is given an empty PATH.
    auto path = env ? env("PATH") : std::nullopt;
    auto found = find_program(name, path.value_or(""));
    if (!found.ok())
        return std::nullopt;
    return found.release_value();
}

std::optional<std::string> env_value(const TerminalEnv& env, std::string_view name)
{
    auto value = env ? env(name) : std::nullopt;
    // A variable set to the empty string counts as unset, so TERMINAL= falls through to the next
    // choice.
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

} // namespace

TerminalBackend::TerminalBackend(Loader load, Installed installed)
    : m_load(load ? std::move(load) : Loader(load_terminal_backend_config))
    , m_installed(std::move(installed))
{
}

bool TerminalBackend::read() const
{
    // The install check runs only when the setting selects havrel-term, and each fallback logs a
    // line, so a reload() that falls back logs again.
    if (!selects_havrel_term(m_load()))
        return false;
    if (!m_installed || m_installed())
        return true;
    log_havrel("the terminal setting names havrel-term, which is not installed: the desktop's terminals are used");
    return false;
}

bool TerminalBackend::uses_own_terminal_backend() const
{
    {
        std::shared_lock lock(m_lock);
        if (m_own)
            return *m_own;
    }
    // The shared lock is released before the exclusive one is taken, so another thread may have
    // filled m_own in between; the check below sees that.
    std::unique_lock lock(m_lock);
    // Read under the lock, so that two first readers say the fallback once.
    if (!m_own)
        m_own = read();
    return *m_own;
}

void TerminalBackend::reload()
{
    // The setting is read before locking, so the loader and the install check do not hold up
    // readers.
    bool own = read();
    std::unique_lock lock(m_lock);
    m_own = own;
}

FocusRequest::FocusRequest(const Clock& clock)
    : m_clock(clock)
{
}

FocusRequest::Worker FocusRequest::submit(std::string id)
{
    std::lock_guard lock(m_mutex);
    // Each submit gets a fresh generation, even for the same id, and replaces any request not yet
    // taken.
    m_pending = Pending { std::move(id), ++m_counter };
    // exchange returns the previous flag: the first submit after the worker ended gets NeedsStart
    // and sets the flag, so later ones get Running until the worker ends.
    bool running = std::exchange(m_worker_started, true);
    m_wake.notify_one();
    return running ? Worker::Running : Worker::NeedsStart;
}

void FocusRequest::worker_not_started()
{
    std::lock_guard lock(m_mutex);
    // The pending request stays; the next submit replaces it and, finding the flag clear, asks for
    // a start again.
    m_worker_started = false;
}

std::optional<FocusRequest::Pending> FocusRequest::wait_quiet(std::chrono::milliseconds quiet)
{
    std::unique_lock lock(m_mutex);
    // Clearing the flag under the same lock that found the slot empty means a later submit gets
    // NeedsStart, so no request waits without a worker.
    if (!m_pending) {
        m_worker_started = false;
        return std::nullopt;
    }
    Pending taken = *m_pending;
    // With a quiet period of 45 ms, generation 1 taken at 0 ms has its deadline at 45; generation
    // 2 noticed after a wake at 30 ms moves it to 75.
    MonoTime deadline = m_clock.mono_now() + quiet;
    for (;;) {
        MonoTime now = m_clock.mono_now();
        if (now >= deadline) {
            m_waiting_on.reset();
            return taken;
        }
        // The clock may be a manual one: wait in real time for what it says is left,
        // then look at it again.
        m_waiting_on = taken.generation;
        m_wake.wait_for(lock, deadline - now);
        ++m_wakeups;
        // A slot emptied during the wait ends the worker just as an empty slot at entry does.
        if (!m_pending) {
            m_waiting_on.reset();
            m_worker_started = false;
            return std::nullopt;
        }
        if (m_pending->generation != taken.generation) {
            taken = *m_pending;
            deadline = m_clock.mono_now() + quiet;
        }
    }
}

void FocusRequest::settle(uint64_t generation)
{
    std::lock_guard lock(m_mutex);
    // A request submitted while the worker handled an older one has a higher generation and stays
    // for the next wait_quiet.
    if (m_pending && m_pending->generation == generation)
        m_pending.reset();
}

void FocusRequest::poke()
{
    std::lock_guard lock(m_mutex);
    m_wake.notify_all();
}

std::optional<FocusRequest::Pending> FocusRequest::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_pending;
}

uint64_t FocusRequest::counter() const
{
    std::lock_guard lock(m_mutex);
    return m_counter;
}

bool FocusRequest::worker_started() const
{
    std::lock_guard lock(m_mutex);
    return m_worker_started;
}

uint64_t FocusRequest::wakeups() const
{
    std::lock_guard lock(m_mutex);
    return m_wakeups;
}

std::optional<uint64_t> FocusRequest::waiting_on() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting_on;
}

std::optional<fs::path> find_terminal_config(const std::optional<fs::path>& executable)
{
    auto dir = executable_folder(executable);
    if (!dir)
        return std::nullopt;
    // For /opt/h/bin/havrel the bundled file looked for is /opt/h/Resources/havrel-term.lua.
    if (dir->has_parent_path()) {
        auto contents = dir->parent_path();
        if (path_exists(contents)) {
            if (auto bundled = contents / "Resources" / "havrel-term.lua"; path_exists(bundled))
                return bundled;
        }
    }
    // Otherwise, nearest first: /opt/h/bin/havrel-term/havrel-term.lua, then
    // /opt/h/havrel-term/havrel-term.lua, and so on up to six folders.
    return search_upwards(*dir, [](const fs::path& s) -> std::optional<fs::path> {
        auto candidate = s / "havrel-term" / "havrel-term.lua";
        return path_exists(candidate) ? std::optional(candidate) : std::nullopt;
    });
}

std::optional<int64_t> parse_pane_id(std::string_view sid)
{
    std::string_view digits = sid;
    // "+12" gives 12 and "-7" gives -7; "", "+", "1a" and " 1" give none.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // from_chars takes a '-' but not a '+'.
    std::string_view number = sid.front() == '+' ? digits : sid;
    int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Twenty digits overflow int64_t, so from_chars reports out of range and the result is none.
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

void activate_terminal_pane(ProgramRunner& runner, const fs::path& executable, int64_t pane_id)
{
    Command command;
    command.program = executable.string();
    // The run's result is discarded, so nothing reports a failed activation.
    command.args = { "cli", "activate-pane", "--pane-id", std::to_string(pane_id) };
    (void)runner.run(command);
}

TerminalParts TerminalParts::real(std::shared_ptr<const TerminalPaneReader> panes, const Clock& clock)
{
    auto desktop = std::make_shared<DesktopTerminal>();
    desktop->ops = DesktopOps::without_windows();
    // The executable path is taken once and copied into the install check, which looks for
    // havrel-term again on every backend read.
    auto executable = current_executable();
    return {
        std::make_shared<TerminalBackend>(
            TerminalBackend::Loader {}, [executable] { return find_terminal_binary(executable).has_value(); }),
        std::move(panes),
        std::make_shared<FocusRequest>(clock),
        system_program_runner(),
        executable,
        start_detached_thread,
        std::move(desktop),
        [](std::string_view name) -> std::optional<std::string> {
            // The name is copied into a std::string because a string_view need not end in a null
            // character.
            const char* value = std::getenv(std::string(name).c_str());
            if (!value)
                return std::nullopt;
            return std::string(value);
        },
        home_dir(),
    };
}

Result<TerminalChoice> choose_terminal(const TerminalParts& parts, TerminalSource source)
{
    std::string tried;
    // Entries are joined with ", "; with the desktop source and nothing found, the error reads
    // "$TERMINAL (not set), x-terminal-emulator (not on PATH), the desktop's terminal
    // (XDG_CURRENT_DESKTOP not set)".
    auto also_tried = [&](const std::string& what) { tried += (tried.empty() ? "" : ", ") + what; };
    if (source == TerminalSource::HavrelTermFirst) {
        if (auto binary = find_terminal_binary(parts.executable)) {
            TerminalChoice choice { binary->string(), {} };
            // The arguments become ["--config-file", <path>, "start"], or only ["start"] when no
            // configuration file is found.
            if (auto config = find_terminal_config(parts.executable))
                choice.args = { "--config-file", config->string() };
            choice.args.emplace_back("start");
            return choice;
        }
        also_tried("havrel-term (not installed)");
    }
    if (auto named = env_value(parts.env, "TERMINAL")) {
        if (auto program = program_on_path(*named, parts.env))
            return TerminalChoice { *program, {} };
        also_tried("$TERMINAL (\"" + *named + "\" not found)");
    } else {
        also_tried("$TERMINAL (not set)");
    }
    if (auto program = program_on_path("x-terminal-emulator", parts.env))
        return TerminalChoice { *program, {} };
    also_tried("x-terminal-emulator (not on PATH)");
    auto desktops = env_value(parts.env, "XDG_CURRENT_DESKTOP");
    if (!desktops)
        return make_error(tried + ", the desktop's terminal (XDG_CURRENT_DESKTOP not set)");
    std::string_view rest = *desktops;
    std::string looked_for;
    // "ubuntu:GNOME" splits into "ubuntu", which matches nothing, and then "GNOME", which tries
    // gnome-terminal; empty segments match nothing.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view name = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view {} : rest.substr(colon + 1);
        for (const DesktopTerminalName& known : desktop_terminals) {
            if (known.desktop != name)
                continue;
            if (auto program = program_on_path(known.program, parts.env))
                return TerminalChoice { *program, {} };
            looked_for += (looked_for.empty() ? "" : ", ") + std::string(known.program);
        }
    }
    // An empty looked_for means no listed desktop is in the table, as opposed to its terminals
    // being missing from PATH.
    if (looked_for.empty())
        return make_error(tried + ", the desktop's terminal (none known for \"" + *desktops + "\")");
    return make_error(tried + ", the desktop's terminal (" + looked_for + " not on PATH)");
}

TerminalFocus::TerminalFocus(TerminalParts parts)
    : m_parts(std::move(parts))
{
}

void TerminalFocus::focus_session(std::string_view sid)
{
    // The backend choice is asked on every call, so a reload() takes effect on the next focus.
    if (!m_parts.backend->uses_own_terminal_backend()) {
        if (sid.empty()) {
            log_havrel("focus_session called with empty sid");
            return;
        }
        bring_forward(sid);
        return;
    }

    // No pane state yet, or no reader: a terminal is started instead, whatever sid is.
    if (!m_parts.panes || !m_parts.panes->terminal_panes()) {
        launch_terminal_app();
        return;
    }
    if (sid.empty())
        return;
    // Non-numeric ids and a missing havrel-term binary end the call without bringing any window
    // forward.
    auto pane = parse_pane_id(sid);
    if (!pane)
        return;
    auto binary = find_terminal_binary(m_parts.executable);
    if (!binary)
        return;
    (void)m_parts.start_thread(
        [runner = m_parts.runner, path = *binary, id = *pane]() { activate_terminal_pane(*runner, path, id); });
    // The pane is active in havrel-term; its window comes forward like any terminal's.
    bring_forward(sid);
}

void TerminalFocus::bring_forward(std::string_view sid)
{
    auto request = m_parts.focus_request;
    if (request->submit(std::string(sid)) == FocusRequest::Worker::Running)
        return;
    std::shared_ptr<const DesktopTerminal> desktop = m_parts.desktop;
    // Without a desktop backend or a started thread, the flag set by submit is cleared; the id
    // stays pending until a later submit replaces it.
    if (!desktop || !m_parts.start_thread([request, desktop, runner = m_parts.runner]() {
            desktop_focus_worker(request, desktop, runner);
        }))
        request->worker_not_started();
}

void TerminalFocus::launch_terminal_app(const std::optional<fs::path>& folder, TerminalSource source)
{
    auto choice = choose_terminal(m_parts, source);
    if (!choice.ok()) {
        log_havrel("no terminal to start: tried " + choice.error());
        return;
    }
    Command command;
    command.program = choice.value().program;
    command.args = choice.value().args;
    std::error_code error;
    // The error_code form keeps a missing or unreadable folder from throwing, and the home folder
    // is used instead; with no home, cwd is left unset.
    if (folder && fs::is_directory(*folder, error))
        command.cwd = *folder;
    else if (m_parts.home)
        command.cwd = *m_parts.home;
    auto spawned = m_parts.runner->spawn(command);
    if (!spawned.ok())
        log_havrel("failed to launch " + command.program + ": " + spawned.error());
}

void TerminalFocus::launch_in_focused_session(std::vector<SessionTerminal> sessions, std::optional<fs::path> fallback)
{
    const bool own = m_parts.backend->uses_own_terminal_backend();
    const TerminalSource source = own ? TerminalSource::HavrelTermFirst : TerminalSource::Desktop;
    if (own) {
        // All of havrel-term's panes may share one window: its focused pane tells them apart.
        if (auto panes = m_parts.panes ? m_parts.panes->terminal_panes() : std::nullopt;
            panes && panes->focused_pane_id) {
            const std::string focused = std::to_string(*panes->focused_pane_id);
            // The focused pane's session moves to the front and the rest keep their newest-first
            // order: with focused pane 3, ids [5, 3, 1] become [3, 5, 1].
            std::stable_partition(sessions.begin(), sessions.end(),
                [&](const SessionTerminal& session) { return session.id == focused; });
        }
    }
    // The thread gets copies of the parts and the sessions, so it does not use this object after
    // the call returns.
    const bool started = m_parts.start_thread([parts = m_parts, sessions = std::move(sessions), fallback, source]() {
        std::optional<fs::path> folder = fallback;
        if (parts.desktop) {
            auto found = session_in_active_window(*parts.desktop, sessions, *parts.runner);
            if (found && !sessions[*found].cwd.empty())
                folder = fs::path(sessions[*found].cwd);
        }
        TerminalFocus(parts).launch_terminal_app(folder, source);
    });
    // When no thread starts, the terminal is started here in fallback, without looking for the
    // active window.
    if (!started)
        launch_terminal_app(fallback, source);
}

} // namespace havrel
