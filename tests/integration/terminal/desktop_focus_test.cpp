// The desktop backend against a fake window system and a recording runner: which window a
// session's recorded facts lead to, the multiplexers' commands, the outcomes, and the probe.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "integration/terminal/desktop_focus.h"
#include "session/session_file.h"
#include "session/store.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::TempDir;
using testing::TempHome;

// A window system: widgets inside managed windows, the processes' windows, the active one.
struct FakeDesktop {
    // A window missing from this map has no managed window, as with the gone window 0x999 in the
    // tests.
    std::map<TerminalWindow, TerminalWindow> client_of; // a window (or widget) to its managed window
    std::map<std::int32_t, std::vector<TerminalWindow>> windows_of_pid; // top first
    // Window titles, read by the title matching that separates windows of one process.
    std::map<TerminalWindow, std::string> titles;
    // Environment variables per pid; the tmux test gives a client its WINDOWID here.
    std::map<std::int32_t, std::map<std::string, std::string>> environment;
    // Ancestor chains looked up by ancestors_of, such as a tmux client's parents.
    std::map<std::int32_t, std::vector<std::int32_t>> ancestors;
    // Process start times. A pid missing here counts as a process that does not run, and a
    // different value as another process reusing the pid.
    std::map<std::int32_t, std::uint64_t> starts;
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    std::map<std::int32_t, std::string> cwds;
    std::string boot = "b0";
    // The currently focused window; nullopt means no window is focused.
    std::optional<TerminalWindow> active;
    // Every window the backend activated itself, in order. GNOME presenting a tab is not recorded
    // here.
    std::vector<TerminalWindow> activated;
    // Makes activate fail, as a window system error would.
    bool refuse = false;
    // GNOME Terminal's tabs by UUID, each in its window, with their titles; the presented
    // ones, and every call that reached the terminal's bus name.
    std::map<std::string, TerminalWindow> gnome_tabs;
    // Tab UUID to title, searched by gnome_terminal_tab_titled.
    std::map<std::string, std::string> gnome_titles;
    // The pid that owns the bus name ":1.2". A call is answered only if this pid is in the chain
    // the backend passes.
    std::int32_t gnome_server = 0;
    std::vector<std::string> presented;
    // Counts only calls that passed the owner check, so 0 means no foreign bus name was used.
    int bus_calls = 0;

    // Facts of processes that run: each ancestor gets a start time (here and in the facts) and
    // the facts this boot's id, as the hook records them.
    TerminalFacts running(TerminalFacts facts)
    {
        facts.ancestor_starts.clear();
        for (std::int32_t pid : facts.ancestors) {
            // try_emplace keeps a start time already present, so facts sharing a pid agree on one
            // value. A new pid gets 1000 + pid; for example 790 is recorded as starting at 1790,
            // which later tests restore or break on purpose.
            starts.try_emplace(pid, 1000 + static_cast<std::uint64_t>(pid));
            facts.ancestor_starts.push_back(starts[pid]);
        }
        facts.boot_id = boot;
        return facts;
    }

    // Each callback reads the fake's maps when called, through this, so a test may change the maps
    // between focus calls. The returned ops must not outlive the fake.
    DesktopOps ops()
    {
        DesktopOps ops;
        ops.client_of = [this](TerminalWindow w) -> std::optional<TerminalWindow> {
            auto found = client_of.find(w);
            return found == client_of.end() ? std::nullopt : std::optional(found->second);
        };
        // Returns the windows of the first pid in the chain that has any, so the nearest listed
        // ancestor with windows wins.
        ops.windows_of_pids = [this](std::span<const std::int32_t> pids) -> std::vector<TerminalWindow> {
            for (std::int32_t pid : pids) {
                if (auto found = windows_of_pid.find(pid); found != windows_of_pid.end())
                    return found->second;
            }
            return {};
        };
        // Reverse lookup through windows_of_pid. A window in no pid's list has no process, like a
        // window without _NET_WM_PID.
        ops.pid_of = [this](TerminalWindow w) -> std::optional<std::int32_t> {
            for (const auto& [pid, windows] : windows_of_pid) {
                if (std::find(windows.begin(), windows.end(), w) != windows.end())
                    return pid;
            }
            return std::nullopt;
        };
        ops.title_of = [this](TerminalWindow w) -> std::optional<std::string> {
            auto found = titles.find(w);
            return found == titles.end() ? std::nullopt : std::optional(found->second);
        };
        // The owner check comes before bus_calls is counted, so a refused owner leaves the count
        // at 0. A presented tab's window becomes active without appearing in activated, because
        // the terminal raises it itself.
        ops.present_gnome_terminal_screen = [this](const std::string& service, const std::string& uuid,
                                                std::span<const std::int32_t> chain) -> Result<void> {
            if (service != ":1.2" || std::find(chain.begin(), chain.end(), gnome_server) == chain.end())
                return make_error("the bus name belongs to another process");
            ++bus_calls;
            auto tab = gnome_tabs.find(uuid);
            if (tab == gnome_tabs.end())
                return make_error("the terminal has no such tab");
            presented.push_back(uuid);
            active = tab->second;
            return {};
        };
        // Finds the single tab with the given title, under the same owner check as presenting.
        ops.gnome_terminal_tab_titled
            = [this](const std::string& service, const std::string& title,
                  std::span<const std::int32_t> owners) -> Result<std::optional<std::string>> {
            if (service != ":1.2" || std::find(owners.begin(), owners.end(), gnome_server) == owners.end())
                return make_error("the bus name belongs to another process");
            ++bus_calls;
            std::optional<std::string> titled;
            for (const auto& [uuid, tab_title] : gnome_titles) {
                if (tab_title != title)
                    continue;
                // A second tab with the same title makes the title useless for choosing, so the
                // answer is empty, not either UUID.
                if (titled)
                    return std::optional<std::string> {};
                titled = uuid;
            }
            return titled;
        };
        ops.start_time_of = [this](std::int32_t pid) -> std::optional<std::uint64_t> {
            auto found = starts.find(pid);
            return found == starts.end() ? std::nullopt : std::optional(found->second);
        };
        ops.boot_id = [this] { return std::optional(boot); };
        // operator[] gives an unknown pid an empty list, meaning no children.
        ops.children_of = [this](std::int32_t pid) { return children[pid]; };
        ops.cwd_of = [this](std::int32_t pid) -> std::optional<std::string> {
            auto found = cwds.find(pid);
            return found == cwds.end() ? std::nullopt : std::optional(found->second);
        };
        ops.active_window = [this] { return active; };
        // On success the window is recorded and becomes active, as a real activation would make
        // it.
        ops.activate = [this](TerminalWindow w) -> Result<void> {
            if (refuse)
                return make_error("X error 3");
            activated.push_back(w);
            active = w;
            return {};
        };
        ops.environment_of = [this](std::int32_t pid, std::string_view name) -> std::optional<std::string> {
            auto process = environment.find(pid);
            if (process == environment.end())
                return std::nullopt;
            auto value = process->second.find(std::string(name));
            return value == process->second.end() ? std::nullopt : std::optional(value->second);
        };
        // An unknown pid gets an empty ancestor list the same way.
        ops.ancestors_of = [this](std::int32_t pid) { return ancestors[pid]; };
        return ops;
    }
};

