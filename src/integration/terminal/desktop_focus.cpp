// The desktop backend of terminal focus: finding the terminal's window, selecting the pane in
// tmux, kitty or WezTerm, activating the window, and the current-session probe.
#include "integration/terminal/desktop_focus.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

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

std::optional<TerminalWindow> window_of_processes(std::span<const std::int32_t> pids, const DesktopOps& ops)
{
    if (pids.empty() || !ops.window_of_pids)
        return std::nullopt;
    return ops.window_of_pids(pids);
}

std::optional<TerminalWindow> window_holding(std::uint32_t window_id, const DesktopOps& ops)
{
    if (!ops.client_of)
        return std::nullopt;
    return ops.client_of(window_id);
}

// The window of a tmux client: the WINDOWID it was started with, else its terminal among its
// ancestors.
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
    return window_of_processes(chain, ops);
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
    return ops;
}

std::optional<TerminalWindow> TerminalWindowCache::window_for(
    const std::string& session_id, const TerminalFacts& facts) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(session_id);
    if (found == m_windows.end() || found->second.first != facts)
        return std::nullopt;
    return found->second.second;
}

void TerminalWindowCache::remember(const std::string& session_id, const TerminalFacts& facts, TerminalWindow window)
{
    std::lock_guard lock(m_mutex);
    m_windows.insert_or_assign(session_id, std::pair(facts, window));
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

std::optional<TerminalWindow> find_terminal_window(
    const TerminalFacts& facts, const DesktopOps& ops, ProgramRunner& runner, TmuxLookup lookups)
{
    // Inside tmux the pane's process tree ends at the server, and WINDOWID is whatever the
    // server was started with: only a client that shows the pane's session leads to a window.
    if (has_tmux_pane(facts)) {
        if (lookups == TmuxLookup::Skip)
            return std::nullopt;
        for (std::int32_t pid : tmux_client_pids(runner, facts)) {
            if (auto window = window_of_client(pid, ops))
                return window;
        }
        return std::nullopt;
    }
    if (facts.window_id) {
        if (auto window = window_holding(*facts.window_id, ops))
            return window;
    }
    return window_of_processes(facts.ancestors, ops);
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

FocusOutcome focus_terminal(const std::string& session_id, const std::optional<TerminalFacts>& facts,
    const DesktopTerminal& desktop, ProgramRunner& runner)
{
    FocusOutcome outcome { session_id, FocusOutcome::Kind::NotFound, std::nullopt };
    if (!facts)
        return outcome;
    const bool selected = select_terminal_pane(*facts, runner);
    auto window = find_terminal_window(*facts, desktop.ops, runner, TmuxLookup::Ask);
    if (window && desktop.ops.activate && desktop.ops.activate(*window).ok()) {
        desktop.windows->remember(session_id, *facts, *window);
        outcome.kind = FocusOutcome::Kind::Activated;
        outcome.window = window;
        return outcome;
    }
    // A tmux pane that no client shows is on no screen: there is nothing to bring forward.
    if (selected && !has_tmux_pane(*facts))
        outcome.kind = FocusOutcome::Kind::Selected;
    return outcome;
}

void desktop_focus_worker(std::shared_ptr<FocusRequest> request, std::shared_ptr<const DesktopTerminal> desktop,
    std::shared_ptr<ProgramRunner> runner)
{
    while (auto next = request->wait_quiet()) {
        std::optional<TerminalFacts> facts;
        if (desktop->facts_of)
            facts = desktop->facts_of(next->id);
        desktop->outcomes->push(focus_terminal(next->id, facts, *desktop, *runner));
        request->settle(next->generation);
    }
}

void current_desktop_session(const DesktopTerminal& desktop,
    const std::vector<std::pair<std::string, TerminalFacts>>& candidates, CurrentIdSender sender)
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
    for (const auto& [id, facts] : candidates) {
        auto window = desktop.windows->window_for(id, facts);
        if (!window) {
            window = find_terminal_window(facts, desktop.ops, no_programs, TmuxLookup::Skip);
            if (window)
                desktop.windows->remember(id, facts, *window);
        }
        if (window == active) {
            sender.send(id);
            return;
        }
    }
    sender.send(std::nullopt);
}

} // namespace havrel
