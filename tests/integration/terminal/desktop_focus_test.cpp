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
#include "support/fake_runner.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::TempDir;

// A window system: widgets inside managed windows, the processes' windows, the active one.
struct FakeDesktop {
    std::map<TerminalWindow, TerminalWindow> client_of; // a window (or widget) to its managed window
    std::map<std::int32_t, std::vector<TerminalWindow>> windows_of_pid; // top first
    std::map<TerminalWindow, std::string> titles;
    std::map<std::int32_t, std::map<std::string, std::string>> environment;
    std::map<std::int32_t, std::vector<std::int32_t>> ancestors;
    std::map<std::int32_t, std::uint64_t> starts;
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    std::map<std::int32_t, std::string> cwds;
    std::string boot = "b0";
    std::optional<TerminalWindow> active;
    std::vector<TerminalWindow> activated;
    bool refuse = false;
    // GNOME Terminal's tabs by UUID, each in its window; the presented ones.
    std::map<std::string, TerminalWindow> gnome_tabs;
    std::int32_t gnome_server = 0;
    std::vector<std::string> presented;

    DesktopOps ops()
    {
        DesktopOps ops;
        ops.client_of = [this](TerminalWindow w) -> std::optional<TerminalWindow> {
            auto found = client_of.find(w);
            return found == client_of.end() ? std::nullopt : std::optional(found->second);
        };
        ops.windows_of_pids = [this](std::span<const std::int32_t> pids) -> std::vector<TerminalWindow> {
            for (std::int32_t pid : pids) {
                if (auto found = windows_of_pid.find(pid); found != windows_of_pid.end())
                    return found->second;
            }
            return {};
        };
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
        ops.present_gnome_terminal_screen = [this](const std::string& service, const std::string& uuid,
                                                std::span<const std::int32_t> chain) -> Result<void> {
            if (service != ":1.2" || std::find(chain.begin(), chain.end(), gnome_server) == chain.end())
                return make_error("the bus name belongs to another process");
            auto tab = gnome_tabs.find(uuid);
            if (tab == gnome_tabs.end())
                return make_error("the terminal has no such tab");
            presented.push_back(uuid);
            active = tab->second;
            return {};
        };
        ops.start_time_of = [this](std::int32_t pid) -> std::optional<std::uint64_t> {
            auto found = starts.find(pid);
            return found == starts.end() ? std::nullopt : std::optional(found->second);
        };
        ops.boot_id = [this] { return std::optional(boot); };
        ops.children_of = [this](std::int32_t pid) { return children[pid]; };
        ops.cwd_of = [this](std::int32_t pid) -> std::optional<std::string> {
            auto found = cwds.find(pid);
            return found == cwds.end() ? std::nullopt : std::optional(found->second);
        };
        ops.active_window = [this] { return active; };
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
        ops.ancestors_of = [this](std::int32_t pid) { return ancestors[pid]; };
        return ops;
    }
};

std::vector<std::string> argv_of(const FakeRunner::Call& call)
{
    std::vector<std::string> argv { call.command.program };
    argv.insert(argv.end(), call.command.args.begin(), call.command.args.end());
    return argv;
}

class DesktopFocus : public ::testing::Test {
protected:
    FocusOutcome focus(const std::optional<TerminalFacts>& facts, const std::string& folder = "/home/u/projA")
    {
        m_terminal.ops = m_desktop.ops();
        m_terminal.home = "/home/u";
        std::optional<TerminalTarget> target;
        if (facts)
            target = TerminalTarget { *facts, folder };
        return focus_terminal("s1", target, m_terminal, m_runner);
    }

    FakeDesktop m_desktop;
    DesktopTerminal m_terminal;
    FakeRunner m_runner;
};

TEST_F(DesktopFocus, WindowIdAncestorsOrNothing)
{
    m_desktop.client_of = { { 0x400006, 0x400001 }, { 0x400001, 0x400001 } };
    m_desktop.windows_of_pid = { { 790, { 0x600001 } } };
    struct Case {
        TerminalFacts facts;
        FocusOutcome::Kind kind;
        std::optional<TerminalWindow> window;
        const char* why;
    };
    const Case cases[] = {
        { { .window_id = 0x400006 }, FocusOutcome::Kind::Activated, 0x400001,
            "WINDOWID names the widget; its managed window is activated" },
        { { .window_id = 0x400006, .ancestors = { 812, 790 } }, FocusOutcome::Kind::Activated, 0x400001,
            "WINDOWID comes first" },
        { { .window_id = 0x999, .ancestors = { 812, 790 } }, FocusOutcome::Kind::Activated, 0x600001,
            "a window that is gone: the nearest ancestor with a window" },
        { { .ancestors = { 812, 790 } }, FocusOutcome::Kind::Activated, 0x600001, "no WINDOWID: the ancestors" },
        { { .ancestors = { 812 } }, FocusOutcome::Kind::NotFound, std::nullopt, "no ancestor has a window" },
        { {}, FocusOutcome::Kind::NotFound, std::nullopt, "nothing recorded" },
    };
    for (const auto& c : cases) {
        m_desktop.activated.clear();
        FocusOutcome outcome = focus(c.facts);
        EXPECT_EQ(outcome.kind, c.kind) << c.why;
        EXPECT_EQ(outcome.window, c.window) << c.why;
        EXPECT_EQ(m_desktop.activated.size(), c.window ? 1u : 0u) << c.why;
        if (c.window) {
            EXPECT_EQ(m_terminal.windows->window_for("s1", { c.facts, "/home/u/projA" }), c.window)
                << "remembered for the probe";
        }
    }
    EXPECT_EQ(focus(std::nullopt).kind, FocusOutcome::Kind::NotFound) << "a session no hook described";
    EXPECT_TRUE(m_runner.calls().empty()) << "no program for a plain terminal";

    m_desktop.refuse = true;
    EXPECT_EQ(focus(TerminalFacts { .window_id = 0x400006 }).kind, FocusOutcome::Kind::NotFound)
        << "a window that cannot be activated is no terminal brought forward";
}