// Puts the program in front of its arguments, so one comparison checks the whole command line.
std::vector<std::string> argv_of(const FakeRunner::Call& call)
{
    std::vector<std::string> argv { call.command.program };
    argv.insert(argv.end(), call.command.args.begin(), call.command.args.end());
    return argv;
}

class DesktopFocus : public ::testing::Test {
protected:
    // The ops and home are set again on each call, so changes to m_desktop between calls are
    // always seen. No facts means no target, as for a session no hook described. The session id is
    // always "s1", which is the key under which windows are remembered.
    FocusOutcome focus(const std::optional<TerminalFacts>& facts, const std::string& folder = "/home/u/projA")
    {
        m_terminal.ops = m_desktop.ops();
        m_terminal.home = "/home/u";
        std::optional<TerminalTarget> target;
        if (facts)
            target = TerminalTarget { *facts, folder };
        return focus_terminal("s1", target, m_terminal, m_runner);
    }

    // The session of `candidates` that the probe names for the active window.
    std::optional<std::string> probe(const std::vector<std::pair<std::string, TerminalTarget>>& candidates)
    {
        // The test expects the answer to be sent before current_desktop_session returns, so a
        // non-blocking try_receive must find it. If nothing was received, the result is nullopt.
        auto [sender, receiver] = make_oneshot<std::optional<std::string>>();
        current_desktop_session(m_terminal, candidates, std::move(sender));
        std::optional<std::optional<std::string>> answer;
        EXPECT_EQ(receiver.try_receive(answer), OneShotPoll::Value);
        return answer.value_or(std::nullopt);
    }

    FakeDesktop m_desktop;
    DesktopTerminal m_terminal;
    FakeRunner m_runner;
};

