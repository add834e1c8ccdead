// The terminal windows tests' desktop: real terminals (xterm, lxterminal, GNOME Terminal) under
// openbox running `havrel hook` for their sessions, the real agent, and the clicks on the
// sessions' cards with what they raised or what the card said.
#pragma once

#include "platform_desktop.h"
#include "support/png_image.h"

namespace havrel::testing {

// The note's amber on the island's black (the card's terminal note).
inline bool note_pixel(const std::uint8_t* p)
{
    return p[0] > 200 && p[1] > 110 && p[1] < 170 && p[2] < 110;
}

// The title a window manager shows for a window: _NET_WM_NAME, else WM_NAME.
inline std::string window_title(Display* display, Window window)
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
        // Windows close while their titles are read: one gone between the listing and the
        // reading is read as untitled, not an end of the test program.
        XSetErrorHandler([](Display*, XErrorEvent* error) {
            if (error->error_code != BadWindow)
                std::cerr << "X error " << int(error->error_code) << " of request " << int(error->request_code) << "\n";
            return 0;
        });
        ASSERT_NO_FATAL_FAILURE(start_window_manager());
    }
    // The agent (the build's, or `program`), its island shown.
    void start_agent(std::string program = program_beside_havrel("havrel-agent"))
    {
        m_agent.emplace(m_home, display(), environment(), std::move(program));
        ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << m_agent->log();
    }

    // The same, once its tray item has registered with `watcher`.
    void start_agent_with_tray(const FakeWatcher& watcher, std::string program = program_beside_havrel("havrel-agent"))
    {
        ASSERT_TRUE(watcher.owned());
        ASSERT_NO_FATAL_FAILURE(start_agent(std::move(program)));
        ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << m_agent->log();
    }

    // Stops the agent and waits until its process is gone (also after the SIGKILL that follows
    // a slow end), so that the next start is not taken for a second instance.
    void stop_agent()
    {
        const pid_t pid = m_agent ? m_agent->pid() : 0;
        m_agent.reset();
        if (pid > 0)
            (void)::waitpid(pid, nullptr, 0);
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
        for (unsigned long window : property_items(m_x, DefaultRootWindow(m_x), "_NET_CLIENT_LIST", XA_WINDOW, 1024)) {
            if (window_title(m_x, window) == title)
                return window;
        }
        return 0;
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

    // The shell command a terminal runs for the session: it names its window with the session's
    // title (as a shell's prompt does), waits for the test's go, runs the hook with a Stop
    // payload, and stays.
    std::string session_command(const Session& s)
    {
        const fs::path payload = payload_file(s.id, s.folder);
        return "printf '\\033]0;%s\\007' '" + s.title + "'; while [ ! -e '" + s.go.string()
            + "' ]; do sleep 0.05; done; '" + hook() + "' hook --source claude < '" + payload.string() + "'; : > '"
            + s.go.string() + ".done'; exec sleep 1000";
    }

    // Opens `terminal` (xterm, lxterminal: `-e` and the command) on the session's command and
    // waits for its window.
    void open_terminal(Session& s, const std::string& terminal)
    {
        open_terminal(s, { terminal, "-e", "sh", "-c", session_command(s) });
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
            const auto dot = open_panel_on_waiting_dot();
            if (!dot || !click_row_at(*dot))
                continue;
            const auto clicked = std::chrono::steady_clock::now();
            const bool drawn = wait_until([&] { return note_beside(*dot); });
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
        std::cerr << "the note was drawn " << took->count() << " ms after the click\n";
        if (!wait_until([&] { return saved_status_text(s.id) == note; }))
            return ::testing::AssertionFailure() << "the card says \"" << saved_status_text(s.id) << "\"";
        return ::testing::AssertionSuccess();
    }

    // Closes a window as a taskbar's close button does (_NET_CLOSE_WINDOW: the window manager
    // asks the program to close it) and waits until it is gone.
    ::testing::AssertionResult close_window(const Session& s)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = s.window;
        event.xclient.message_type = XInternAtom(m_x, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;
        XSendEvent(m_x, DefaultRootWindow(m_x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(m_x, False);
        if (!wait_until([&] { return window_titled(s.title) == 0; }))
            return ::testing::AssertionFailure() << "the window \"" << s.title << "\" stays";
        return ::testing::AssertionSuccess();
    }

    // When a session's window closes: while the agent runs, or while it is down.
    enum class Agent { running, down };

    // `s`'s hook runs in its window, which then closes with the agent `agent`; a click on the
    // session's card raises none of the windows `left` and says "Terminal not found".
    void click_after_closing(
        const Session& s, Agent agent, unsigned long other, const std::vector<unsigned long>& left, const char* why)
    {
        ASSERT_NO_FATAL_FAILURE(go(s));
        if (agent == Agent::down)
            stop_agent();
        ASSERT_TRUE(close_window(s));
        if (agent == Agent::down) {
            ASSERT_NO_FATAL_FAILURE(start_agent());
        }
        EXPECT_TRUE(click_says(s, "Terminal not found", other, left)) << why;
    }

    // A window's _NET_WM_PID; 0 when it has none.
    pid_t window_pid(unsigned long window)
    {
        const auto items = property_items(m_x, window, "_NET_WM_PID", XA_CARDINAL);
        return items.empty() ? 0 : pid_t(items.front());
    }

    // The agent's tray menu as a panel uses it over D-Bus.
    struct TrayMenu {
        TrayClient client;
        std::string service;
        std::string path;
        MenuLayout layout;
    };

    // Reads the running agent's tray menu into `menu`.
    void read_tray_menu(TrayMenu& menu)
    {
        menu.service = "org.kde.StatusNotifierItem-" + std::to_string(m_agent->pid()) + "-1";
        const auto path = menu.client.menu_path(menu.service);
        ASSERT_TRUE(path);
        menu.path = *path;
        const auto layout = menu.client.layout(menu.service, menu.path);
        ASSERT_TRUE(layout);
        menu.layout = *layout;
    }

    // Chooses Launch Terminal in `menu` with `focused`'s window active; what the terminal's start
    // recorded (m_launched counts the starts so far).
    std::string launch_with_focus(TrayMenu& menu, const Session& focused)
    {
        m_desktop->activate(focused.window);
        EXPECT_TRUE(wait_until([&] { return m_desktop->active() == focused.window; })) << focused.title;
        const auto launch_id = menu.layout.id_of("Launch Terminal");
        EXPECT_TRUE(launch_id && menu.client.click(menu.service, menu.path, *launch_id));
        std::vector<std::string> lines;
        EXPECT_TRUE(wait_until([&] {
            std::istringstream in(slurp(m_tools.terminals()));
            lines.clear();
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines.size() > m_launched;
        })) << m_agent->log();
        return lines.size() > m_launched ? lines[m_launched++] : std::string();
    }

    // GNOME Terminal's server, with its shell integration (which registers its search
    // provider) on or at its default, off; its settings in a keyfile of the test's own.
    void start_gnome_terminal(bool shell_integration)
    {
        const fs::path config = m_logs.path() / "config";
        fs::create_directories(config / "glib-2.0/settings");
        std::ofstream(config / "glib-2.0/settings/keyfile")
            << (shell_integration ? "[org/gnome/terminal/legacy]\nshell-integration-enabled=true\n" : "");
        m_gnome_settings = { { "GSETTINGS_BACKEND", "keyfile" }, { "XDG_CONFIG_HOME", config.string() } };
        Command start;
        start.program = gnome_terminal_server.string();
        start.env = environment();
        start.env.insert(start.env.end(), m_gnome_settings.begin(), m_gnome_settings.end());
        m_terminals.emplace_back(start, log("gnome-terminal-server"));
    }

    // A GNOME Terminal window running `command` in `cwd`, once it has the title `s.title`.
    void open_gnome_window(Session& s, const std::vector<std::string>& command, const fs::path& cwd)
    {
        std::vector<std::string> argv { "gnome-terminal", "--window", "--" };
        argv.insert(argv.end(), command.begin(), command.end());
        // The client asks the server over the bus; until the server has its name it fails.
        for (int attempt = 0; attempt < 50 && !window_titled(s.title); ++attempt) {
            Command client;
            client.program = argv.front();
            client.args.assign(argv.begin() + 1, argv.end());
            client.env = environment();
            client.env.insert(client.env.end(), m_gnome_settings.begin(), m_gnome_settings.end());
            client.cwd = cwd;
            client.timeout = 10s;
            client.output = ProcessOutput::null_device();
            client.error_output = ProcessOutput::null_device();
            (void)run_process(client);
            wait_until([&] { return window_titled(s.title) != 0; }, 2s);
        }
        ASSERT_TRUE(wait_until([&] { return (s.window = window_titled(s.title)) != 0; }))
            << s.title << ": " << slurp(log("gnome-terminal-server"));
    }
    void open_gnome_window(Session& s) { open_gnome_window(s, { "sh", "-c", session_command(s) }, s.folder); }

    static bool gnome_terminal_installed() { return installed("gnome-terminal") && fs::exists(gnome_terminal_server); }
    static inline const fs::path gnome_terminal_server = "/usr/libexec/gnome-terminal-server";

    Display* m_x = nullptr;
    std::vector<EnvChange> m_gnome_settings;
    std::size_t m_launched = 0;
};

} // namespace havrel::testing
