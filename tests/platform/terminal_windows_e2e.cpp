// Terminal focus with the real terminals Linux users run, under openbox: xterm (a process and a
// WINDOWID per window), lxterminal and GNOME Terminal (every window in one process, no
// WINDOWID). A click on a session's card raises that session's own window, or none with the
// card saying why, never another window of the same program; a restarted agent still finds a
// restored session's terminal.
#include "platform_desktop.h"
#include "support/png_image.h"

namespace havrel::testing {
namespace {

// The note's amber on the island's black (the card's terminal note).
bool note_pixel(const std::uint8_t* p)
{
    return p[0] > 200 && p[1] > 110 && p[1] < 170 && p[2] < 110;
}

// The title a window manager shows for a window: _NET_WM_NAME, else WM_NAME.
std::string window_title(Display* display, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    if (title.empty()) {
        char* old = nullptr;
        if (XFetchName(display, window, &old) && old) {
            title = old;
            XFree(old);
        }
    }
    return title;
}

class TerminalWindowsE2E : public PlatformE2E {
protected:
    void SetUp() override
    {
        PlatformE2E::SetUp();
        if (IsSkipped())
            return;
        m_x = XOpenDisplay(display().c_str());
        ASSERT_NE(m_x, nullptr);
        ASSERT_NO_FATAL_FAILURE(start_window_manager());
    }
    // The agent (the build's, or `program`), its island shown.
    void start_agent(std::string program = program_beside_havrel("havrel-agent"))
    {
        m_agent.emplace(m_home, display(), environment(), std::move(program));
        ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << m_agent->log();
    }

    void TearDown() override
    {
        if (m_x)
            XCloseDisplay(m_x);
    }

    static bool installed(const char* program) { return fs::exists(fs::path("/usr/bin") / program); }

    // The managed window whose title is `title`; 0 while there is none.
    unsigned long window_titled(const std::string& title)
    {
        const Atom list = XInternAtom(m_x, "_NET_CLIENT_LIST", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        unsigned long found = 0;
        if (XGetWindowProperty(
                m_x, DefaultRootWindow(m_x), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data)
                == Success
            && data && format == 32) {
            auto* windows = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) {
                if (window_title(m_x, windows[i]) == title)
                    found = windows[i];
            }
        }
        if (data)
            XFree(data);
        return found;
    }

    // The shell command a terminal runs for one session: it names its window `title` (as a
    // shell's prompt does), waits for the test's go, runs the hook with the payload, and stays.
    std::string session_script(const std::string& title, const fs::path& payload, const fs::path& go) const
    {
        return "printf '\\033]0;%s\\007' '" + title + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; '"
            + hook() + "' hook --source claude < '" + payload.string() + "'; : > '" + go.string()
            + ".done'; exec sleep 1000";
    }

    fs::path payload(const std::string& name, const std::string& text)
    {
        fs::path file = m_logs.path() / (name + ".json");
        std::ofstream(file) << text;
        return file;
    }

    struct Session {
        std::string id;
        fs::path folder;
        std::string title;
        fs::path go;
        unsigned long window = 0;
    };

    Session session(const std::string& id, const std::string& folder, const std::string& title)
    {
        Session s { id, m_home.path() / folder, title, m_logs.path() / (id + ".go") };
        fs::create_directories(s.folder);
        return s;
    }

    // Starts `argv` (a terminal started with the session's script) and waits for its window.
    void open_terminal(Session& s, std::vector<std::string> argv, const std::vector<EnvChange>& extra = {})
    {
        Command command;
        command.program = argv.front();
        command.args.assign(argv.begin() + 1, argv.end());
        command.env = environment();
        command.env.insert(command.env.end(), extra.begin(), extra.end());
        command.cwd = s.folder;
        m_terminals.emplace_back(command, log(s.id + "-terminal"));
        ASSERT_TRUE(wait_until([&] { return (s.window = window_titled(s.title)) != 0; }))
            << s.title << ": " << slurp(log(s.id + "-terminal"));
    }