TEST_F(DesktopFocus, WindowIdAncestorsOrNothing)
{
    // 790 is the session's terminal, with its widget 0x400006 in its window 0x400001 and a
    // second window; 555 is another program; 0x700001 names no process.
    m_desktop.client_of
        = { { 0x400006, 0x400001 }, { 0x400001, 0x400001 }, { 0x500006, 0x500001 }, { 0x700006, 0x700001 } };
    // 790 has two windows, with 0x600001 on top, so only a WINDOWID can pick 0x400001 among them.
    m_desktop.windows_of_pid = { { 790, { 0x600001, 0x400001 } }, { 555, { 0x500001 } } };
    m_desktop.cwds = { { 812, "/home/u/projA" } };
    m_desktop.children = { { 790, { 812 } } };
    // 812 is the shell under terminal 790. running() records their start times and boot b0, so
    // these facts count as live.
    const TerminalFacts xterm = m_desktop.running({ .ancestors = { 812, 790 } });
    auto with_window = [&](TerminalWindow id) {
        TerminalFacts facts = xterm;
        facts.window_id = id;
        return facts;
    };
    struct Case {
        TerminalFacts facts;
        FocusOutcome::Kind kind;
        std::optional<TerminalWindow> window;
        const char* why;
    };
    // When the WINDOWID fails, the fallback is 790's windows, and two of them give Ambiguous. The
    // last two cases lack start times and the boot id, so the facts are unconfirmed and give
    // NotFound even though 790 has windows.
    const Case cases[] = {
        { with_window(0x400006), FocusOutcome::Kind::Activated, 0x400001,
            "WINDOWID names the widget; its managed window, the terminal's, is activated" },
        { with_window(0x999), FocusOutcome::Kind::Ambiguous, std::nullopt,
            "a window that is gone: the terminal's windows, which nothing tells apart" },
        { with_window(0x500006), FocusOutcome::Kind::Ambiguous, std::nullopt,
            "another program's window is not the session's" },
        { with_window(0x700006), FocusOutcome::Kind::Ambiguous, std::nullopt,
            "a window that names no process may be any program's" },
        { m_desktop.running({ .ancestors = { 812 } }), FocusOutcome::Kind::NotFound, std::nullopt,
            "no ancestor has a window" },
        { {}, FocusOutcome::Kind::NotFound, std::nullopt, "nothing recorded" },
        { { .window_id = 0x400006 }, FocusOutcome::Kind::NotFound, std::nullopt,
            "a WINDOWID alone may be any program's window" },
        { { .window_id = 0x400006, .ancestors = { 812, 790 } }, FocusOutcome::Kind::NotFound, std::nullopt,
            "ancestors without start times may be any processes" },
    };
    for (const auto& c : cases) {
        // Cleared per case, so the size check counts only this case's activation.
        m_desktop.activated.clear();
        FocusOutcome outcome = focus(c.facts);
        EXPECT_EQ(outcome.kind, c.kind) << c.why;
        EXPECT_EQ(outcome.window, c.window) << c.why;
        EXPECT_EQ(m_desktop.activated.size(), c.window ? 1u : 0u) << c.why;
        if (c.window) {
            // A successful activation is stored in the window cache under the session and target,
            // where the probe finds it later.
            EXPECT_EQ(m_terminal.windows->window_for("s1", { c.facts, "/home/u/projA" }), c.window)
                << "remembered for the probe";
        }
    }
    // With a single window, 790's fallback is unambiguous. A WINDOWID that names no process is
    // then passed over in favour of it.
    m_desktop.windows_of_pid[790] = { 0x400001 };
    EXPECT_EQ(focus(xterm).window, 0x400001u) << "no WINDOWID: the window of the nearest ancestor with one";
    EXPECT_EQ(focus(with_window(0x700006)).window, 0x400001u);
    EXPECT_EQ(focus(std::nullopt).kind, FocusOutcome::Kind::NotFound) << "a session no hook described";
    // Every call above went through the window system ops only; the runner recorded nothing.
    EXPECT_TRUE(m_runner.calls().empty()) << "no program for a plain terminal";

    // The failed activation gives NotFound, not an error or Ambiguous.
    m_desktop.refuse = true;
    EXPECT_EQ(focus(with_window(0x400006)).kind, FocusOutcome::Kind::NotFound)
        << "a window that cannot be activated is no terminal brought forward";
}

TEST_F(DesktopFocus, InsideTmuxThePaneIsSelectedAndTheClientsTerminalComesForward)
{
    // The pane's own WINDOWID 0x111 and ancestor 4000, with window 0x700001, are both passed over.
    // Only the tmux clients decide which terminal is raised.
    const TerminalFacts facts = m_desktop.running(
        { .window_id = 0x111, .ancestors = { 4000 }, .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "%3" });
    m_desktop.client_of = { { 0x400006, 0x400001 }, { 0x111, 0x111 } };
    m_desktop.environment = { { 600, { { "WINDOWID", "4194310" } } } }; // 0x400006
    m_desktop.windows_of_pid = { { 4000, { 0x700001 } }, { 510, { 0x500001 } } };
    m_desktop.ancestors = { { 500, { 510 } } };
    // Each line is "activity pid". Client 600 has the higher activity, 200, so it counts as most
    // recent, and its WINDOWID leads through client_of to 0x400001.
    std::string clients = "100 500\n200 600\n";
    // args[2] is the tmux subcommand after "-S socket". Only list-clients prints anything; the
    // select commands succeed silently.
    m_runner.on_run = [&](const Command& command) -> Result<ProcessResult> {
        if (command.args.size() > 2 && command.args[2] == "list-clients")
            return FakeRunner::exited(0, clients);
        return FakeRunner::exited(0);
    };

    FocusOutcome outcome = focus(facts);
    EXPECT_EQ(outcome.kind, FocusOutcome::Kind::Activated);
    EXPECT_EQ(outcome.window, 0x400001u) << "the most recently active client's WINDOWID, not the pane's";
    auto calls = m_runner.calls();
    // The window is selected before the pane, and clients are listed last, all through the
    // recorded socket with the pane as target.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(argv_of(calls[0]),
        (std::vector<std::string> { "tmux", "-S", "/tmp/tmux-0/default", "select-window", "-t", "%3" }));
    EXPECT_EQ(argv_of(calls[1]),
        (std::vector<std::string> { "tmux", "-S", "/tmp/tmux-0/default", "select-pane", "-t", "%3" }));
    EXPECT_EQ(argv_of(calls[2]),
        (std::vector<std::string> { "tmux", "-S", "/tmp/tmux-0/default", "list-clients", "-t", "%3", "-F",
            "#{client_activity} #{client_pid}" }));
    for (const auto& call : calls) {
        EXPECT_EQ(call.command.input.kind, ProcessInput::Kind::Null);
        EXPECT_TRUE(call.command.timeout) << "a hung tmux cannot hold the worker";
    }

    // Client 500 has no WINDOWID, so its ancestor 510 supplies the window 0x500001.
    clients = "100 500\n";
    EXPECT_EQ(focus(facts).window, 0x500001u) << "a client without WINDOWID: its terminal among its ancestors";

    // With no clients the pane is on no screen, so the fallbacks are not tried.
    clients = "";
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound)
        << "a pane no client shows is on no screen, whatever WINDOWID and the ancestors say";
}

