// Terminal focus with the real terminals Linux users run, under openbox: xterm (a process and a
// WINDOWID per window), lxterminal and GNOME Terminal (every window in one process, no
// WINDOWID). A click on a session's card raises that session's own window, or none with the
// card saying why, never another window of the same program; a restarted agent still finds a
// restored session's terminal.
#include "terminal_windows.h"

namespace havrel::testing {
namespace {

// Two xterms, a process and a WINDOWID each: a click on each session raises its own window. A
// session first heard of from no terminal says so on its card at once, until a click on it
// succeeds. Then the agent is stopped and started again: a click on the restored session
// raises its terminal, from what the session file kept, not the other xterm.
TEST_F(TerminalWindowsE2E, XtermWindowsAreEachTheirSessionsAlsoAfterARestart)
{
    if (!installed("xterm"))
        GTEST_SKIP() << "xterm is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("xterm-a", "projA", "xterm one");
    Session b = session("xterm-b", "projB", "xterm two");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, "xterm"));
    Command lost = hook_command_with(m_home, stop_payload(a.id, a.folder));
    lost.env.push_back({ "PATH", m_tools.path_value() });
    ASSERT_TRUE(run_process(lost).ok());
    EXPECT_TRUE(click_says(a, "Terminal not found", other, { a.window, b.window })) << "the hook ran in no terminal";
    ASSERT_NO_FATAL_FAILURE(go(a));
    EXPECT_TRUE(click_raises(a, other)) << "the same session, now from its xterm: the note goes";
    end_session(a.id);
    ASSERT_NO_FATAL_FAILURE(go(b));
    EXPECT_TRUE(click_raises(b, other));

    m_agent.reset();
    ASSERT_NO_FATAL_FAILURE(start_agent());
    EXPECT_TRUE(click_raises(b, other)) << "the restored session's own xterm, not " << a.window;
}

// lxterminal runs all its windows in one process without WINDOWID. The window whose title
// names the session's folder is the session's, while no other tab works in that folder; where
// nothing tells the session's window apart, no window is raised and the clicked card says so at
// once: here the session's own window has the coding agent's title, and another window, a
// plain shell in the same folder, has a title that names the folder.
TEST_F(TerminalWindowsE2E, LxterminalRaisesTheSessionsOwnWindowOrNone)
{
    if (!installed("lxterminal"))
        GTEST_SKIP() << "lxterminal is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("lx-a", "projA", "root@host: ~/projA");
    Session b = session("lx-b", "projB", "root@host: ~/projB");
    Session c = session("lx-c", "projC", "✳ Claude Code");
    Session shell = session("lx-shell", "projC", "root@host: ~/projC");
    for (Session* s : { &a, &b, &c })
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, "lxterminal"));
    ASSERT_NO_FATAL_FAILURE(open_terminal(
        shell, { "lxterminal", "-e", "sh", "-c", "printf '\\033]0;%s\\007' '" + shell.title + "'; exec sleep 1000" }));
    std::set<pid_t> owners;
    for (Session* s : { &a, &b, &c, &shell }) {
        if (const pid_t pid = window_pid(s->window))
            owners.insert(pid);
    }
    ASSERT_EQ(owners.size(), 1u) << "one lxterminal process runs every window";

    ASSERT_NO_FATAL_FAILURE(go(a));
    EXPECT_TRUE(click_raises(a, other)) << "the title names ~/projA";
    end_session(a.id);
    ASSERT_NO_FATAL_FAILURE(go(b));
    EXPECT_TRUE(click_raises(b, other)) << "the title names ~/projB";
    end_session(b.id);
    ASSERT_NO_FATAL_FAILURE(go(c));
    EXPECT_TRUE(click_says(c, "Several windows match", other, { a.window, b.window, c.window, shell.window }))
        << "never the plain shell's window, whose title names ~/projC";
}

// GNOME Terminal runs every window in one server process without WINDOWID; with its search
// provider registered (its shell integration on), the terminal shows the session's own tab.
TEST_F(TerminalWindowsE2E, GnomeTerminalShowsTheSessionsOwnTab)
{
    if (!gnome_terminal_installed())
        GTEST_SKIP() << "GNOME Terminal is not installed (scripts/install-deps installs it)";
    start_gnome_terminal(true);

    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("gt-a", "projA", "gnome one");
    Session b = session("gt-b", "projA", "gnome two");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_gnome_window(*s));
    ASSERT_NE(a.window, b.window);

    // Both in the same folder, titles that name none: only the terminal itself tells them apart.
    ASSERT_NO_FATAL_FAILURE(go(a));
    EXPECT_TRUE(click_raises(a, other));
    end_session(a.id);
    ASSERT_NO_FATAL_FAILURE(go(b));
    EXPECT_TRUE(click_raises(b, other));
}