    std::vector<std::string> script_argv(const Session& s, const std::string& event = "Stop")
    {
        const fs::path file = payload(s.id,
            R"({"hook_event_name":")" + event + R"(","session_id":")" + s.id + R"(","cwd":")" + s.folder.string()
                + R"("})");
        return { "sh", "-c", session_script(s.title, file, s.go) };
    }

    // The session's last update as the session file has it; empty while it has no such session.
    std::string saved_update(const std::string& id) { return saved_field(id, "lastUpdate"); }

    // The session's hook runs now, in its terminal; the agent has applied it once its hook has
    // ended and the session file shows the new update.
    void go(const Session& s)
    {
        const std::string before = saved_update(s.id);
        std::ofstream(s.go) << "go";
        fs::path done = s.go;
        done += ".done";
        ASSERT_TRUE(wait_until([&] { return fs::exists(done); })) << s.id << "'s hook ran";
        ASSERT_TRUE(wait_until([&] { return saved_update(s.id) != before; }))
            << s.id << " reached the agent: " << m_agent->log();
    }

    // Whether the terminal note is drawn on the card whose dot is at `dot`.
    bool note_beside(std::pair<int, int> dot)
    {
        auto picture = capture_x11_window(m_x, DefaultRootWindow(m_x));
        if (!picture.ok())
            return false;
        const RgbaImage& image = picture.value();
        int count = 0;
        for (int y = std::max(dot.second - 25, 0); y < std::min(dot.second + 25, image.height); ++y) {
            for (int x = dot.first + 8; x < std::min(dot.first + 200, image.width); ++x)
                count += note_pixel(image.at(x, y)) ? 1 : 0;
        }
        return count > 20;
    }