TEST_F(DesktopFocus, MalformedFactsReachNoProgram)
{
    // A pane that looks like an option, a relative socket, a pane carrying ';' and another
    // command, a kitty id with a space, a non-unix kitty address, and a WezTerm pane that looks
    // like an option. Each is refused before any command runs.
    const TerminalFacts cases[] = {
        { .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "-t" },
        { .tmux_socket = "relative/socket", .tmux_pane = "%1" },
        { .tmux_socket = "/tmp/s", .tmux_pane = "%1;kill-server" },
        { .kitty_window_id = "1 2", .kitty_listen_on = "unix:/tmp/kitty" },
        { .kitty_window_id = "1", .kitty_listen_on = "tcp:localhost:1234" },
        { .wezterm_pane = "--help" },
    };
    for (const auto& facts : cases)
        EXPECT_FALSE(select_terminal_pane(facts, m_runner));
    EXPECT_TRUE(m_runner.calls().empty());
}

TEST_F(DesktopFocus, KittyAndWezTermSelectTheirPaneWhenTheirProgramIsThere)
{
    TempDir bin;
    // Empty scripts made executable with 0755, so a PATH lookup finds both programs in bin.
    for (const char* name : { "kitty", "wezterm" }) {
        std::ofstream(bin.path() / name) << "#!/bin/sh\n";
        ::chmod((bin.path() / name).c_str(), 0755);
    }
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    m_runner.on_run = [](const Command&) -> Result<ProcessResult> { return FakeRunner::exited(0); };
    const TerminalFacts facts { .kitty_window_id = "2",
        .kitty_listen_on = "unix:/tmp/kitty-12",
        .wezterm_pane = "7",
        .wezterm_socket = "/run/user/0/wezterm/gui-sock-9" };
    EXPECT_TRUE(select_terminal_pane(facts, m_runner));
    ::setenv("PATH", old_path.c_str(), 1);
    auto calls = m_runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    // kitty is addressed through its remote-control socket after "--to". WezTerm gets its socket
    // through the WEZTERM_UNIX_SOCKET variable, not an argument.
    EXPECT_EQ(argv_of(calls[0]),
        (std::vector<std::string> { "kitty", "@", "--to", "unix:/tmp/kitty-12", "focus-window", "--match", "id:2" }));
    EXPECT_EQ(argv_of(calls[1]), (std::vector<std::string> { "wezterm", "cli", "activate-pane", "--pane-id", "7" }));
    ASSERT_EQ(calls[1].command.env.size(), 1u);
    EXPECT_EQ(calls[1].command.env[0].name, "WEZTERM_UNIX_SOCKET");
    EXPECT_EQ(calls[1].command.env[0].value, "/run/user/0/wezterm/gui-sock-9");

    m_terminal.ops = m_desktop.ops();
    EXPECT_EQ(
        focus_terminal("s1", TerminalTarget { facts, "/w" }, m_terminal, m_runner).kind, FocusOutcome::Kind::NotFound)
        << "without their programs nothing is selected";
    // Still two calls: with the old PATH, focus_terminal started no program.
    EXPECT_EQ(m_runner.calls().size(), 2u);
}

TEST_F(DesktopFocus, TheProbeNamesTheSessionWhoseWindowIsActive)
{
    m_desktop.client_of = { { 0x10, 0x10 }, { 0x20, 0x20 } };
    // 300's window 0x30 is not in client_of. 700 owns two windows, which only their titles tell
    // apart.
    m_desktop.windows_of_pid = { { 100, { 0x10 } }, { 200, { 0x20 } }, { 300, { 0x30 } }, { 700, { 0x71, 0x72 } } };
    m_desktop.titles = { { 0x71, "~/projA" }, { 0x72, "~/projB" } };
    m_desktop.children = { { 700, { 701, 702 } } };
    m_desktop.cwds = { { 701, "/home/u/projB" }, { 702, "/home/u/other" } };
    m_terminal.ops = m_desktop.ops();
    m_terminal.home = "/home/u";
    // t has no start times or boot, so only a remembered window can name it. p's shell 701 and q's
    // shell 702 share terminal 700, in projB and in another folder.
    const std::vector<std::pair<std::string, TerminalTarget>> candidates {
        { "a", { m_desktop.running({ .window_id = 0x10, .ancestors = { 101, 100 } }), "/w" } },
        { "b", { m_desktop.running({ .ancestors = { 300 } }), "/w" } },
        { "c", { m_desktop.running({ .window_id = 0x20, .ancestors = { 201, 200 } }), "/w" } },
        { "t", { { .tmux_socket = "/tmp/s", .tmux_pane = "%1" }, "/w" } },
        { "p", { m_desktop.running({ .ancestors = { 701, 700 } }), "/home/u/projB" } },
        { "q", { m_desktop.running({ .ancestors = { 702, 700 } }), "/home/u/other" } },
    };
    // 0x30 is the only window of b's ancestor 300.
    m_desktop.active = 0x30;
    EXPECT_EQ(probe(candidates), "b");
    m_desktop.active = 0x20;
    EXPECT_EQ(probe(candidates), "c");
    // The title "~/projB" names p's folder, which p's shell 701 works in.
    m_desktop.active = 0x72;
    EXPECT_EQ(probe(candidates), "p") << "of one process's windows, the one whose title names the folder";
    m_desktop.active = 0x71;
    // "~/projA" names neither p's nor q's folder, and q's windows cannot be told apart.
    EXPECT_EQ(probe(candidates), std::nullopt) << "no session's window: q's cannot be told apart";
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(candidates), std::nullopt) << "another program's window";
    m_desktop.active.reset();
    EXPECT_EQ(probe(candidates), std::nullopt);

    // A fresh agent, whose probe has found no window yet, with editors in both windows.
    m_terminal.windows = std::make_shared<TerminalWindowCache>();
    m_desktop.active = 0x71;
    m_desktop.titles[0x71] = "notes.txt (~/projA) - VIM";
    m_desktop.titles[0x72] = "notes.txt (~/projB) - VIM";
    // With 702 in projA as well, each editor title names a folder a shell works in. These titles
    // still do not count, because they are not shaped as a prompt titles its window.
    m_desktop.cwds[702] = "/home/u/projA";
    EXPECT_EQ(probe(candidates), std::nullopt) << "an editor's title names no session's window";
    m_desktop.active = 0x72;
    EXPECT_EQ(probe(candidates), std::nullopt) << "an editor's title names no session's window";

    // t has no live facts, so remembering 0x99 for it by hand is the only way the probe can name
    // it.
    m_terminal.windows->remember("t", candidates[3].second, 0x99);
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(candidates), "t") << "a tmux session by the window its focus found";
    EXPECT_TRUE(m_runner.calls().empty()) << "the probe runs no program";
}

