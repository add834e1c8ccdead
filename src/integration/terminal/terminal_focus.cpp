// focus_session, the focus hand-off slot, and finding and starting havrel-term.
#include "integration/terminal/terminal_focus.h"

#include <charconv>

#include <sys/stat.h>

#include "common/log.h"
#include "common/unicode.h"
#include "integration/install/bundle_install.h"
#include "integration/terminal/iterm.h"
#include "session/settings_files.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// How many folders the source-tree lookups try: the executable's and five above.
constexpr int source_tree_depth = 6;

bool path_exists(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<fs::path> executable_folder(const std::optional<fs::path>& executable)
{
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    return executable->parent_path();
}

// Calls f with dir and its ancestors, nearest first, at most `depth` folders;
// stops at the first path f returns.
template<typename F> std::optional<fs::path> search_upwards(fs::path dir, F&& f)
{
    for (int i = 0; i < source_tree_depth; ++i) {
        if (auto found = f(dir))
            return found;
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

void log_binary_not_found()
{
    log_havrel("havrel-term binary not found. Run scripts/run to build Havrel.app, or "
               "`cargo build --release -p wezterm-gui` inside vendor/wezterm.");
}

} // namespace

TerminalBackend::TerminalBackend(Loader load)
    : m_load(load ? std::move(load) : Loader(load_terminal_backend_config))
{
}

bool TerminalBackend::uses_own_terminal_backend() const
{
    {
        std::shared_lock lock(m_lock);
        if (m_own)
            return *m_own;
    }
    bool own = selects_havrel_term(m_load());
    std::unique_lock lock(m_lock);
    if (!m_own)
        m_own = own;
    return *m_own;
}

void TerminalBackend::reload()
{
    bool own = selects_havrel_term(m_load());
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
    m_pending = Pending { std::move(id), ++m_counter };
    bool running = std::exchange(m_worker_started, true);
    m_wake.notify_one();
    return running ? Worker::Running : Worker::NeedsStart;
}

void FocusRequest::worker_not_started()
{
    std::lock_guard lock(m_mutex);
    m_worker_started = false;
}

std::optional<FocusRequest::Pending> FocusRequest::wait_quiet(std::chrono::milliseconds quiet)
{
    std::unique_lock lock(m_mutex);
    if (!m_pending) {
        m_worker_started = false;
        return std::nullopt;
    }
    Pending taken = *m_pending;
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

std::optional<fs::path> find_terminal_binary(const std::optional<fs::path>& executable)
{
    auto dir = executable_folder(executable);
    if (!dir)
        return std::nullopt;
    if (auto beside = *dir / "havrel-term"; path_exists(beside))
        return beside;
    return search_upwards(*dir, [](const fs::path& s) -> std::optional<fs::path> {
        auto candidate = s / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui";
        return path_exists(candidate) ? std::optional(candidate) : std::nullopt;
    });
}

std::optional<fs::path> find_terminal_config(const std::optional<fs::path>& executable)
{
    auto dir = executable_folder(executable);
    if (!dir)
        return std::nullopt;
    if (dir->has_parent_path()) {
        auto contents = dir->parent_path();
        if (path_exists(contents)) {
            if (auto bundled = contents / "Resources" / "havrel-term.lua"; path_exists(bundled))
                return bundled;
        }
    }
    return search_upwards(*dir, [](const fs::path& s) -> std::optional<fs::path> {
        auto candidate = s / "havrel-term" / "havrel-term.lua";
        return path_exists(candidate) ? std::optional(candidate) : std::nullopt;
    });
}

std::optional<int64_t> parse_pane_id(std::string_view sid)
{
    std::string_view digits = sid;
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
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

void activate_terminal_pane(ProgramRunner& runner, const fs::path& executable, int64_t pane_id)
{
    Command command;
    command.program = executable.string();
    command.args = { "cli", "activate-pane", "--pane-id", std::to_string(pane_id) };
    (void)runner.run(command);
}

TerminalParts TerminalParts::real(std::shared_ptr<const TerminalPaneReader> panes, const Clock& clock)
{
    return {
        std::make_shared<TerminalBackend>(),
        std::move(panes),
        std::make_shared<FocusRequest>(clock),
        system_program_runner(),
        current_executable(),
        start_detached_thread,
    };
}

TerminalFocus::TerminalFocus(TerminalParts parts)
    : m_parts(std::move(parts))
{
}

void TerminalFocus::focus_session(std::string_view sid)
{
    if (!m_parts.backend->uses_own_terminal_backend()) {
        if (sid.empty()) {
            log_havrel("focus_session called with empty sid");
            return;
        }
        auto request = m_parts.focus_request;
        if (request->submit(unicode_uppercase(sid)) == FocusRequest::Worker::Running)
            return;
        if (!m_parts.start_thread([request, runner = m_parts.runner]() { iterm_focus_worker(request, runner); }))
            request->worker_not_started();
        return;
    }

    if (!m_parts.panes || !m_parts.panes->terminal_panes()) {
        launch_terminal_app();
        return;
    }
    if (sid.empty())
        return;
    auto pane = parse_pane_id(sid);
    if (!pane)
        return;
    auto binary = find_terminal_binary(m_parts.executable);
    if (!binary)
        return;
    (void)m_parts.start_thread(
        [runner = m_parts.runner, path = *binary, id = *pane]() { activate_terminal_pane(*runner, path, id); });
    binary = find_terminal_binary(m_parts.executable);
    if (!binary)
        return;
    Command open;
    open.program = std::string(open_program);
    open.args = { "-a", binary->string() };
    (void)m_parts.runner->spawn(open);
}

void TerminalFocus::launch_terminal_app()
{
    auto binary = find_terminal_binary(m_parts.executable);
    if (!binary) {
        log_binary_not_found();
        return;
    }
    Command command;
    command.program = binary->string();
    if (auto config = find_terminal_config(m_parts.executable))
        command.args = { "--config-file", config->string() };
    command.args.emplace_back("start");
    auto spawned = m_parts.runner->spawn(command);
    if (!spawned.ok())
        log_havrel("failed to launch " + binary->string() + ": " + spawned.error());
}

} // namespace havrel