    // Clicks the card of the one waiting session in the open panel and, with the pointer left
    // on the island, waits for the note on that card; how long it took after the click.
    std::optional<std::chrono::milliseconds> click_and_watch_the_note()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto island = settled_frame([](const auto& f) { return std::get<3>(f) > 0; });
            if (!island)
                return std::nullopt;
            const auto [x, y, w, h] = *island;
            m_desktop->move(int(x + w / 2), int(y + (h >= 60 ? 85 : h / 2)));
            auto panel = settled_frame([](const auto& f) { return std::get<3>(f) >= 60; });
            // The dot in the panel at rest, where a click is the island's.
            std::optional<std::pair<int, int>> dot;
            if (panel) {
                const int top = int(std::get<1>(*panel)) + 60;
                wait_until([&] {
                    dot = m_desktop->waiting_dot(top);
                    return dot && island_takes_pointer_at(display(), dot->first + 40, dot->second);
                });
            }
            if (!dot)
                continue;
            m_desktop->click(dot->first + 40, dot->second);
            const auto clicked = std::chrono::steady_clock::now();
            const bool drawn = wait_until([&] { return note_beside(*dot); }, 6s);
            const auto took
                = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
            // For people to look at: the card as the user sees it.
            if (auto shot = capture_x11_window(m_x, DefaultRootWindow(m_x)); drawn && shot.ok()) {
                fs::create_directories(HAVREL_TEST_ARTIFACTS_DIR);
                (void)write_png(fs::path(HAVREL_TEST_ARTIFACTS_DIR) / "terminal-note-card.png", shot.value());
            }
            m_desktop->move(700, 900);
            if (drawn)
                return took;
        }
        return std::nullopt;
    }

    // A click on the waiting session's card, with another program's window active before.
    ::testing::AssertionResult click_raises(const Session& s, unsigned long other)
    {
        m_desktop->activate(other);
        if (!wait_until([&] { return m_desktop->active() == other; }))
            return ::testing::AssertionFailure() << "another window has the focus";
        auto clicked = click_waiting_session(*m_agent, [&] { return m_desktop->active() == s.window; });
        if (!clicked)
            return clicked << "; active " << m_desktop->active() << ", wanted " << s.window << " (" << s.title << ")";
        auto noted = [&] {
            const std::string text = saved_status_text(s.id);
            return text == "Terminal not found" || text == "Several windows match";
        };
        if (!wait_until([&] { return !noted(); }))
            return ::testing::AssertionFailure() << "a note stays on a session whose terminal came forward";
        return ::testing::AssertionSuccess();
    }

    // A click that raises none of `windows` and writes the note on the card at once.
    ::testing::AssertionResult click_says(
        const Session& s, const std::string& note, unsigned long other, const std::vector<unsigned long>& windows)
    {
        m_desktop->activate(other);
        if (!wait_until([&] { return m_desktop->active() == other; }))
            return ::testing::AssertionFailure() << "another window has the focus";
        auto took = click_and_watch_the_note();
        const unsigned long active = m_desktop->active();
        for (unsigned long window : windows) {
            if (active == window)
                return ::testing::AssertionFailure()
                    << "a click raised " << window << ", which may be another session's";
        }
        if (!took) {
            const fs::path picture = fs::path(HAVREL_TEST_ARTIFACTS_DIR) / (s.id + "-no-note.png");
            fs::create_directories(picture.parent_path());
            if (auto shot = capture_x11_window(m_x, DefaultRootWindow(m_x)); shot.ok())
                (void)write_png(picture, shot.value());
            return ::testing::AssertionFailure() << "no note drawn on the clicked card (see " << picture.string()
                                                 << "), the card says \"" << saved_status_text(s.id) << "\"";
        }
        // A generous bound for a loaded machine; alone it takes about half a second.
        if (*took > 8s)
            return ::testing::AssertionFailure() << "the note took " << took->count() << " ms";
        std::cerr << "the note was drawn " << took->count() << " ms after the click\n";
        if (!wait_until([&] { return saved_status_text(s.id) == note; }))
            return ::testing::AssertionFailure() << "the card says \"" << saved_status_text(s.id) << "\"";
        return ::testing::AssertionSuccess();
    }

    Display* m_x = nullptr;
};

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
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, { "xterm", "-e", "sh", "-c", script_argv(*s)[2] }));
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
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, { "lxterminal", "-e", "sh", "-c", script_argv(*s)[2] }));
    ASSERT_NO_FATAL_FAILURE(open_terminal(
        shell, { "lxterminal", "-e", "sh", "-c", "printf '\\033]0;%s\\007' '" + shell.title + "'; exec sleep 1000" }));
    std::set<pid_t> owners;
    for (Session* s : { &a, &b, &c, &shell }) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_x, s->window, XInternAtom(m_x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
            &format, &count, &after, &data);
        if (data) {
            owners.insert(pid_t(*reinterpret_cast<unsigned long*>(data)));
            XFree(data);
        }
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
    const fs::path server = "/usr/libexec/gnome-terminal-server";
    if (!installed("gnome-terminal") || !fs::exists(server))
        GTEST_SKIP() << "GNOME Terminal is not installed (scripts/install-deps installs it)";
    const fs::path config = m_logs.path() / "config";
    fs::create_directories(config / "glib-2.0/settings");
    std::ofstream(config / "glib-2.0/settings/keyfile")
        << "[org/gnome/terminal/legacy]\nshell-integration-enabled=true\n";
    const std::vector<EnvChange> settings { { "GSETTINGS_BACKEND", "keyfile" },
        { "XDG_CONFIG_HOME", config.string() } };
    Command start;
    start.program = server.string();
    start.env = environment();
    start.env.insert(start.env.end(), settings.begin(), settings.end());
    m_terminals.emplace_back(start, log("gnome-terminal-server"));

    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("gt-a", "projA", "gnome one");
    Session b = session("gt-b", "projA", "gnome two");
    for (Session* s : { &a, &b }) {
        // The client asks the server over the bus; until the server has its name it fails.
        std::vector<std::string> argv { "gnome-terminal", "--window", "--", "sh", "-c", script_argv(*s)[2] };
        for (int attempt = 0; attempt < 50 && !window_titled(s->title); ++attempt) {
            Command client;
            client.program = argv.front();
            client.args.assign(argv.begin() + 1, argv.end());
            client.env = environment();
            client.env.insert(client.env.end(), settings.begin(), settings.end());
            client.cwd = s->folder;
            client.timeout = 10s;
            client.output = ProcessOutput::null_device();
            client.error_output = ProcessOutput::null_device();
            (void)run_process(client);
            wait_until([&] { return window_titled(s->title) != 0; }, 2s);
        }
        ASSERT_TRUE(wait_until([&] { return (s->window = window_titled(s->title)) != 0; }))
            << s->title << ": " << slurp(log("gnome-terminal-server"));
    }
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
    ASSERT_TRUE(watcher.owned());
    ASSERT_NO_FATAL_FAILURE(start_agent(agent.string()));
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(m_agent->pid()) + "-1";
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << m_agent->log();

    // projA's session first, projB's the newest; each in its own xterm.
    Session a = session("launch-a", "projA", "xterm projA");
    Session b = session("launch-b", "projB", "xterm projB");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, { "xterm", "-e", "sh", "-c", script_argv(*s)[2] }));
    ASSERT_NO_FATAL_FAILURE(go(a));
    std::this_thread::sleep_for(1100ms); // the sessions' creation times differ
    ASSERT_NO_FATAL_FAILURE(go(b));

    TrayClient client;
    const auto menu_path = client.menu_path(service);
    ASSERT_TRUE(menu_path);
    const auto menu = client.layout(service, *menu_path);
    ASSERT_TRUE(menu);
    const auto launch_id = menu->id_of("Launch Terminal");
    const auto dismiss_id = menu->id_of("Dismiss all panels");
    ASSERT_TRUE(launch_id && dismiss_id);
    ASSERT_TRUE(client.click(service, *menu_path, *dismiss_id));
    auto closed = [&] {
        return settled_frame([](const auto& f) { return std::get<3>(f) > 0 && std::get<3>(f) < 60; }).has_value();
    };
    ASSERT_TRUE(closed()) << "the island closes: " << m_agent->log();

    // Chooses Launch Terminal with `focused`'s xterm active; what the terminal's start recorded.
    std::size_t launched = 0;
    auto launch_with_focus = [&](const Session& focused) -> std::string {
        m_desktop->activate(focused.window);
        EXPECT_TRUE(wait_until([&] { return m_desktop->active() == focused.window; })) << focused.title;
        EXPECT_TRUE(client.click(service, *menu_path, *launch_id));
        std::vector<std::string> lines;
        EXPECT_TRUE(wait_until([&] {
            std::istringstream in(slurp(m_tools.terminals()));
            lines.clear();
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines.size() > launched;
        })) << m_agent->log();
        return lines.size() > launched ? lines[launched++] : std::string();
    };

    EXPECT_EQ(launch_with_focus(a), a.folder.string())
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
    EXPECT_EQ(launch_with_focus(b), b.folder.string()) << "projB's xterm has the focus now, whatever the panel saw";
    EXPECT_EQ(launch_with_focus(a), a.folder.string());

    // havrel-term chosen: it starts, in the focused session's folder.
    auto reload_backend = [&](const std::string& backend) {
        m_home.write(".havrel/terminal-backend.json", R"({"backend": ")" + backend + R"("})");
        auto reload = http_exchange(18484,
            http_request("POST", "/settings/reload-terminal-backend", "127.0.0.1:18484",
                { { "Content-Type", "application/json" } }, "{}"));
        ASSERT_EQ(reload.reply.status, 200);
    };
    ASSERT_NO_FATAL_FAILURE(reload_backend("havrel-term"));
    EXPECT_EQ(launch_with_focus(b), b.folder.string() + " havrel-term start");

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
    EXPECT_EQ(std::size_t(std::count(lines.begin(), lines.end(), '\n')), launched)
        << "no terminal started in place of the focus: " << lines;
    EXPECT_FALSE(fs::exists(m_tools.calls())) << slurp(m_tools.calls());
    EXPECT_TRUE(m_agent->running()) << m_agent->log();
}

} // namespace
} // namespace havrel::testing