// lxterminal and GNOME Terminal run every window in one process, which exports no WINDOWID:
// the process tree leads to all of them. Only what tells the session's own window apart
// raises one; otherwise none is raised and the outcome says why.
TEST_F(DesktopFocus, OneProcessWithSeveralWindowsIsNeverGuessed)
{
    // 700 runs both windows; 790 is the session's tab, 791 another tab.
    m_desktop.windows_of_pid = { { 700, { 0xB1, 0xA1 } } };
    // 792 is listed without a working folder, so it stands for a tab whose shell has ended.
    m_desktop.children = { { 700, { 790, 791, 792 } } };
    // The session's shell 812 runs in tab 790 of terminal 700.
    const TerminalFacts facts = m_desktop.running({ .ancestors = { 812, 790, 700 } });
    struct Case {
        std::string title_a;
        std::string title_b;
        std::string folder;
        std::string other_tab; // the folder another tab of the terminal works in
        FocusOutcome::Kind kind;
        std::optional<TerminalWindow> window;
        const char* why;
    };
    // A title raises a window only if it names the session's folder the way a prompt does, and no
    // other live tab of 700 works in that folder. Otherwise the outcome is Ambiguous and nothing
    // is raised.
    const Case cases[] = {
        { "root@host: ~/projA", "root@host: ~/projB", "/home/u/projA", "/home/u/projB", FocusOutcome::Kind::Activated,
            0xA1, "the title names the session's folder (the shell's prompt put it there)" },
        { "root@host: ~/projA", "root@host: ~/projB", "/home/u/projB", "/home/u/projA", FocusOutcome::Kind::Activated,
            0xB1, "the other one for the other folder" },
        { "root@host: ~/projA", "✳ Claude Code", "/home/u/projA", "/home/u/projA", FocusOutcome::Kind::Ambiguous,
            std::nullopt, "another tab works in the folder: the title naming it may be that tab's" },
        { "vim /home/u/projA/main.c", "bash", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "a file inside the folder is not the folder" },
        { "bash", "notes.txt (~/projA) - VIM", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "vim's title (vim -c 'set title') in another window names the folder, but not as a prompt does" },
        { "bash", "notes.txt + (/home/u/projA) - VIM", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous,
            std::nullopt, "vim's title for a changed file outside the home folder" },
        { "~/projA", "~/projA", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "two windows name the folder" },
        { "bash", "✳ Claude Code", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "titles that name no folder" },
    };
    for (const Case& c : cases) {
        // Titles and working folders are set anew for each case, so no case sees another's.
        m_desktop.titles = { { 0xA1, c.title_a }, { 0xB1, c.title_b } };
        m_desktop.cwds = { { 790, c.folder }, { 791, c.other_tab } }; // 792 has ended
        m_desktop.activated.clear();
        FocusOutcome outcome = focus(facts, c.folder);
        EXPECT_EQ(outcome.kind, c.kind) << c.why;
        EXPECT_EQ(outcome.window, c.window) << c.why;
        EXPECT_EQ(m_desktop.activated, c.window ? std::vector { *c.window } : std::vector<TerminalWindow> {})
            << c.why << ": never the other window";
    }

    // GNOME Terminal's own interface shows the very tab, whatever the titles.
    m_desktop.titles.clear();
    // The screen path's last element, with '_' read as '-', is the UUID the fake finds in
    // gnome_tabs. Presenting that tab needs no title.
    m_desktop.gnome_server = 700;
    m_desktop.gnome_tabs = { { "361281af-aa29-4fe0-8afd-4c97dbf19d69", 0xB1 } };
    TerminalFacts gnome = facts;
    gnome.gnome_terminal_screen = "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69";
    gnome.gnome_terminal_service = ":1.2";
    m_desktop.activated.clear();
    FocusOutcome outcome = focus(gnome);
    EXPECT_EQ(outcome.kind, FocusOutcome::Kind::Activated);
    EXPECT_EQ(outcome.window, 0xB1u) << "the window the terminal showed, for the probe";
    EXPECT_EQ(m_desktop.presented, std::vector<std::string> { "361281af-aa29-4fe0-8afd-4c97dbf19d69" });
    EXPECT_TRUE(m_desktop.activated.empty()) << "the terminal raised its window itself";

    // A refused owner check gives up on the bus and falls back to the titles. The titles were
    // cleared, which leaves 700's two windows Ambiguous.
    m_desktop.gnome_server = 555;
    EXPECT_EQ(focus(gnome).kind, FocusOutcome::Kind::Ambiguous)
        << "a bus name that is not the session's terminal process is not asked";
    m_desktop.gnome_server = 700;
    m_desktop.gnome_tabs.clear();
    // The tab is unknown, so presenting fails and the result falls back the same way. presented
    // still holds only the earlier tab.
    EXPECT_EQ(focus(gnome).kind, FocusOutcome::Kind::Ambiguous) << "no search provider";
    EXPECT_EQ(m_desktop.presented.size(), 1u);
    EXPECT_TRUE(m_desktop.activated.empty());
}

