// Which session's terminal has the focus, against a fake window system and a recording runner.
#include <map>

#include <gtest/gtest.h>

#include "integration/terminal/focused_session.h"
#include "support/fake_runner.h"

namespace havrel {
namespace {

using testing::FakeRunner;

// Facts of running processes, as a hook records them: every pid here runs with the start time
// 1000 + pid in the boot "b0".
TerminalFacts running(TerminalFacts facts)
{
    // Each start time is 1000 plus the pid, so pid 160 is recorded as started at 1160, the same
    // value with_processes reports for a live process.
    for (std::int32_t pid : facts.ancestors)
        facts.ancestor_starts.push_back(1000 + static_cast<std::uint64_t>(pid));
    // The boot must match the one with_processes reports, or the facts would describe processes of
    // another boot.
    facts.boot_id = "b0";
    return facts;
}

// Gives the fake desktop the same start-time and boot rule that running() records, so every
// recorded ancestor looks alive unless a test changes the facts.
void with_processes(DesktopOps& ops)
{
    ops.start_time_of = [](std::int32_t pid) { return std::optional(1000 + static_cast<std::uint64_t>(pid)); };
    ops.boot_id = [] { return std::optional<std::string>("b0"); };
}

TEST(FocusedSession, TheFirstSessionWhoseTerminalWindowIsActive)
{
    // Windows 0x10 and 0x20 are terminals with WINDOWID (processes 100 and 200); process 300
    // owns 0x30; tmux's client 500 runs in the terminal whose WINDOWID is 0x40. Process 600 runs
    // two windows, 0x60 and 0x61, whose titles name the folders of their shells (tabs 601 and
    // 602).
    std::map<TerminalWindow, TerminalWindow> managed { { 0x10, 0x10 }, { 0x20, 0x20 }, { 0x40, 0x40 } };
    // These titles end in the folder of the shell in each window, which lets a single process's
    // two windows be told apart.
    const std::map<TerminalWindow, std::string> titles { { 0x60, "me@host: /work/one" },
        { 0x61, "me@host: /work/two" } };
    std::optional<TerminalWindow> active;
    DesktopTerminal desktop;
    // Windows 0x10, 0x20 and 0x40 are managed as themselves; any other window, such as 0x30, 0x60
    // or 0x99, has no client.
    desktop.ops.client_of = [&](TerminalWindow w) -> std::optional<TerminalWindow> {
        auto found = managed.find(w);
        return found == managed.end() ? std::nullopt : std::optional(found->second);
    };
    // The first pid in the list that is 300 or 600 decides the answer; 600 lists 0x61 before 0x60,
    // so the window order is not the title order.
    desktop.ops.windows_of_pids = [](std::span<const std::int32_t> pids) -> std::vector<TerminalWindow> {
        for (std::int32_t pid : pids) {
            if (pid == 300)
                return { 0x30 };
            if (pid == 600)
                return { 0x61, 0x60 };
        }
        return {};
    };
    // A terminal's pid is ten times its window, so 0x10 gives 160 and 0x20 gives 320, the
    // outermost ancestors of the sessions that name those windows.
    desktop.ops.pid_of = [](TerminalWindow w) -> std::optional<std::int32_t> {
        if (w == 0x10 || w == 0x20)
            return std::int32_t(w * 10);
        if (w == 0x30)
            return 300;
        return w == 0x60 || w == 0x61 ? std::optional(600) : std::nullopt;
    };
    with_processes(desktop.ops);
    desktop.ops.title_of = [&](TerminalWindow w) -> std::optional<std::string> {
        auto found = titles.find(w);
        return found == titles.end() ? std::nullopt : std::optional(found->second);
    };
    // Only 600 has children, and they are the tab shells 601 and 602; 603 is not among them.
    desktop.ops.children_of = [](std::int32_t pid) {
        return pid == 600 ? std::vector<std::int32_t> { 601, 602 } : std::vector<std::int32_t> {};
    };
    desktop.ops.cwd_of = [](std::int32_t pid) -> std::optional<std::string> {
        return pid == 601 ? "/work/one" : pid == 602 ? "/work/two" : std::optional<std::string>();
    };
    desktop.ops.active_window = [&] { return active; };
    // Only client 500 has a WINDOWID, and its decimal 64 is window 0x40.
    desktop.ops.environment_of = [](std::int32_t pid, std::string_view name) -> std::optional<std::string> {
        return pid == 500 && name == "WINDOWID" ? std::optional<std::string>("64") : std::nullopt;
    };
    FakeRunner runner;
    // A tmux list-clients call answers with one line naming client 500; every other command fails
    // with exit status 1.
    runner.on_run = [](const Command& command) -> Result<ProcessResult> {
        if (command.args.size() > 2 && command.args[2] == "list-clients")
            return FakeRunner::exited(0, "100 500\n");
        return FakeRunner::exited(1);
    };
    // The order matters: both "newest" and "older-in-the-same-terminal" name window 0x10, and the
    // earlier entry is the one expected.
    const std::vector<SessionTerminal> sessions {
        { "newest", running({ .window_id = 0x10, .ancestors = { 161, 160 } }), "/work/newest" },
        { "by-process", running({ .ancestors = { 300 } }), "/work/b" },
        { "older-in-the-same-terminal", running({ .window_id = 0x10, .ancestors = { 162, 160 } }), "/work/older" },
        { "other", running({ .window_id = 0x20, .ancestors = { 321, 320 } }), "/work/other" },
        { "in-tmux", { .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "%1" }, "/work/tmux" },
        { "one-process-elsewhere", running({ .ancestors = { 603, 600 } }), "/work/three" },
        { "one-process-two", running({ .ancestors = { 602, 600 } }), "/work/two" },
    };
    struct Case {
        std::optional<TerminalWindow> active;
        // The index in sessions that the lookup must return, or nothing.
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
    // One desktop serves every case, so windows found in earlier cases stay remembered for the
    // later ones.
    for (const Case& c : cases) {
        active = c.active;
        EXPECT_EQ(session_in_active_window(desktop, sessions, runner), c.found) << c.why;
    }

    // The windows found are remembered: the next look asks tmux nothing.
    const std::size_t asked = runner.calls().size();
    // At least one command ran while the cases were checked.
    EXPECT_GE(asked, 1u) << "tmux was asked which client shows the pane";
    // The in-tmux session's window, found through client 500's WINDOWID, is kept in the desktop's
    // store.
    EXPECT_EQ(desktop.windows->window_for("in-tmux", { sessions[4].facts, sessions[4].cwd }), TerminalWindow(0x40));
    active = 0x40;
    // The remembered 0x40 is enough to find the tmux session again.
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), 4u);
    EXPECT_EQ(runner.calls().size(), asked);