TEST_F(DesktopFocus, InsideTmuxThePaneIsSelectedAndTheClientsTerminalComesForward)
{
    const TerminalFacts facts {
        .window_id = 0x111, .ancestors = { 4000 }, .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "%3"
    };
    m_desktop.client_of = { { 0x400006, 0x400001 }, { 0x111, 0x111 } };
    m_desktop.environment = { { 600, { { "WINDOWID", "4194310" } } } }; // 0x400006
    m_desktop.windows_of_pid = { { 4000, { 0x700001 } }, { 510, { 0x500001 } } };
    m_desktop.ancestors = { { 500, { 510 } } };
    std::string clients = "100 500\n200 600\n";
    m_runner.on_run = [&](const Command& command) -> Result<ProcessResult> {
        if (command.args.size() > 2 && command.args[2] == "list-clients")
            return FakeRunner::exited(0, clients);
        return FakeRunner::exited(0);
    };

    FocusOutcome outcome = focus(facts);
    EXPECT_EQ(outcome.kind, FocusOutcome::Kind::Activated);
    EXPECT_EQ(outcome.window, 0x400001u) << "the most recently active client's WINDOWID, not the pane's";
    auto calls = m_runner.calls();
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

    clients = "100 500\n";
    EXPECT_EQ(focus(facts).window, 0x500001u) << "a client without WINDOWID: its terminal among its ancestors";

    clients = "";
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound)
        << "a pane no client shows is on no screen, whatever WINDOWID and the ancestors say";
}

TEST_F(DesktopFocus, MalformedFactsReachNoProgram)
{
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
    EXPECT_EQ(m_runner.calls().size(), 2u);
}

TEST_F(DesktopFocus, TheProbeNamesTheSessionWhoseWindowIsActive)
{
    m_desktop.client_of = { { 0x10, 0x10 }, { 0x20, 0x20 } };
    m_desktop.windows_of_pid = { { 300, { 0x30 } }, { 700, { 0x71, 0x72 } } };
    m_desktop.titles = { { 0x71, "~/projA" }, { 0x72, "~/projB" } };
    m_desktop.children = { { 700, { 701, 702 } } };
    m_desktop.cwds = { { 701, "/home/u/projB" }, { 702, "/home/u/other" } };
    m_terminal.ops = m_desktop.ops();
    m_terminal.home = "/home/u";
    const std::vector<std::pair<std::string, TerminalTarget>> candidates {
        { "a", { { .window_id = 0x10 }, "/w" } },
        { "b", { { .ancestors = { 300 } }, "/w" } },
        { "c", { { .window_id = 0x20 }, "/w" } },
        { "t", { { .tmux_socket = "/tmp/s", .tmux_pane = "%1" }, "/w" } },
        { "p", { { .ancestors = { 701, 700 } }, "/home/u/projB" } },
        { "q", { { .ancestors = { 702, 700 } }, "/home/u/other" } },
    };
    auto probe = [&] {
        auto [sender, receiver] = make_oneshot<std::optional<std::string>>();
        current_desktop_session(m_terminal, candidates, std::move(sender));
        std::optional<std::optional<std::string>> answer;
        EXPECT_EQ(receiver.try_receive(answer), OneShotPoll::Value);
        return answer.value_or(std::nullopt);
    };
    m_desktop.active = 0x30;
    EXPECT_EQ(probe(), "b");
    m_desktop.active = 0x20;
    EXPECT_EQ(probe(), "c");
    m_desktop.active = 0x72;
    EXPECT_EQ(probe(), "p") << "of one process's windows, the one whose title names the folder";
    m_desktop.active = 0x71;
    EXPECT_EQ(probe(), std::nullopt) << "no session's window: q's cannot be told apart";
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(), std::nullopt) << "another program's window";
    m_desktop.active.reset();
    EXPECT_EQ(probe(), std::nullopt);

    m_terminal.windows->remember("t", candidates[3].second, 0x99);
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(), "t") << "a tmux session by the window its focus found";
    EXPECT_TRUE(m_runner.calls().empty()) << "the probe runs no program";
}

