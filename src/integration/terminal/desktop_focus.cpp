// The desktop backend of terminal focus: finding the terminal's window, selecting the pane in
// tmux, kitty or WezTerm, activating the window, and the current-session probe.
#include "integration/terminal/desktop_focus.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "common/process_tree.h"
#include "integration/terminal/terminal_focus.h"

namespace havrel {

namespace {

// The multiplexers answer at once; one that hangs must not hold the worker for long.
constexpr std::chrono::seconds pane_command_timeout { 5 };

Command quiet(std::string program, std::vector<std::string> args)
{
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::null_device();
    command.error_output = ProcessOutput::null_device();
    command.timeout = pane_command_timeout;
    return command;
}

bool succeeded(ProgramRunner& runner, const Command& command)
{
    auto result = runner.run(command);
    return result.ok() && !result.value().timed_out && result.value().status.success();
}

bool has_tmux_pane(const TerminalFacts& facts)
{
    return facts.tmux_socket && facts.tmux_pane && is_absolute_socket_path(*facts.tmux_socket)
        && is_tmux_pane_id(*facts.tmux_pane);
}

std::vector<std::string> tmux_args(const TerminalFacts& facts, std::initializer_list<std::string> rest)
{
    std::vector<std::string> args { "-S", *facts.tmux_socket };
    args.insert(args.end(), rest);
    return args;
}

// kitty's remote-control address: a Unix socket, by path or abstract name.
bool is_kitty_address(std::string_view address)
{
    if (!address.starts_with("unix:") || address.find('\0') != std::string_view::npos)
        return false;
    std::string_view rest = address.substr(5);
    return (rest.starts_with('/') && is_absolute_socket_path(rest)) || (rest.size() > 1 && rest.front() == '@');
}

bool on_path(std::string_view program)
{
    const char* path = std::getenv("PATH");
    return find_program(program, path ? path : "").ok();
}

std::vector<TerminalWindow> windows_of_processes(std::span<const std::int32_t> pids, const DesktopOps& ops)
{
    if (pids.empty() || !ops.windows_of_pids)
        return {};
    return ops.windows_of_pids(pids);
}

std::optional<TerminalWindow> window_holding(std::uint32_t window_id, const DesktopOps& ops)
{
    if (!ops.client_of)
        return std::nullopt;
    return ops.client_of(window_id);
}

bool contains(std::span<const std::int32_t> pids, std::int32_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The window of a tmux client: the WINDOWID it was started with, else its terminal among its
// ancestors (the one window of the nearest that has any).
std::optional<TerminalWindow> window_of_client(std::int32_t pid, const DesktopOps& ops)
{
    if (ops.environment_of) {
        auto text = ops.environment_of(pid, "WINDOWID");
        auto id = text ? parse_window_id(*text) : std::nullopt;
        if (auto window = id ? window_holding(*id, ops) : std::nullopt)
            return window;
    }
    if (!ops.ancestors_of)
        return std::nullopt;
    std::vector<std::int32_t> chain = ops.ancestors_of(pid);
    auto windows = windows_of_processes(chain, ops);
    if (windows.size() != 1)
        return std::nullopt;
    return windows.front();
}

// Whether a window belongs to one of `owners` (window_owners). A process may hand a WINDOWID
// on to programs started in another terminal, and a window that names no process may be any
// program's: neither counts.
bool owned_by(TerminalWindow window, std::span<const std::int32_t> owners, const DesktopOps& ops)
{
    auto pid = ops.pid_of ? ops.pid_of(window) : std::nullopt;
    return pid && *pid > 0 && contains(owners, *pid);
}

// The ancestors that still run (live_facts writes the others 0).
std::vector<std::int32_t> running(const TerminalFacts& live)
{
    std::vector<std::int32_t> pids;
    for (std::int32_t pid : live.ancestors) {
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

// After GNOME Terminal has shown the tab: its window, once the window manager names it active.
std::optional<TerminalWindow> wait_for_active_window_of(std::span<const std::int32_t> owners, const DesktopOps& ops)
{
    constexpr auto step = std::chrono::milliseconds(20);
    constexpr int steps = 25;
    if (!ops.active_window || !ops.pid_of)
        return std::nullopt;
    for (int i = 0; i < steps; ++i) {
        if (auto active = ops.active_window(); active && owned_by(*active, owners, ops))
            return active;
        std::this_thread::sleep_for(step);
    }
    return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// Whether a tab of the terminal other than the session's works in the session's folder: the
// terminal process's children are its tabs' programs, and the session's is the ancestor
// just below the terminal. A terminal whose tabs cannot be listed counts as having one.
bool another_tab_in_folder(
    const TerminalFacts& facts, TerminalWindow window, std::string_view folder, const DesktopOps& ops)
{
    auto terminal = ops.pid_of ? ops.pid_of(window) : std::nullopt;
    if (!terminal || !ops.children_of || !ops.cwd_of)
        return true;
    auto at = std::find(facts.ancestors.begin(), facts.ancestors.end(), *terminal);
    if (at == facts.ancestors.begin() || at == facts.ancestors.end())
        return true;
    const std::int32_t own_tab = *(at - 1);
    for (std::int32_t child : ops.children_of(*terminal)) {
        if (child == own_tab)
            continue;
        // A child whose folder cannot be read has ended (or is not the user's).
        auto cwd = ops.cwd_of(child);
        if (cwd && without_trailing_slashes(*cwd) == without_trailing_slashes(folder))
            return true;
    }
    return false;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// "user@host", as a prompt writes \u@\h (Debian's chroot name may stand before it in
// parentheses): no blank and no ':' in it, a name on each side of the '@'.
bool user_at_host(std::string_view text)
{
    if (text.starts_with('(')) {
        auto close = text.find(')');
        if (close == std::string_view::npos)
            return false;
        text.remove_prefix(close + 1);
    }
    auto at = text.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == text.size())
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) { return blank(c) || c == ':' || c == '('; });
}

// The title is `path`, or "user@host:" and `path`, with or without a blank between.
bool prompt_title_of(std::string_view title, std::string_view path)
{
    if (path.empty() || !title.ends_with(path))
        return false;
    std::string_view before = title.substr(0, title.size() - path.size());
    if (before.empty())
        return true;
    if (before.ends_with(' '))
        before.remove_suffix(1);
    return before.ends_with(':') && user_at_host(before.substr(0, before.size() - 1));
}

} // namespace

DesktopOps DesktopOps::without_windows()
{
    DesktopOps ops;
    ops.environment_of = [](std::int32_t pid, std::string_view name) {
        return process_environment_value(static_cast<pid_t>(pid), name);
    };
    ops.ancestors_of
        = [](std::int32_t pid) { return process_ancestors(static_cast<pid_t>(pid), max_terminal_ancestors); };
    ops.children_of = [](std::int32_t pid) { return process_children(static_cast<pid_t>(pid)); };
    ops.cwd_of = [](std::int32_t pid) { return process_cwd(static_cast<pid_t>(pid)); };
    ops.start_time_of = [](std::int32_t pid) { return process_start_time(static_cast<pid_t>(pid)); };
    ops.boot_id = current_boot_id;
    return ops;
}

TerminalFacts live_facts(const TerminalFacts& facts, const DesktopOps& ops)
{
    if (facts.ancestors.empty())
        return facts;
    const std::optional<std::string> boot = ops.boot_id ? ops.boot_id() : std::nullopt;
    const bool checkable = facts.boot_id && boot && *boot == *facts.boot_id
        && facts.ancestor_starts.size() == facts.ancestors.size() && ops.start_time_of;
    TerminalFacts live = facts;
    bool any = false;
    for (std::size_t i = 0; i < facts.ancestors.size(); ++i) {
        const std::uint64_t recorded = checkable ? facts.ancestor_starts[i] : 0;
        if (recorded != 0 && ops.start_time_of(facts.ancestors[i]) == recorded)
            any = true;
        else
            live.ancestors[i] = 0;
    }
    // None of the session's processes runs any more: its panes and windows are gone too, and
    // their ids may name others' now (a new tmux server's "%3").
    if (!any)
        return {};
    return live;
}

std::vector<std::int32_t> window_owners(const TerminalFacts& live)
{
    std::vector<std::int32_t> owners;
    for (std::size_t i = 0; i < live.ancestors.size(); ++i) {
        if (live.ancestors[i] > 0 && (i == 0 || live.ancestors[i - 1] > 0))
            owners.push_back(live.ancestors[i]);
    }
    return owners;
}

bool has_gnome_terminal_tab(const TerminalFacts& facts)
{
    return facts.gnome_terminal_screen && facts.gnome_terminal_service
        && is_gnome_terminal_screen(*facts.gnome_terminal_screen) && is_unique_bus_name(*facts.gnome_terminal_service)
        && !window_owners(facts).empty();
}

bool title_names_folder(std::string_view title, std::string_view folder, std::string_view home)
{
    folder = without_trailing_slashes(folder);
    while (!title.empty() && blank(title.back()))
        title.remove_suffix(1);
    if (folder.empty())
        return false;
    if (prompt_title_of(title, folder))
        return true;
    home = without_trailing_slashes(home);
    if (home.size() <= 1 || !folder.starts_with(home))
        return false;
    std::string_view rest = folder.substr(home.size());
    if (!rest.empty() && rest.front() != '/')
        return false;
    return prompt_title_of(title, "~" + std::string(rest));
}

std::optional<TerminalWindow> TerminalWindowCache::window_for(
    const std::string& session_id, const TerminalTarget& target) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(session_id);
    if (found == m_windows.end() || found->second.first != target)
        return std::nullopt;
    return found->second.second;
}

void TerminalWindowCache::remember(const std::string& session_id, const TerminalTarget& target, TerminalWindow window)
{
    std::lock_guard lock(m_mutex);
    m_windows.insert_or_assign(session_id, std::pair(target, window));
}

void FocusOutcomes::push(FocusOutcome outcome)
{
    std::lock_guard lock(m_mutex);
    m_outcomes.push_back(std::move(outcome));
}

std::vector<FocusOutcome> FocusOutcomes::take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_outcomes, {});
}