// A window closed: its shell (the session's process just below the terminal) ends, and the
// terminal lives on with its other windows. The session has no window any more: none is
// raised and the card says "Terminal not found", whether one or two other windows are left,
// with GNOME Terminal's tab gone too.
TEST_F(DesktopFocus, AClosedWindowRaisesNoOtherWindow)
{
    // 790 is no longer among 700's children: the session's tab closed.
    m_desktop.children = { { 700, { 791, 792 } } };
    m_desktop.cwds = { { 791, "/home/u/projB" }, { 792, "/home/u/projC" } };
    m_desktop.titles = { { 0xB1, "root@host: ~/projB" }, { 0xC1, "root@host: ~/projC" } };
    TerminalFacts facts = m_desktop.running({ .ancestors = { 812, 790, 700 } });
    facts.gnome_terminal_screen = "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69";
    facts.gnome_terminal_service = ":1.2";
    m_desktop.gnome_server = 700;
    // The only tab left has a different UUID from the session's screen, so presenting the
    // session's tab cannot succeed.
    m_desktop.gnome_tabs = { { "11111111-aa29-4fe0-8afd-4c97dbf19d69", 0xB1 } };
    const std::vector<std::pair<std::vector<TerminalWindow>, const char*>> left {
        { { 0xB1 }, "one other window left" },
        { { 0xC1, 0xB1 }, "two other windows left" },
    };
    for (const auto& [windows, why] : left) {
        m_desktop.windows_of_pid = { { 700, windows } };
        // Without a start time 790 counts as ended.
        m_desktop.starts.erase(790);
        m_desktop.activated.clear();
        EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << why << ": the shell ended";
        // 9 differs from the 1790 recorded by running(), so the pid now names another process.
        m_desktop.starts[790] = 9;
        EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << why << ": pid 790 names another process";
        EXPECT_TRUE(m_desktop.activated.empty()) << why;
        EXPECT_TRUE(m_desktop.presented.empty()) << why;
    }

    // The same for the probe, also after a window was found for the session while it ran.
    m_desktop.windows_of_pid = { { 700, { 0xA1 } } };
    // 1790 restores the recorded start time, so s1's processes are live again, with 0xA1 as 700's
    // only window.
    m_desktop.starts[790] = 1790;
    m_desktop.active = 0xA1;
    m_terminal.ops = m_desktop.ops();
    const std::vector<std::pair<std::string, TerminalTarget>> candidates { { "s1", { facts, "/home/u/projA" } } };
    EXPECT_EQ(probe(candidates), "s1");
    m_desktop.windows_of_pid = { { 700, { 0xB1 } } };
    // The shell ends again while 0xB1, another session's window, is the only one left.
    m_desktop.starts.erase(790);
    m_desktop.active = 0xB1;
    EXPECT_EQ(probe(candidates), std::nullopt) << "the other session's window is not this one's";
    m_desktop.active = 0xA1;
    // The probe above found 0xA1 for s1, but once 790 has no start time that remembered window
    // does not count.
    EXPECT_EQ(probe(candidates), std::nullopt) << "the window found before has closed";
}

// Recorded facts outlive their processes in the session file: a pid that now names another
// process (another start time), or any fact of another boot, leads to no window.
TEST_F(DesktopFocus, FactsOfProcessesThatHaveGoneAreNotUsed)
{
    // 0x400001 belongs to 555, a process outside the session's chain.
    m_desktop.client_of = { { 0x400006, 0x400001 } };
    m_desktop.windows_of_pid = { { 790, { 0x600001 } }, { 555, { 0x400001 } } };
    m_desktop.starts = { { 812, 10 }, { 790, 20 } };
    // Written by hand with start times and boot matching the fake, so these are the same live
    // processes.
    const TerminalFacts facts { .ancestors = { 812, 790 }, .ancestor_starts = { 10, 20 }, .boot_id = "b0" };
    EXPECT_EQ(focus(facts).window, 0x600001u) << "the same processes";

    // A changed start time for one ancestor is enough to lose the window.
    m_desktop.starts[790] = 21;
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << "pid 790 is another process now";
    m_desktop.starts.erase(790);
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << "pid 790 is gone";

    m_desktop.starts[790] = 20;
    // 555 now runs since 30, for the case that lists it with the wrong start time.
    m_desktop.starts[555] = 30;
    TerminalFacts with_window = facts;
    with_window.window_id = 0x400006;
    // The WINDOWID's managed window belongs to 555, which is not in the chain, so 790's own window
    // is used.
    EXPECT_EQ(focus(with_window).window, 0x600001u)
        << "a WINDOWID whose window belongs to another process (handed down from another terminal) is passed over";
    TerminalFacts foreign = facts;
    foreign.ancestors.push_back(555);
    foreign.ancestor_starts.push_back(31);
    foreign.window_id = 0x400006;
    EXPECT_EQ(focus(foreign).window, 0x600001u) << "nor when its process is listed with another start time";

    // Every recorded fact is tied to boot b0, so a new boot leaves nothing usable, not even a
    // WINDOWID.
    m_desktop.boot = "b1";
    m_desktop.activated.clear();
    EXPECT_EQ(focus(with_window).kind, FocusOutcome::Kind::NotFound) << "recorded in another boot";
    EXPECT_TRUE(m_desktop.activated.empty());

    m_desktop.boot = "b0";
    TerminalFacts in_tmux = facts;
    in_tmux.tmux_socket = "/tmp/tmux-0/default";
    in_tmux.tmux_pane = "%3";
    // The ancestors still run, so the tmux facts are kept.
    EXPECT_EQ(live_facts(in_tmux, m_terminal.ops).tmux_pane, "%3") << "the session still runs";
    m_desktop.starts.clear();
    // When no ancestor runs, all facts are dropped, the tmux ones included.
    EXPECT_EQ(live_facts(in_tmux, m_terminal.ops), TerminalFacts {})
        << "none of its processes runs: the pane id may name another server's pane now";

    m_desktop.starts = { { 812, 10 }, { 790, 20 } };
    EXPECT_EQ(live_facts(facts, m_terminal.ops), facts) << "all of them run";
    m_desktop.starts.erase(812);
    // The gone 812 becomes 0 in its slot, so the chain keeps its length and stays aligned with
    // ancestor_starts.
    EXPECT_EQ(live_facts(facts, m_terminal.ops).ancestors, (std::vector<std::int32_t> { 0, 790 }))
        << "one that has gone keeps its place";
    // Without start times and a boot id nothing can be confirmed, so all facts are dropped.
    EXPECT_EQ(live_facts(TerminalFacts { .ancestors = { 812, 790 } }, m_terminal.ops), TerminalFacts {})
        << "without start times and the boot nothing tells the processes are the same";
    TerminalFacts without_boot = facts;
    without_boot.boot_id.reset();
    EXPECT_EQ(live_facts(without_boot, m_terminal.ops), TerminalFacts {});
}