    // Without a way to ask for the active window, no session can be found.
    desktop.ops.active_window = nullptr;
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), std::nullopt) << "no window system";
}

// GNOME Terminal: one process (700, bus name ":1.7") runs the windows 0x71 and 0x72, whose
// titles name no folder. A window's title is the title of the tab it shows; when one tab alone
// has it, the terminal's search provider names that tab, and the session whose tab it is is
// the focused one.
TEST(FocusedSession, GnomeTerminalSaysWhichTabTheActiveWindowShows)
{
    // The titles name no folder, and every shell's folder is "/work", so neither titles nor
    // folders can tell the tabs apart.
    std::map<TerminalWindow, std::string> titles { { 0x71, "✳ Fix the login" }, { 0x72, "✳ Claude Code" } };
    // The server's tabs and their titles: two of them in 0x72.
    std::map<std::string, std::string> tabs { { "aaaaaaaa-0000-4000-8000-000000000001", "✳ Fix the login" },
        { "aaaaaaaa-0000-4000-8000-000000000002", "✳ Claude Code" },
        { "aaaaaaaa-0000-4000-8000-000000000003", "bash" } };
    std::optional<TerminalWindow> active;
    std::vector<std::string> asked;
    DesktopTerminal desktop;
    with_processes(desktop.ops);
    // Both windows belong to process 700, whichever of the given pids it is.
    desktop.ops.windows_of_pids = [](std::span<const std::int32_t> pids) -> std::vector<TerminalWindow> {
        return std::find(pids.begin(), pids.end(), 700) != pids.end() ? std::vector<TerminalWindow> { 0x72, 0x71 }
                                                                      : std::vector<TerminalWindow> {};
    };
    desktop.ops.pid_of = [](TerminalWindow w) -> std::optional<std::int32_t> {
        return w == 0x71 || w == 0x72 ? std::optional(700) : std::nullopt;
    };
    desktop.ops.title_of = [&](TerminalWindow w) -> std::optional<std::string> {
        auto found = titles.find(w);
        return found == titles.end() ? std::nullopt : std::optional(found->second);
    };
    // Every process reports the same three children, so children do not tell the tabs apart
    // either.
    desktop.ops.children_of = [](std::int32_t) { return std::vector<std::int32_t> { 701, 702, 703 }; };
    desktop.ops.cwd_of = [](std::int32_t) -> std::optional<std::string> { return "/work"; };
    desktop.ops.active_window = [&] { return active; };
    // The fake search provider records each title it is asked for and checks that the bus name is
    // ":1.7" and that process 700 is among its owners.
    desktop.ops.gnome_terminal_tab_titled
        = [&](const std::string& service, const std::string& title,
              std::span<const std::int32_t> owners) -> Result<std::optional<std::string>> {
        asked.push_back(title);
        if (service != ":1.7" || std::find(owners.begin(), owners.end(), 700) == owners.end())
            return make_error("the bus name belongs to another process");
        std::optional<std::string> titled;
        for (const auto& [uuid, tab_title] : tabs) {
            if (tab_title == title) {
                // A second tab with the same title makes the answer empty, as does a title no tab
                // has.
                if (titled)
                    return std::optional<std::string> {};
                titled = uuid;
            }
        }
        return titled;
    };
    // A tab's session has the ancestors shell + 100, the shell and 700; tab 1 gives a screen path
    // ending in "_000000000001", the dashed key "…-000000000001" written with underscores.
    auto in_tab = [](std::int32_t shell, int tab) {
        TerminalFacts facts = running({ .ancestors = { shell + 100, shell, 700 } });
        facts.gnome_terminal_screen
            = "/org/gnome/Terminal/screen/aaaaaaaa_0000_4000_8000_00000000000" + std::to_string(tab);
        facts.gnome_terminal_service = ":1.7";
        return facts;
    };
    // "newest" is in tab 2, titled like window 0x72, and "login" is in tab 1, titled like window
    // 0x71.
    const std::vector<SessionTerminal> sessions {
        { "newest", in_tab(702, 2), "/work/b" },
        { "login", in_tab(701, 1), "/work/a" },
    };
    FakeRunner runner;

    active = 0x71;
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), 1u) << "the one tab titled as the window";
    // Both sessions share one server, yet only one title is asked for.
    EXPECT_EQ(asked, std::vector<std::string> { "✳ Fix the login" }) << "the server is asked once";
    active = 0x72;
    // Window 0x72's title belongs only to tab 2, the tab of "newest".
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), 0u);
    // Tab 3 now shares tab 2's title, so the provider's answer is empty.
    tabs["aaaaaaaa-0000-4000-8000-000000000003"] = "✳ Claude Code";
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), std::nullopt)
        << "two tabs have the window's title: either may be the one shown";
    // The title "bash" now names only tab 3, which no session has.
    titles[0x72] = "bash";
    tabs["aaaaaaaa-0000-4000-8000-000000000003"] = "bash";
    EXPECT_EQ(session_in_active_window(desktop, sessions, runner), std::nullopt) << "a tab of no session";

    // A session whose tab's shell has ended, or whose facts are not its processes', is not asked.
    active = 0x71;
    std::vector<SessionTerminal> gone = sessions;
    // Pid 701 reports a start time of 1701, so the recorded 1 no longer matches and the session is
    // no longer taken as running.
    gone[1].facts.ancestor_starts[1] = 1;
    EXPECT_EQ(session_in_active_window(desktop, gone, runner), std::nullopt);
    gone[1].facts = in_tab(701, 1);
    // The facts are from another boot than the "b0" the desktop reports.
    gone[1].facts.boot_id = "b9";
    EXPECT_EQ(session_in_active_window(desktop, gone, runner), std::nullopt);
    // Every GNOME Terminal lookup goes through the desktop's operations, and the runner is never
    // called.
    EXPECT_TRUE(runner.calls().empty());
}

} // namespace
} // namespace havrel