std::vector<std::int32_t> tmux_client_pids(ProgramRunner& runner, const TerminalFacts& facts)
{
    if (!has_tmux_pane(facts))
        return {};
    Command command = quiet(
        "tmux", tmux_args(facts, { "list-clients", "-t", *facts.tmux_pane, "-F", "#{client_activity} #{client_pid}" }));
    command.output = ProcessOutput::capture();
    auto result = runner.run(command);
    if (!result.ok() || result.value().timed_out || !result.value().status.success())
        return {};
    std::vector<std::pair<std::uint64_t, std::int32_t>> clients;
    std::string_view rest = result.value().out;
    while (!rest.empty()) {
        auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view {} : rest.substr(feed + 1);
        auto blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        std::uint64_t activity = 0;
        std::int32_t pid = 0;
        auto a = std::from_chars(line.data(), line.data() + blank, activity);
        auto p = std::from_chars(line.data() + blank + 1, line.data() + line.size(), pid);
        if (a.ec != std::errc() || p.ec != std::errc() || p.ptr != line.data() + line.size() || pid <= 1)
            continue;
        clients.emplace_back(activity, pid);
    }
    std::stable_sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int32_t> pids;
    for (const auto& client : clients)
        pids.push_back(client.second);
    return pids;
}

WindowSearch find_terminal_window(
    const TerminalTarget& target, const DesktopTerminal& desktop, ProgramRunner& runner, TmuxLookup lookups)
{
    const TerminalFacts& facts = target.facts;
    const DesktopOps& ops = desktop.ops;
    auto found = [](TerminalWindow window) { return WindowSearch { WindowSearch::Kind::Found, window, 1 }; };
    // Inside tmux the pane's process tree ends at the server, and WINDOWID is whatever the
    // server was started with: only a client that shows the pane's session leads to a window.
    if (has_tmux_pane(facts)) {
        if (lookups == TmuxLookup::Ask) {
            for (std::int32_t pid : tmux_client_pids(runner, facts)) {
                if (auto window = window_of_client(pid, ops))
                    return found(*window);
            }
        }
        return {};
    }
    const std::vector<std::int32_t> owners = window_owners(facts);
    if (facts.window_id) {
        if (auto window = window_holding(*facts.window_id, ops); window && owned_by(*window, owners, ops))
            return found(*window);
    }
    std::vector<TerminalWindow> windows = windows_of_processes(running(facts), ops);
    // The nearest running ancestor with windows is the terminal. When the session's own
    // process below it has ended, so has its window: the windows left are other sessions'.
    if (windows.empty() || !owned_by(windows.front(), owners, ops))
        return {};
    if (windows.size() == 1)
        return found(windows.front());
    // One process, several windows: never guess.
    std::optional<TerminalWindow> named;
    for (TerminalWindow window : windows) {
        auto title = ops.title_of ? ops.title_of(window) : std::nullopt;
        if (!title || !title_names_folder(*title, target.folder, desktop.home))
            continue;
        if (named)
            return { WindowSearch::Kind::Ambiguous, std::nullopt, windows.size() };
        named = window;
    }
    if (named && !another_tab_in_folder(facts, *named, target.folder, ops))
        return found(*named);
    return { WindowSearch::Kind::Ambiguous, std::nullopt, windows.size() };
}