// A `terminal` member of sessions.json damaged or edited by hand, loaded as a restarted agent
// loads it: whatever it names, a click on the session raises no other program's window, calls
// no other program's bus name and starts no program; a text member of 1 MB is not kept (nor
// saved back). (The display tests load 10 MB ones into the real agent.)
TEST_F(DesktopFocus, DamagedTerminalRecordsFromTheSessionFileRaiseNoForeignWindow)
{
    // A temporary home for the sessions.json that load_sessions reads.
    TempHome home;
    // Process 555 is another program, running since 5555: its window 0x500001 (with the widget
    // 0x500006) and the bus name ":1.2", with a tab in that window. 0x700001 names no process.
    m_desktop.client_of = { { 0x500006, 0x500001 }, { 0x500001, 0x500001 }, { 0x700006, 0x700001 } };
    m_desktop.windows_of_pid = { { 555, { 0x500001 } } };
    m_desktop.starts = { { 555, 5555 } };
    m_desktop.gnome_server = 555;
    m_desktop.gnome_tabs = { { "361281af-aa29-4fe0-8afd-4c97dbf19d69", 0x500001 } };
    // The active window names no process, so the probe has nothing to find until the loop makes
    // the foreign window active.
    m_desktop.active = 0x700001;
    // A JSON fragment naming a tab of 555's window behind ":1.2", appended to several cases.
    const std::string tab
        = R"("gnomeTerminalScreen":"/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",)"
          R"("gnomeTerminalService":":1.2")";
    // 1 MiB of text, well over max_terminal_text_bytes, for the cases that test the size limit.
    const std::string big(std::size_t(1) << 20, 'x');
    struct Case {
        const char* why;
        std::string terminal;
    };
    // 7340038 is 0x700006 and 5242886 is 0x500006, the widgets of the nameless window and of 555's
    // window. Start time 0 stands for a time that could not be read.
    const Case cases[] = {
        { "a windowId alone, naming a window without _NET_WM_PID", R"({"windowId":7340038})" },
        { "a windowId alone, naming another program's window", R"({"windowId":5242886})" },
        { "another program's pid as an ancestor, without start times", R"({"ancestors":[555]})" },
        { "another program's pid and its window, without the boot id",
            R"({"windowId":5242886,"ancestors":[555],"ancestorStarts":[5555]})" },
        { "another program's pid without start times, and its bus name", R"({"ancestors":[555],)" + tab + "}" },
        { "another program's pid with another start time, its window and its bus name",
            R"({"windowId":5242886,"ancestors":[555],"ancestorStarts":[1],"bootId":"b0",)" + tab + "}" },
        { "an unread start time",
            R"({"windowId":5242886,"ancestors":[555],"ancestorStarts":[0],"bootId":"b0",)" + tab + "}" },
        { "recorded in another boot",
            R"({"windowId":5242886,"ancestors":[555],"ancestorStarts":[5555],)"
            R"("bootId":"b9",)"
                + tab + "}" },
        { "a bus name without its screen's ancestors", R"({"windowId":5242886,)" + tab + "}" },
        { "a 1 MB tmuxSocket",
            R"({"ancestors":[555],"ancestorStarts":[1],"bootId":"b0","tmuxSocket":"/)" + big
                + R"(","tmuxPane":"%1"})" },
        { "a 1 MB kittyListenOn", R"({"kittyWindowId":"1","kittyListenOn":"unix:/)" + big + R"("})" },
        { "a 1 MB weztermSocket", R"({"weztermPane":"1","weztermSocket":"/)" + big + R"("})" },
        { "a 1 MB gnomeTerminalService",
            R"({"ancestors":[555],"ancestorStarts":[1],"bootId":"b0",)"
            R"("gnomeTerminalScreen":"/org/gnome/Terminal/screen/)"
            R"(361281af_aa29_4fe0_8afd_4c97dbf19d69","gnomeTerminalService":":1.)"
                + big + R"("})" },
    };
    // Any command would succeed and be recorded, so an empty call list shows none was started.
    m_runner.on_run = [](const Command&) -> Result<ProcessResult> { return FakeRunner::exited(0); };
    for (const Case& c : cases) {
        // Each case overwrites the file with one session whose terminal member is that case's
        // JSON.
        home.write(".havrel/sessions.json",
            R"([{"id":"s1","cwd":"/home/u/projA","phase":{"kind":"waitingForInput"},)"
            R"("lastUpdate":"2025-03-01T08:00:00Z","statusText":"kept","terminal":)"
                + c.terminal + "}]");
        // A fresh store per case, so nothing loaded by an earlier case is seen.
        SessionStore store;
        load_sessions(store);
        ASSERT_EQ(store.all_sessions()->size(), 1u) << c.why << ": the session itself loads";
        const SessionState session = store.all_sessions()->front();
        EXPECT_EQ(session.status_text, "kept") << c.why;
        // When the terminal member loads at all, none of its text fields may exceed
        // max_terminal_text_bytes.
        if (session.terminal) {
            const TerminalFacts& facts = *session.terminal;
            for (const auto* text : { &facts.boot_id, &facts.tmux_socket, &facts.tmux_pane, &facts.kitty_window_id,
                     &facts.kitty_listen_on, &facts.wezterm_pane, &facts.wezterm_socket, &facts.gnome_terminal_screen,
                     &facts.gnome_terminal_service })
                EXPECT_LE(text->value_or("").size(), max_terminal_text_bytes) << c.why;
        }
        // Under 4096 bytes shows that no 1 MB text survives into the saved output.
        EXPECT_LT(serialize_sessions(*store.all_sessions()).size(), std::size_t(4096)) << c.why << ": saved back";

        m_desktop.activated.clear();
        m_desktop.presented.clear();
        m_desktop.bus_calls = 0;
        std::optional<TerminalTarget> target;
        if (session.terminal)
            target = TerminalTarget { *session.terminal, session.cwd };
        m_terminal.ops = m_desktop.ops();
        m_terminal.home = "/home/u";
        FocusOutcome outcome = focus_terminal(session.id, target, m_terminal, m_runner);
        EXPECT_NE(outcome.kind, FocusOutcome::Kind::Activated) << c.why;
        // The message after << is evaluated only when the check fails, so front() is read only
        // from a non-empty vector.
        EXPECT_TRUE(m_desktop.activated.empty()) << c.why << ": raised " << m_desktop.activated.front();
        EXPECT_EQ(m_desktop.bus_calls, 0) << c.why << ": the other program's bus name was called";
        EXPECT_TRUE(m_runner.calls().empty()) << c.why << ": " << m_runner.calls().front().command.program;

        // Nor is the foreign window taken for the session's by the probe or Launch Terminal.
        m_desktop.active = 0x500001;
        if (target) {
            EXPECT_EQ(probe({ { session.id, *target } }), std::nullopt) << c.why;
        }
        m_desktop.active = 0x700001;
    }
}

