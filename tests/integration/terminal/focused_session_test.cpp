// Which session's terminal has the focus, against a fake window system and a recording runner.
#include <map>

#include <gtest/gtest.h>

#include "integration/terminal/focused_session.h"
#include "support/fake_runner.h"

namespace havrel {
namespace {

using testing::FakeRunner;

TEST(FocusedSession, TheFirstSessionWhoseTerminalWindowIsActive)
{
    // Windows 0x10 and 0x20 are terminals with WINDOWID; process 300 owns 0x30; tmux's client
    // 500 runs in the terminal whose WINDOWID is 0x40. Process 600 runs two windows, 0x60 and
    // 0x61, whose titles name the folders of their shells (tabs 601 and 602).
    std::map<TerminalWindow, TerminalWindow> managed { { 0x10, 0x10 }, { 0x20, 0x20 }, { 0x40, 0x40 } };
    const std::map<TerminalWindow, std::string> titles { { 0x60, "me@host: /work/one" },
        { 0x61, "me@host: /work/two" } };
    std::optional<TerminalWindow> active;
    DesktopTerminal desktop;
    desktop.ops.client_of = [&](TerminalWindow w) -> std::optional<TerminalWindow> {
        auto found = managed.find(w);
        return found == managed.end() ? std::nullopt : std::optional(found->second);
    };
    desktop.ops.windows_of_pids = [](std::span<const std::int32_t> pids) -> std::vector<TerminalWindow> {
        for (std::int32_t pid : pids) {
            if (pid == 300)
                return { 0x30 };
            if (pid == 600)
                return { 0x61, 0x60 };
        }
        return {};
    };
    desktop.ops.pid_of = [](TerminalWindow w) -> std::optional<std::int32_t> {
        return w == 0x60 || w == 0x61 ? std::optional(600) : std::nullopt;
    };
    desktop.ops.title_of = [&](TerminalWindow w) -> std::optional<std::string> {
        auto found = titles.find(w);
        return found == titles.end() ? std::nullopt : std::optional(found->second);
    };
    desktop.ops.children_of = [](std::int32_t pid) {
        return pid == 600 ? std::vector<std::int32_t> { 601, 602 } : std::vector<std::int32_t> {};
    };
    desktop.ops.cwd_of = [](std::int32_t pid) -> std::optional<std::string> {
        return pid == 601 ? "/work/one" : pid == 602 ? "/work/two" : std::optional<std::string>();
    };
    desktop.ops.active_window = [&] { return active; };
    desktop.ops.environment_of = [](std::int32_t pid, std::string_view name) -> std::optional<std::string> {
        return pid == 500 && name == "WINDOWID" ? std::optional<std::string>("64") : std::nullopt;
    };
    FakeRunner runner;
    runner.on_run = [](const Command& command) -> Result<ProcessResult> {
        if (command.args.size() > 2 && command.args[2] == "list-clients")
            return FakeRunner::exited(0, "100 500\n");
        return FakeRunner::exited(1);
    };
    const std::vector<SessionTerminal> sessions {
        { "newest", { .window_id = 0x10 }, "/work/newest" },
        { "by-process", { .ancestors = { 300 } }, "/work/b" },
        { "older-in-the-same-terminal", { .window_id = 0x10 }, "/work/older" },
        { "other", { .window_id = 0x20 }, "/work/other" },
        { "in-tmux", { .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "%1" }, "/work/tmux" },
        { "one-process-elsewhere", { .ancestors = { 603, 600 } }, "/work/three" },
        { "one-process-two", { .ancestors = { 602, 600 } }, "/work/two" },
    };
    struct Case {
        std::optional<TerminalWindow> active;
        std::optional<std::size_t> found;
        const char* why;
    };
    const Case cases[] = {
        { 0x20, 3, "the session whose WINDOWID is the active window" },
        { 0x30, 1, "the session whose terminal process owns it" },
        { 0x10, 0, "two sessions ran in one terminal: the newest" },
        { 0x40, 4, "inside tmux: the terminal of the client that shows the pane" },
        { 0x61, 6, "one process, several windows: the one whose title names the session's folder" },
        { 0x60, std::nullopt, "a window of the same process that is not the session's" },
        { 0x99, std::nullopt, "another program's window" },
        { std::nullopt, std::nullopt, "no window is active" },
    };
    for (const Case& c : cases) {
        active = c.active;
        EXPECT_EQ(session_in_active_window(desktop, sessions, runner), c.found) << c.why;
    }

    // The windows found are remembered: the next look asks tmux nothing.
    const std::size_t asked = runner.calls().size();
    EXPECT_GE(asked, 1u) << "tmux was asked which client shows the pane";
    EXPECT_EQ(desktop.windows->window_for("in-tmux", { sessions[4].facts, sessions[4].cwd }), TerminalWindow(0x40));
    active = 0x40;
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), 4u);
    EXPECT_EQ(runner.calls().size(), asked);

    desktop.ops.active_window = nullptr;
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), std::nullopt) << "no window system";
}

} // namespace
} // namespace havrel