// The tray's "Launch Terminal" with the island closed, chosen over the D-Bus menu as a panel
// does: the new terminal opens in the folder of the session whose xterm has the focus when the
// item is chosen, not in the newest session's folder nor in the one whose xterm the panel saw
// when it was last open. It starts the terminal of the chosen backend: the desktop's, though a
// havrel-term stands beside the agent, until havrel-term is chosen. Once havrel-term is gone,
// a setting that still names it falls back to the desktop's terminals: a click on a session
// raises its xterm and starts no terminal.
TEST_F(TerminalWindowsE2E, LaunchTerminalOpensInTheFocusedSessionsFolderWithTheChosenBackend)
{
    if (!installed("xterm"))
        GTEST_SKIP() << "xterm is not installed (scripts/install-deps installs it)";
    // The build's agent in a folder of its own, with a havrel-term beside it that records each
    // start on the same log as the desktop's terminal (RecordingTools): its folder, and its
    // arguments after "havrel-term".
    const fs::path agent = m_logs.path() / "app" / "havrel-agent";
    fs::create_directories(agent.parent_path());
    fs::copy_file(program_beside_havrel("havrel-agent"), agent);
    const fs::path havrel_term = agent.parent_path() / "havrel-term";
    write_program(havrel_term, "#!/bin/sh\necho \"$(pwd) havrel-term $*\" >> '" + m_tools.terminals().string() + "'\n");
    FakeWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(start_agent_with_tray(watcher, agent.string()));

    // projA's session first, projB's the newest; each in its own xterm.
    Session a = session("launch-a", "projA", "xterm projA");
    Session b = session("launch-b", "projB", "xterm projB");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, "xterm"));
    ASSERT_NO_FATAL_FAILURE(go(a));
    std::this_thread::sleep_for(1100ms); // the sessions' creation times differ
    ASSERT_NO_FATAL_FAILURE(go(b));

    TrayMenu menu;
    ASSERT_NO_FATAL_FAILURE(read_tray_menu(menu));
    const auto launch_id = menu.layout.id_of("Launch Terminal");
    const auto dismiss_id = menu.layout.id_of("Dismiss all panels");
    ASSERT_TRUE(launch_id && dismiss_id);
    ASSERT_TRUE(menu.client.click(menu.service, menu.path, *dismiss_id));
    auto closed = [&] {
        return settled_frame([](const auto& f) { return std::get<3>(f) > 0 && std::get<3>(f) < 60; }).has_value();
    };
    ASSERT_TRUE(closed()) << "the island closes: " << m_agent->log();

    EXPECT_EQ(launch_with_focus(menu, a), a.folder.string())
        << "projA's xterm has the focus and the island was never open: the desktop's terminal in projA";

    // The panel, opened under the pointer while projA's xterm has the focus, sees that focus;
    // then the island closes and projB's xterm takes the focus.
    m_desktop->activate(a.window);
    ASSERT_TRUE(wait_until([&] { return m_desktop->active() == a.window; }));
    auto island = settled_frame([](const auto& f) { return std::get<3>(f) > 0; });
    ASSERT_TRUE(island);
    m_desktop->move(int(std::get<0>(*island) + std::get<2>(*island) / 2), int(std::get<1>(*island) + 5));
    ASSERT_TRUE(settled_frame([](const auto& f) { return std::get<3>(f) >= 60; })) << "the panel opens";
    std::this_thread::sleep_for(600ms);
    m_desktop->move(700, 900);
    ASSERT_TRUE(closed()) << "the island closes";
    EXPECT_EQ(launch_with_focus(menu, b), b.folder.string())
        << "projB's xterm has the focus now, whatever the panel saw";
    EXPECT_EQ(launch_with_focus(menu, a), a.folder.string());

    // havrel-term chosen: it starts, in the focused session's folder.
    auto reload_backend = [&](const std::string& backend) {
        m_home.write(".havrel/terminal-backend.json", R"({"backend": ")" + backend + R"("})");
        auto reload = http_exchange(18484,
            http_request("POST", "/settings/reload-terminal-backend", "127.0.0.1:18484",
                { { "Content-Type", "application/json" } }, "{}"));
        ASSERT_EQ(reload.reply.status, 200);
    };
    ASSERT_NO_FATAL_FAILURE(reload_backend("havrel-term"));
    EXPECT_EQ(launch_with_focus(menu, b), b.folder.string() + " havrel-term start");

    // havrel-term removed, the setting still names it: the desktop's terminals stand in. A
    // click on projB's session (the only one still waiting) raises its xterm; nothing starts.
    fs::remove(havrel_term);
    ASSERT_NO_FATAL_FAILURE(reload_backend("havrel-term"));
    EXPECT_TRUE(wait_until([&] {
        return m_agent->log().find("havrel-term, which is not installed") != std::string::npos;
    })) << "the agent says it falls back: "
        << m_agent->log();
    end_session(a.id);
    EXPECT_TRUE(click_raises(b, a.window)) << "the session's xterm comes forward";
    std::this_thread::sleep_for(500ms);
    const std::string lines = slurp(m_tools.terminals());
    EXPECT_EQ(std::size_t(std::count(lines.begin(), lines.end(), '\n')), m_launched)
        << "no terminal started in place of the focus: " << lines;
    EXPECT_FALSE(fs::exists(m_tools.calls())) << slurp(m_tools.calls());
    EXPECT_TRUE(m_agent->running()) << m_agent->log();
}

} // namespace
} // namespace havrel::testing