// lxterminal and GNOME Terminal run every window in one process, which exports no WINDOWID:
// the process tree leads to all of them. Only what tells the session's own window apart
// raises one; otherwise none is raised and the outcome says why.
TEST_F(DesktopFocus, OneProcessWithSeveralWindowsIsNeverGuessed)
{
    // 700 runs both windows; 790 is the session's tab, 791 another tab.
    m_desktop.windows_of_pid = { { 700, { 0xB1, 0xA1 } } };
    m_desktop.children = { { 700, { 790, 791, 792 } } };
    const TerminalFacts facts { .ancestors = { 812, 790, 700 } };
    struct Case {
        std::string title_a;
        std::string title_b;
        std::string folder;
        std::string other_tab; // the folder another tab of the terminal works in
        FocusOutcome::Kind kind;
        std::optional<TerminalWindow> window;
        const char* why;
    };
    const Case cases[] = {
        { "root@host: ~/projA", "root@host: ~/projB", "/home/u/projA", "/home/u/projB", FocusOutcome::Kind::Activated,
            0xA1, "the title names the session's folder (the shell's prompt put it there)" },
        { "root@host: ~/projA", "root@host: ~/projB", "/home/u/projB", "/home/u/projA", FocusOutcome::Kind::Activated,
            0xB1, "the other one for the other folder" },
        { "root@host: ~/projA", "✳ Claude Code", "/home/u/projA", "/home/u/projA", FocusOutcome::Kind::Ambiguous,
            std::nullopt, "another tab works in the folder: the title naming it may be that tab's" },
        { "vim /home/u/projA/main.c", "bash", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "a file inside the folder is not the folder" },
        { "~/projA", "~/projA", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "two windows name the folder" },
        { "bash", "✳ Claude Code", "/home/u/projA", "/", FocusOutcome::Kind::Ambiguous, std::nullopt,
            "titles that name no folder" },
    };
    for (const Case& c : cases) {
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

    m_desktop.gnome_server = 555;
    EXPECT_EQ(focus(gnome).kind, FocusOutcome::Kind::Ambiguous)
        << "a bus name that is not the session's terminal process is not asked";
    m_desktop.gnome_server = 700;
    m_desktop.gnome_tabs.clear();
    EXPECT_EQ(focus(gnome).kind, FocusOutcome::Kind::Ambiguous) << "a closed tab (or no search provider)";
    EXPECT_EQ(m_desktop.presented.size(), 1u);
    EXPECT_TRUE(m_desktop.activated.empty());
}

// Recorded facts outlive their processes in the session file: a pid that now names another
// process (another start time), or any fact of another boot, leads to no window.
TEST_F(DesktopFocus, FactsOfProcessesThatHaveGoneAreNotUsed)
{
    m_desktop.client_of = { { 0x400006, 0x400001 } };
    m_desktop.windows_of_pid = { { 790, { 0x600001 } }, { 555, { 0x400001 } } };
    m_desktop.starts = { { 812, 10 }, { 790, 20 } };
    const TerminalFacts facts { .ancestors = { 812, 790 }, .ancestor_starts = { 10, 20 }, .boot_id = "b0" };
    EXPECT_EQ(focus(facts).window, 0x600001u) << "the same processes";

    m_desktop.starts[790] = 21;
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << "pid 790 is another process now";
    m_desktop.starts.erase(790);
    EXPECT_EQ(focus(facts).kind, FocusOutcome::Kind::NotFound) << "pid 790 is gone";

    m_desktop.starts[790] = 20;
    TerminalFacts with_window = facts;
    with_window.window_id = 0x400006;
    EXPECT_EQ(focus(with_window).window, 0x600001u)
        << "a WINDOWID whose window belongs to another process (handed down from another terminal) is passed over";

    m_desktop.boot = "b1";
    m_desktop.activated.clear();
    EXPECT_EQ(focus(with_window).kind, FocusOutcome::Kind::NotFound) << "recorded in another boot";
    EXPECT_TRUE(m_desktop.activated.empty());

    m_desktop.boot = "b0";
    TerminalFacts in_tmux = facts;
    in_tmux.tmux_socket = "/tmp/tmux-0/default";
    in_tmux.tmux_pane = "%3";
    EXPECT_EQ(live_facts(in_tmux, m_terminal.ops).tmux_pane, "%3") << "the session still runs";
    m_desktop.starts.clear();
    EXPECT_EQ(live_facts(in_tmux, m_terminal.ops), TerminalFacts {})
        << "none of its processes runs: the pane id may name another server's pane now";

    EXPECT_EQ(live_facts(TerminalFacts { .ancestors = { 812, 790 } }, m_terminal.ops).ancestors,
        (std::vector<std::int32_t> { 812, 790 }))
        << "facts without start times are taken as they are";
}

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
        { "[~/projA] - bash", "/home/u/projA", true },
        { "root@host: ~/projA", "/home/u2/projA", false },
        { "anything", "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(title_names_folder(c.title, c.folder, "/home/u"), c.named) << c.title << " / " << c.folder;
}

TEST(FocusOutcomes, TakenOnceInOrder)
{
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
