// The desktop backend against a fake window system and a recording runner: which window a
// session's recorded facts lead to, the multiplexers' commands, the outcomes, and the probe.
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
    std::map<std::int32_t, TerminalWindow> window_of_pid;
    std::map<std::int32_t, std::map<std::string, std::string>> environment;
    std::map<std::int32_t, std::vector<std::int32_t>> ancestors;
    std::optional<TerminalWindow> active;
    std::vector<TerminalWindow> activated;
    bool refuse = false;

    DesktopOps ops()
    {
        DesktopOps ops;
        ops.client_of = [this](TerminalWindow w) -> std::optional<TerminalWindow> {
            auto found = client_of.find(w);
            return found == client_of.end() ? std::nullopt : std::optional(found->second);
        };
        ops.window_of_pids = [this](std::span<const std::int32_t> pids) -> std::optional<TerminalWindow> {
            for (std::int32_t pid : pids) {
                if (auto found = window_of_pid.find(pid); found != window_of_pid.end())
                    return found->second;
            }
            return std::nullopt;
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
    FocusOutcome focus(const std::optional<TerminalFacts>& facts)
    {
        m_terminal.ops = m_desktop.ops();
        return focus_terminal("s1", facts, m_terminal, m_runner);
    }

    FakeDesktop m_desktop;
    DesktopTerminal m_terminal;
    FakeRunner m_runner;
};

TEST_F(DesktopFocus, WindowIdAncestorsOrNothing)
{
    m_desktop.client_of = { { 0x400006, 0x400001 }, { 0x400001, 0x400001 } };
    m_desktop.window_of_pid = { { 790, 0x600001 } };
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
            EXPECT_EQ(m_terminal.windows->window_for("s1", c.facts), c.window) << "remembered for the probe";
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
    m_desktop.window_of_pid = { { 4000, 0x700001 }, { 510, 0x500001 } };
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
    EXPECT_EQ(focus_terminal("s1", facts, m_terminal, m_runner).kind, FocusOutcome::Kind::NotFound)
        << "without their programs nothing is selected";
    EXPECT_EQ(m_runner.calls().size(), 2u);
}

TEST_F(DesktopFocus, TheProbeNamesTheSessionWhoseWindowIsActive)
{
    m_desktop.client_of = { { 0x10, 0x10 }, { 0x20, 0x20 } };
    m_desktop.window_of_pid = { { 300, 0x30 } };
    m_terminal.ops = m_desktop.ops();
    const std::vector<std::pair<std::string, TerminalFacts>> candidates {
        { "a", { .window_id = 0x10 } },
        { "b", { .ancestors = { 300 } } },
        { "c", { .window_id = 0x20 } },
        { "t", { .tmux_socket = "/tmp/s", .tmux_pane = "%1" } },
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
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(), std::nullopt) << "another program's window";
    m_desktop.active.reset();
    EXPECT_EQ(probe(), std::nullopt);

    m_terminal.windows->remember("t", candidates[3].second, 0x99);
    m_desktop.active = 0x99;
    EXPECT_EQ(probe(), "t") << "a tmux session by the window its focus found";
    EXPECT_TRUE(m_runner.calls().empty()) << "the probe runs no program";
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