std::optional<TerminalWindow> session_window(const DesktopTerminal& desktop, const std::string& session_id,
    const TerminalTarget& target, ProgramRunner& runner, TmuxLookup lookups)
{
    // Keyed by the live facts: once a process of the session has gone, the window found
    // before may be gone too, or another's.
    const TerminalTarget live { live_facts(target.facts, desktop.ops), target.folder };
    if (auto window = desktop.windows->window_for(session_id, live))
        return window;
    auto window = find_terminal_window(live, desktop, runner, lookups).window;
    if (window)
        desktop.windows->remember(session_id, live, *window);
    return window;
}

bool select_terminal_pane(const TerminalFacts& facts, ProgramRunner& runner)
{
    bool selected = false;
    if (has_tmux_pane(facts)) {
        // The pane's window first: select-pane alone does not change the window shown.
        const bool window
            = succeeded(runner, quiet("tmux", tmux_args(facts, { "select-window", "-t", *facts.tmux_pane })));
        const bool pane = succeeded(runner, quiet("tmux", tmux_args(facts, { "select-pane", "-t", *facts.tmux_pane })));
        selected = window && pane;
    }
    if (facts.kitty_window_id && facts.kitty_listen_on && is_decimal_id(*facts.kitty_window_id)
        && is_kitty_address(*facts.kitty_listen_on) && on_path("kitty")) {
        selected = succeeded(runner,
                       quiet("kitty",
                           { "@", "--to", *facts.kitty_listen_on, "focus-window", "--match",
                               "id:" + *facts.kitty_window_id }))
            || selected;
    }
    if (facts.wezterm_pane && is_decimal_id(*facts.wezterm_pane) && on_path("wezterm")) {
        Command command = quiet("wezterm", { "cli", "activate-pane", "--pane-id", *facts.wezterm_pane });
        if (facts.wezterm_socket && is_absolute_socket_path(*facts.wezterm_socket))
            command.env.push_back({ "WEZTERM_UNIX_SOCKET", *facts.wezterm_socket });
        selected = succeeded(runner, command) || selected;
    }
    return selected;
}