// The title must name the whole folder, with '~' read as the home given here and a trailing slash
// on the folder ignored. The path may stand alone or follow a "user@host:" prefix, with or without
// a space after the colon. Paths inside editor titles, after other words or with extra components
// do not count, and an empty folder matches nothing.
TEST(TitleNamesFolder, WholePathsOnly)
{
    struct Case {
        const char* title;
        const char* folder;
        bool named;
    };
    const Case cases[] = {
        { "root@host: ~/projA", "/home/u/projA", true },
        { "root@host: /home/u/projA", "/home/u/projA", true },
        { "/home/u/projA", "/home/u/projA/", true },
        { "root@host: ~", "/home/u", true },
        { "root@host: ~/projA/sub", "/home/u/projA", false },
        { "root@host: ~/projAB", "/home/u/projA", false },
        { "x/home/u/projA", "/home/u/projA", false },
        { "root@host:~/projA", "/home/u/projA", true },
        { "(jail)root@host: ~/projA", "/home/u/projA", true },
        { "~/projA", "/home/u/projA", true },
        { "root@host: ~/projA  ", "/home/u/projA", true },
        // Not the way a prompt titles its window: editors' and other programs' titles.
        { "[~/projA] - bash", "/home/u/projA", false },
        { "notes.txt (~/projA) - VIM", "/home/u/projA", false },
        { "notes.txt + (~/projA) - VIM", "/home/u/projA", false },
        { "notes.txt (/home/u/projA) - VIM", "/home/u/projA", false },
        { "projA (~) - VIM", "/home/u", false },
        { "vim ~/projA", "/home/u/projA", false },
        { "ssh root@host: ~/projA", "/home/u/projA", false },
        { "root@: ~/projA", "/home/u/projA", false },
        { "host: ~/projA", "/home/u/projA", false },
        { "root@host: ~/projA", "/home/u2/projA", false },
        { "anything", "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(title_names_folder(c.title, c.folder, "/home/u"), c.named) << c.title << " / " << c.folder;
}

TEST(FocusOutcomes, TakenOnceInOrder)
{
    // take hands back what was pushed, in push order, and leaves the queue empty, so a second take
    // returns nothing.
    FocusOutcomes outcomes;
    outcomes.push({ "a", FocusOutcome::Kind::NotFound, std::nullopt });
    outcomes.push({ "b", FocusOutcome::Kind::Activated, 7 });
    auto taken = outcomes.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].session_id, "a");
    EXPECT_EQ(taken[1].window, 7u);
    EXPECT_TRUE(outcomes.take().empty());
}

} // namespace
} // namespace havrel