FocusOutcome focus_terminal(const std::string& session_id, const std::optional<TerminalTarget>& recorded,
    const DesktopTerminal& desktop, ProgramRunner& runner)
{
    FocusOutcome outcome { session_id, FocusOutcome::Kind::NotFound, std::nullopt };
    if (!recorded)
        return outcome;
    const TerminalTarget target { live_facts(recorded->facts, desktop.ops), recorded->folder };
    const TerminalFacts& facts = target.facts;
    const bool selected = select_terminal_pane(facts, runner);

    // GNOME Terminal shows the very tab through its own interface, whatever its windows.
    if (!has_tmux_pane(facts) && has_gnome_terminal_tab(facts) && desktop.ops.present_gnome_terminal_screen) {
        auto uuid = gnome_terminal_screen_uuid(*facts.gnome_terminal_screen);
        const std::vector<std::int32_t> owners = window_owners(facts);
        if (desktop.ops.present_gnome_terminal_screen(*facts.gnome_terminal_service, *uuid, owners).ok()) {
            outcome.kind = FocusOutcome::Kind::Activated;
            outcome.window = wait_for_active_window_of(owners, desktop.ops);
            if (outcome.window)
                desktop.windows->remember(session_id, target, *outcome.window);
            return outcome;
        }
    }

    WindowSearch search = find_terminal_window(target, desktop, runner, TmuxLookup::Ask);
    if (search.window && desktop.ops.activate && desktop.ops.activate(*search.window).ok()) {
        desktop.windows->remember(session_id, target, *search.window);
        outcome.kind = FocusOutcome::Kind::Activated;
        outcome.window = search.window;
        return outcome;
    }
    // A tmux pane that no client shows is on no screen: there is nothing to bring forward.
    if (selected && !has_tmux_pane(facts))
        outcome.kind = FocusOutcome::Kind::Selected;
    else if (search.kind == WindowSearch::Kind::Ambiguous)
        outcome.kind = FocusOutcome::Kind::Ambiguous;
    return outcome;
}

void desktop_focus_worker(std::shared_ptr<FocusRequest> request, std::shared_ptr<const DesktopTerminal> desktop,
    std::shared_ptr<ProgramRunner> runner)
{
    while (auto next = request->wait_quiet()) {
        std::optional<TerminalTarget> target;
        if (desktop->target_of)
            target = desktop->target_of(next->id);
        desktop->outcomes->push(focus_terminal(next->id, target, *desktop, *runner));
        request->settle(next->generation);
    }
}

void current_desktop_session(const DesktopTerminal& desktop,
    const std::vector<std::pair<std::string, TerminalTarget>>& candidates, CurrentIdSender sender)
{
    std::optional<TerminalWindow> active;
    if (desktop.ops.active_window)
        active = desktop.ops.active_window();
    if (!active) {
        sender.send(std::nullopt);
        return;
    }
    // Nothing is started here: without a runner's answer tmux sessions are only matched by
    // the window their last focus found.
    class NoPrograms final : public ProgramRunner {
    public:
        Result<ProcessResult> run(const Command&) override { return make_error("not here"); }
        Result<pid_t> spawn(const Command&) override { return make_error("not here"); }
    } no_programs;
    for (const auto& [id, target] : candidates) {
        if (session_window(desktop, id, target, no_programs, TmuxLookup::Skip) == active) {
            sender.send(id);
            return;
        }
    }
    sender.send(std::nullopt);
}

} // namespace havrel
