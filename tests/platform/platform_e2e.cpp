// The platform layer end to end, the way a user meets it on a Linux desktop: a private Xvfb with
// openbox, terminal-like X clients (tests/platform/fake_terminal.cpp) and tmux; real `havrel
// hook` commands run inside them; the real agent on a private session bus with a stand-in tray
// watcher; and a PATH whose open, osascript and launchctl record any call and fail. The program
// runs itself again under dbus-run-session (see main).
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "accessibility/ax_bridge.h"
#include "app/session_agent.h"
#include "common/json.h"
#include "support/raw_http.h"
#include "support/x11_capture.h"
#include "support/xvfb.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

namespace havrel::testing {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

// A folder for PATH whose open, osascript and launchctl write one line per call to calls.log
// and fail, and whose x-terminal-emulator records its folder and arguments. Where the test may
// mount (root in its private mount namespace), the same recorders also stand at the macOS
// paths /usr/bin/open, /usr/bin/osascript and /bin/launchctl (an overlay on /usr/bin, seen only
// by this test program and its children), so a call by absolute path is caught too.
class RecordingTools {
public:
    RecordingTools()
    {
        const std::string recorder = "#!/bin/sh\necho \"$0 $*\" >> '" + calls().string() + "'\nexit 1\n";
        for (const char* tool : { "open", "osascript", "launchctl" })
            write_program(bin() / tool, recorder);
        write_program(bin() / "x-terminal-emulator",
            "#!/bin/sh\n{ pwd; for a; do printf '%s\\n' \"$a\"; done; } >> '" + terminals().string() + "'\n");
        const fs::path upper = m_dir.path() / "usr-bin";
        const fs::path work = m_dir.path() / "usr-bin-work";
        fs::create_directories(upper);
        fs::create_directories(work);
        const std::string options = "lowerdir=/usr/bin,upperdir=" + upper.string() + ",workdir=" + work.string();
        // Never outside the private namespaces: there it would cover the machine's /usr/bin.
        if (in_private_namespaces() && ::geteuid() == 0
            && ::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0) {
            m_trapped = true;
            for (const char* tool : { "open", "osascript", "launchctl" })
                write_program(fs::path("/usr/bin") / tool, recorder);
        }
    }
    ~RecordingTools()
    {
        if (m_trapped)
            ::umount2("/usr/bin", MNT_DETACH);
    }
    fs::path bin() const { return m_dir.path() / "bin"; }
    fs::path calls() const { return m_dir.path() / "calls.log"; }
    // Whether the macOS paths themselves record (see above).
    bool trapped() const { return m_trapped; }
    fs::path terminals() const { return m_dir.path() / "terminals.log"; }
    std::string path_value() const { return bin().string() + ":/usr/bin:/bin"; }

private:
    TempDir m_dir;
    bool m_trapped = false;
};

// The X server's side of the desktop, as a pager sees it.
class Desktop {
public:
    explicit Desktop(const std::string& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
    }
    ~Desktop()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

    unsigned long root_window(const char* property)
    {
        Atom atom = XInternAtom(m_display, property, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), atom, 0, 1, False, XA_WINDOW, &type, &format,
                &count, &after, &data)
                == Success
            && data && count == 1 && format == 32)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data)
            XFree(data);
        return value;
    }
    unsigned long active() { return root_window("_NET_ACTIVE_WINDOW"); }

    // The managed window titled `title` (WM_NAME); 0 while there is none.
    unsigned long client_named(const std::string& title)
    {
        Atom list = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        unsigned long found = 0;
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), list, 0, 1024, False, XA_WINDOW, &type, &format,
                &count, &after, &data)
                == Success
            && data && format == 32) {
            const auto* windows = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(m_display, windows[i], &name) && name && title == name)
                    found = windows[i];
                if (name)
                    XFree(name);
            }
        }
        if (data)
            XFree(data);
        return found;
    }
    bool managed() { return root_window("_NET_SUPPORTING_WM_CHECK") != 0; }

    // What a taskbar does when the user picks a window.
    void activate(unsigned long window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(
            m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(m_display, False);
    }

    void move(int x, int y)
    {
        XTestFakeMotionEvent(m_display, 0, x, y, 0);
        XSync(m_display, False);
    }

    // A click as a user's mouse gives it: move, press, release.
    void click(int x, int y)
    {
        move(x, y);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(m_display, 1, True, 0);
        XTestFakeButtonEvent(m_display, 1, False, 0);
        XSync(m_display, False);
    }

    // The status dot of the one session that waits for input, in the island's body (below
    // `top`): the leftmost yellow the island draws there (the card's waveform lies to its
    // right). None while none is drawn.
    std::optional<std::pair<int, int>> waiting_dot(int top)
    {
        auto picture = capture_x11_window(m_display, DefaultRootWindow(m_display));
        if (!picture.ok())
            return std::nullopt;
        const RgbaImage& image = picture.value();
        int left = image.width;
        for (int y = top; y < image.height; ++y) {
            for (int x = 0; x < left; ++x) {
                const std::uint8_t* p = image.at(x, y);
                if (p[0] > 220 && p[1] > 170 && p[1] < 235 && p[2] < 90)
                    left = x;
            }
        }
        if (left == image.width)
            return std::nullopt;
        long sum_x = 0;
        long sum_y = 0;
        long count = 0;
        for (int y = top; y < image.height; ++y) {
            for (int x = left; x < std::min(left + 12, image.width); ++x) {
                const std::uint8_t* p = image.at(x, y);
                if (p[0] > 220 && p[1] > 170 && p[1] < 235 && p[2] < 90) {
                    sum_x += x;
                    sum_y += y;
                    ++count;
                }
            }
        }
        return std::pair(int(sum_x / count), int(sum_y / count));
    }

private:
    Display* m_display;
};

// A program of the test, ended (SIGTERM, then SIGKILL) with the object.
class Running {
public:
    Running() = default;
    explicit Running(Command command, const fs::path& output)
    {
        UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        command.output = ProcessOutput::to_fd(out.get());
        command.error_output = ProcessOutput::to_fd(out.get());
        auto started = spawn_child(command);
        EXPECT_TRUE(started.ok()) << command.program << ": " << (started.ok() ? "" : started.error());
        if (started.ok())
            m_child = started.value();
    }
    Running(Running&& other) noexcept
        : m_child(std::exchange(other.m_child, std::nullopt))
    {
    }
    ~Running()
    {
        if (!m_child)
            return;
        ::kill(m_child->pid(), SIGTERM);
        if (!wait_until([&] { return ended(); }, 5s)) {
            ::kill(m_child->pid(), SIGKILL);
            wait_until([&] { return ended(); }, 5s);
        }
    }
    pid_t pid() const { return m_child ? m_child->pid() : 0; }
    bool ended()
    {
        auto polled = m_child->try_wait();
        return !polled.ok() || polled.value().has_value();
    }

private:
    std::optional<Child> m_child;
};

std::string stop_payload(const std::string& session, const fs::path& cwd)
{
    return R"({"hook_event_name":"Stop","session_id":")" + session + R"(","cwd":")" + cwd.string() + R"("})";
}

class PlatformE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_private_namespaces())
            GTEST_SKIP() << "private namespaces are not allowed here; the agent would use the fixed socket and port";
        auto server = Xvfb::start(1512, 982);
        ASSERT_TRUE(server.ok()) << server.error();
        m_xvfb = std::move(server.value());
        m_desktop = std::make_unique<Desktop>(display());
        ASSERT_TRUE(m_desktop->ok());
    }

    std::string display() const { return m_xvfb->display(); }
    fs::path log(const std::string& name) const { return m_logs.path() / (name + ".log"); }
    std::string hook() const { return std::getenv("HAVREL_BIN") ? std::getenv("HAVREL_BIN") : "havrel"; }

    std::vector<EnvChange> environment() const
    {
        return { { "HOME", m_home.path().string() }, { "DISPLAY", display() }, { "PATH", m_tools.path_value() },
            { "TMUX", std::nullopt }, { "TMUX_PANE", std::nullopt }, { "WINDOWID", std::nullopt },
            { "WEZTERM_PANE", std::nullopt }, { "ITERM_SESSION_ID", std::nullopt }, { "TERMINAL", std::nullopt },
            { "XDG_CURRENT_DESKTOP", std::nullopt } };
    }

    void start_window_manager()
    {
        Command openbox;
        openbox.program = "openbox";
        openbox.args = { "--sm-disable" };
        openbox.env = environment();
        m_openbox = std::make_unique<Running>(openbox, log("openbox"));
        ASSERT_TRUE(wait_until([&] { return m_desktop->managed(); })) << slurp(log("openbox"));
    }

    // A terminal running `program args...` on its pseudo-terminal; its window id once shown.
    unsigned long start_terminal(const std::string& title, std::vector<std::string> options,
        std::vector<std::string> command, const std::vector<EnvChange>& extra = {})
    {
        Command terminal;
        terminal.program = HAVREL_FAKE_TERMINAL;
        terminal.args = { title };
        terminal.args.insert(terminal.args.end(), options.begin(), options.end());
        terminal.args.emplace_back("--");
        terminal.args.insert(terminal.args.end(), command.begin(), command.end());
        terminal.env = environment();
        terminal.env.insert(terminal.env.end(), extra.begin(), extra.end());
        m_terminals.emplace_back(terminal, log(title));
        unsigned long window = 0;
        EXPECT_TRUE(wait_until([&] {
            window = std::strtoul(slurp(log(title)).c_str(), nullptr, 10);
            return window != 0;
        })) << title;
        return window;
    }

    fs::path payload_file(const std::string& session, const fs::path& cwd)
    {
        fs::path file = m_logs.path() / (session + ".json");
        std::ofstream(file) << stop_payload(session, cwd);
        return file;
    }

    // The island's frame (x, y, w, h) once it has stayed the same for 300 ms and meets `wanted`;
    // none when that does not happen within `bound`.
    template<typename Wanted>
    std::optional<std::tuple<double, double, double, double>> settled_frame(
        Wanted wanted, std::chrono::milliseconds bound = 20s)
    {
        using Frame = std::tuple<double, double, double, double>;
        auto read = []() -> std::optional<Frame> {
            auto answer = http_exchange(18484, http_request("GET", "/window-frame", "127.0.0.1:18484")).reply.body;
            auto json = parse_json(answer);
            if (!json.ok() || !json.value().value("ok", false))
                return std::nullopt;
            const auto& v = json.value();
            return Frame(v.value("x", 0.0), v.value("y", 0.0), v.value("w", 0.0), v.value("h", 0.0));
        };
        std::optional<Frame> settled;
        wait_until(
            [&] {
                auto first = read();
                std::this_thread::sleep_for(300ms);
                auto second = read();
                if (first && first == second && wanted(*second))
                    settled = second;
                return settled.has_value();
            },
            bound);
        return settled;
    }

    // Clicks the card of the one session that waits for input, as a user does: the pointer on
    // the island (on the card it opened for the session, or on the closed island once that
    // card has closed by itself, as it does after 10 s on a slow machine) opens the panel, and
    // the click lands on the session's card there. Then waits for `done`. The island's frame
    // may still be moving when the picture is taken (its content follows the hover), so a
    // click that missed the card is made again, at most three times.
    template<typename Done>::testing::AssertionResult click_waiting_session(AgentRun& agent, Done done)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto island = settled_frame([](const auto& f) { return std::get<3>(f) > 0; });
            if (!island)
                return ::testing::AssertionFailure() << "no island shown: " << agent.log();
            const auto [x, y, w, h] = *island;
            m_desktop->move(int(x + w / 2), int(y + (h >= 60 ? 85 : h / 2)));
            auto panel = settled_frame([](const auto& f) { return std::get<3>(f) >= 60; });
            std::optional<std::pair<int, int>> dot;
            if (panel)
                wait_until([&] { return (dot = m_desktop->waiting_dot(int(std::get<1>(*panel)) + 60)).has_value(); });
            if (dot)
                m_desktop->click(dot->first + 40, dot->second);
            std::this_thread::sleep_for(100ms);
            m_desktop->move(700, 900);
            if (wait_until(done, 4s))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << agent.log();
    }

    // Ends a session, so its card no longer waits, and lets the island come to rest before the
    // next event arrives.
    void end_session(const std::string& session)
    {
        Command end
            = hook_command_with(m_home, R"({"hook_event_name":"SessionEnd","session_id":")" + session + R"("})");
        ASSERT_TRUE(run_process(end).ok());
        settled_frame([](const auto&) { return true; }, 5s);
    }

    std::string saved_status_text(const std::string& session)
    {
        auto saved = parse_json(slurp(m_home.path() / ".havrel/sessions.json"));
        if (!saved.ok() || !saved.value().is_array())
            return {};
        for (const auto& s : saved.value()) {
            if (s.value("id", "") == session)
                return s.value("statusText", "");
        }
        return {};
    }

    std::unique_ptr<Xvfb> m_xvfb;
    std::unique_ptr<Desktop> m_desktop;
    TempHome m_home;
    TempDir m_logs;
    RecordingTools m_tools;
    std::unique_ptr<Running> m_openbox;
    std::vector<Running> m_terminals;
    std::optional<SessionAgent> m_agent;
};

// A click on a session's card brings forward the terminal its hook ran in: found by WINDOWID,
// by the process tree, inside tmux (with the pane selected), or, for a session run from no
// terminal, the card says so. No macOS tool runs meanwhile.
TEST_F(PlatformE2E, AClickOnASessionsCardActivatesItsTerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_window_manager());
    m_agent.emplace(m_home, display(), environment());
    ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << m_agent->log();

    const fs::path project = m_home.path() / "project";
    fs::create_directories(project);
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    struct Case {
        const char* session;
        std::vector<std::string> options;
        const char* why;
    };
    const Case cases[] = {
        { "e2e-ancestors", {}, "no WINDOWID: the window whose _NET_WM_PID is an ancestor of the hook" },
        { "e2e-windowid", { "--windowid" }, "WINDOWID names the terminal's widget" },
    };
    for (const Case& c : cases) {
        const unsigned long window = start_terminal(c.session, { "--stdin", payload_file(c.session, project).string() },
            { hook(), "hook", "--source", "claude" });
        m_desktop->activate(other);
        ASSERT_TRUE(wait_until([&] { return m_desktop->active() == other; })) << "another terminal has the focus";
        EXPECT_TRUE(click_waiting_session(*m_agent, [&] { return m_desktop->active() == window; }))
            << c.why << "; active " << m_desktop->active() << ", wanted " << window;
        end_session(c.session);
    }

    // tmux: the hook runs in pane %0 of a session whose other window is shown; the terminal
    // attached to it comes forward with the pane's window selected.
    const fs::path socket = m_logs.path() / "tmux.sock";
    auto tmux = [&](std::vector<std::string> args) {
        Command command;
        command.program = "tmux";
        command.args = { "-S", socket.string(), "-f", "/dev/null" };
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.env = environment();
        command.output = ProcessOutput::capture();
        command.timeout = 10s;
        auto ran = run_process(command);
        return ran.ok() ? ran.value().out : std::string("(failed)");
    };
    const fs::path tmux_payload = payload_file("e2e-tmux", project);
    tmux({ "new-session", "-d", "-s", "e2e", "-x", "80", "-y", "24",
        "sh -c '" + hook() + " hook --source claude < " + tmux_payload.string() + "; exec sleep 1000'" });
    tmux({ "new-window", "-t", "e2e", "sleep 1000" });
    const unsigned long attached = start_terminal(
        "tmux-client", {}, { "tmux", "-S", socket.string(), "attach", "-t", "e2e" }, { { "TERM", "xterm" } });
    ASSERT_TRUE(wait_until([&] { return tmux({ "list-clients" }).find("e2e") != std::string::npos; }));
    ASSERT_EQ(tmux({ "display-message", "-p", "-t", "%0", "#{window_active}" }), "0\n") << "another window is shown";
    m_desktop->activate(other);
    ASSERT_TRUE(wait_until([&] { return m_desktop->active() == other; }));
    EXPECT_TRUE(click_waiting_session(*m_agent, [&] { return m_desktop->active() == attached; }))
        << "the terminal of the tmux client, not the one tmux was started from";
    EXPECT_TRUE(wait_until([&] {
        return tmux({ "display-message", "-p", "-t", "%0", "#{window_active}" }) == "1\n";
    })) << "the hook's pane is on screen";
    tmux({ "kill-server" });
    end_session("e2e-tmux");

    // A session run from no terminal at all.
    Command lost = hook_command_with(m_home, stop_payload("e2e-lost", project));
    lost.env.push_back({ "PATH", m_tools.path_value() });
    ASSERT_TRUE(run_process(lost).ok());
    m_desktop->activate(other);
    EXPECT_TRUE(click_waiting_session(*m_agent, [&] { return saved_status_text("e2e-lost") == "Terminal not found"; }))
        << "the card says so: " << slurp(m_home.path() / ".havrel/sessions.json");

    EXPECT_FALSE(fs::exists(m_tools.calls())) << slurp(m_tools.calls());
    EXPECT_TRUE(m_agent->running());
}

std::set<pid_t> zombie_children(pid_t parent)
{
    std::set<pid_t> zombies;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = slurp(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (state == 'Z' && ppid == parent)
            zombies.insert(std::stoi(name));
    }
    return zombies;
}

// The tray's actions on Linux: "Launch Terminal" starts x-terminal-emulator in the newest
// session's folder; "Settings…" chosen several times starts the settings program directly and
// leaves no zombie behind; "Focus next" looks for a terminal. None runs open, osascript or
// launchctl, and neither does the settings program itself.
TEST_F(PlatformE2E, TrayActionsUseLinuxProgramsAndLeaveNoZombie)
{
    if (m_tools.trapped()) {
        Command open;
        open.program = "/usr/bin/open";
        open.args = { "-a", "x" };
        ASSERT_TRUE(run_process(open).ok());
        ASSERT_EQ(slurp(m_tools.calls()), "/usr/bin/open -a x\n") << "the trap records a call by absolute path";
        fs::remove(m_tools.calls());
    }
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    // The settings program as the tray finds it: it says it ran, then ends at once.
    const fs::path settings_runs = m_logs.path() / "settings-runs.log";
    write_program(
        m_home.path() / ".claude/bin/havrel-settings", "#!/bin/sh\necho started >> '" + settings_runs.string() + "'\n");
    SessionAgent agent(m_home, display(), environment());
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    const fs::path project = m_home.path() / "work" / "project";
    fs::create_directories(project);
    Command notified = hook_command_with(m_home, stop_payload("e2e-tray", project));
    ASSERT_TRUE(run_process(notified).ok());

    TrayClient client;
    const auto path = client.menu_path(service);
    ASSERT_TRUE(path);
    const auto menu = client.layout(service, *path);
    ASSERT_TRUE(menu);
    // By the start of the label: the shortcut shown after it may be written either way.
    auto choose = [&](const std::string& label) {
        std::optional<std::int32_t> id;
        for (const MenuLayout& entry : menu->children) {
            if (!id && entry.property("label").starts_with(label))
                id = entry.id;
        }
        ASSERT_TRUE(id) << label;
        ASSERT_TRUE(client.click(service, *path, *id)) << label;
    };

    choose("Launch Terminal");
    EXPECT_TRUE(wait_until([&] { return fs::exists(m_tools.terminals()); })) << agent.log();
    EXPECT_EQ(slurp(m_tools.terminals()), project.string() + "\n") << "in the project folder, with no arguments";

    for (int i = 1; i <= 3; ++i) {
        choose("Settings…");
        ASSERT_TRUE(wait_until([&] {
            std::ifstream in(settings_runs);
            return std::count(std::istreambuf_iterator<char>(in), {}, '\n') == i;
        })) << "click "
            << i << ": " << agent.log();
        EXPECT_TRUE(wait_until([&] { return zombie_children(agent.pid()).empty(); }, 5s))
            << "click " << i << " left a zombie";
    }
    choose("Focus next");
    std::this_thread::sleep_for(300ms);

#ifdef HAVREL_SETTINGS_BIN
    // The real settings program on the same PATH, started and ended.
    Command settings;
    settings.program = HAVREL_SETTINGS_BIN;
    settings.env = environment();
    settings.env.push_back({ "QT_QPA_PLATFORM", "offscreen" });
    settings.env.push_back({ "XDG_RUNTIME_DIR", m_logs.path().string() });
    {
        Running window(settings, log("settings"));
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(window.ended()) << slurp(log("settings"));
    }
#endif
    EXPECT_FALSE(fs::exists(m_tools.calls())) << "a macOS tool ran: " << slurp(m_tools.calls());
    EXPECT_TRUE(agent.running()) << agent.log();
}

// "Launch Terminal" as a user meets it: two sessions, each run by a real `havrel hook` in an
// xterm of its own; the island closed; the tray's item chosen over the D-Bus menu, as a panel
// does. The new terminal opens in the folder of the session whose xterm has the focus, not in
// the newest session's folder nor in the one whose xterm the panel saw when it was last open.
// Then the terminal setting names havrel-term, which is not installed: a click on a session
// brings its xterm forward instead of starting a terminal.
TEST_F(PlatformE2E, LaunchTerminalOpensInTheFolderOfTheFocusedSessionsTerminal)
{
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    ASSERT_NO_FATAL_FAILURE(start_window_manager());
    SessionAgent agent(m_home, display(), environment());
    ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << agent.log();
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();

    // projA's session first, projB's the newest; each in its own xterm.
    std::map<std::string, unsigned long> xterms;
    const std::pair<std::string, std::string> sessions[] = { { "projA", "e2e-a" }, { "projB", "e2e-b" } };
    for (const auto& [name, session] : sessions) {
        const fs::path project = m_home.path() / "work" / name;
        fs::create_directories(project);
        Command xterm;
        xterm.program = "xterm";
        xterm.args = { "-T", name, "-e", "sh", "-c",
            "'" + hook() + "' hook --source claude < '" + payload_file(session, project).string()
                + "'; exec sleep 1000" };
        xterm.env = environment();
        m_terminals.emplace_back(xterm, log(name));
        ASSERT_TRUE(wait_until([&] { return (xterms[name] = m_desktop->client_named(name)) != 0; }))
            << name << ": " << slurp(log(name));
        ASSERT_TRUE(wait_until([&] {
            return slurp(m_home.path() / ".havrel/sessions.json").find(session) != std::string::npos;
        })) << agent.log();
        std::this_thread::sleep_for(1100ms); // the sessions' creation times differ
    }
    // The island comes to rest closed after the sessions' notifications.
    ASSERT_TRUE(settled_frame([](const auto& f) { return std::get<3>(f) > 0 && std::get<3>(f) < 60; }, 30s))
        << agent.log();

    TrayClient client;
    const auto menu_path = client.menu_path(service);
    ASSERT_TRUE(menu_path);
    const auto menu = client.layout(service, *menu_path);
    ASSERT_TRUE(menu);
    const auto launch_id = menu->id_of("Launch Terminal");
    ASSERT_TRUE(launch_id);
    std::size_t launched = 0;
    // Chooses Launch Terminal with `focused`'s xterm active; the folder the terminal started in.
    auto launch_with_focus = [&](const std::string& focused) -> std::string {
        m_desktop->activate(xterms[focused]);
        EXPECT_TRUE(wait_until([&] { return m_desktop->active() == xterms[focused]; })) << focused;
        EXPECT_TRUE(client.click(service, *menu_path, *launch_id));
        std::string lines;
        EXPECT_TRUE(wait_until([&] {
            lines = slurp(m_tools.terminals());
            return std::size_t(std::count(lines.begin(), lines.end(), '\n')) > launched;
        })) << agent.log();
        ++launched;
        std::istringstream in(lines);
        std::string line;
        for (std::size_t i = 0; i < launched; ++i)
            std::getline(in, line);
        return line;
    };

    EXPECT_EQ(launch_with_focus("projA"), (m_home.path() / "work" / "projA").string())
        << "projA's xterm has the focus; the island was never opened";

    // The panel, opened under the pointer while projA's xterm has the focus, sees that focus;
    // then the island closes and projB's xterm takes the focus.
    m_desktop->activate(xterms["projA"]);
    ASSERT_TRUE(wait_until([&] { return m_desktop->active() == xterms["projA"]; }));
    auto island = settled_frame([](const auto& f) { return std::get<3>(f) > 0; });
    ASSERT_TRUE(island);
    m_desktop->move(int(std::get<0>(*island) + std::get<2>(*island) / 2), int(std::get<1>(*island) + 5));
    ASSERT_TRUE(settled_frame([](const auto& f) { return std::get<3>(f) >= 60; })) << "the panel opens";
    std::this_thread::sleep_for(600ms);
    m_desktop->move(700, 900);
    ASSERT_TRUE(settled_frame([](const auto& f) { return std::get<3>(f) < 60; }, 30s)) << "the island closes";
    EXPECT_EQ(launch_with_focus("projB"), (m_home.path() / "work" / "projB").string())
        << "projB's xterm has the focus now, whatever the panel saw";
    EXPECT_EQ(launch_with_focus("projA"), (m_home.path() / "work" / "projA").string());

    // havrel-term is chosen but not installed: the desktop's terminals stand in. A click on
    // projB's session (the only one still waiting) brings its xterm forward; no terminal starts.
    end_session("e2e-a");
    m_home.write(".havrel/terminal-backend.json", R"({"backend": "havrel-term"})");
    auto reload = http_exchange(18484,
        http_request("POST", "/settings/reload-terminal-backend", "127.0.0.1:18484",
            { { "Content-Type", "application/json" } }, "{}"));
    ASSERT_EQ(reload.reply.status, 200);
    EXPECT_TRUE(wait_until([&] {
        return agent.log().find("havrel-term, which is not installed") != std::string::npos;
    })) << "the agent says it falls back: "
        << agent.log();
    m_desktop->activate(xterms["projA"]);
    ASSERT_TRUE(wait_until([&] { return m_desktop->active() == xterms["projA"]; }));
    EXPECT_TRUE(click_waiting_session(agent, [&] { return m_desktop->active() == xterms["projB"]; }))
        << "the session's xterm comes forward; active " << m_desktop->active();
    const std::string lines = slurp(m_tools.terminals());
    EXPECT_EQ(std::size_t(std::count(lines.begin(), lines.end(), '\n')), launched)
        << "no terminal started in place of the focus: " << lines;
    EXPECT_FALSE(fs::exists(m_tools.calls())) << slurp(m_tools.calls());
    EXPECT_TRUE(agent.running()) << agent.log();
}

// The installed settings program, started with the repository's faces hidden: a tmpfs over
// resources/fonts in a mount namespace of its own, and a fontconfig that knows only DejaVu, so
// neither the source tree nor the system's JetBrains Mono can stand in for the installed faces.
class HiddenSourceTree {
public:
    static constexpr int cannot_hide = 99;

    HiddenSourceTree(const fs::path& program, const std::vector<std::string>& environment)
    {
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = { path.data(), nullptr };
        const std::string fonts = std::string(HAVREL_SOURCE_DIR) + "/resources/fonts";
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("tmpfs", fonts.c_str(), "tmpfs", 0, nullptr) != 0)
                ::_exit(cannot_hide);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~HiddenSourceTree()
    {
        if (m_pid <= 0 || m_status)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    pid_t pid() const { return m_pid; }
    // The exit status once the program has ended by itself.
    std::optional<int> ended()
    {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

std::string take(char* text)
{
    std::string copy = text ? text : "";
    if (text)
        ax_free_string(text);
    return copy;
}

// The texts the settings window shows, read over AT-SPI once its General tab has registered.
std::string window_texts(pid_t pid)
{
    std::string tree;
    wait_until([&] {
        tree = take(ax_get_tree_json(pid, 40));
        return tree.find("Typeface") != std::string::npos;
    });
    return tree;
}

// The bundle install on a Linux home: nothing under ~/Library, no macOS tool run, and the
// faces installed beside the copied programs, where the installed settings program finds them
// with the source tree out of reach.
TEST_F(PlatformE2E, TheBundleInstallLeavesNoLibraryAndTheInstalledSettingsFindTheirFaces)
{
    Command bundle;
    bundle.program = HAVREL_BUNDLE_BIN;
    bundle.env = environment();
    bundle.env.push_back({ "DISPLAY", std::nullopt });
    bundle.output = ProcessOutput::capture();
    bundle.error_output = ProcessOutput::capture();
    bundle.timeout = 60s;
    auto installed = run_process(bundle);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_NE(installed.value().err.find("Havrel: installed Claude/Codex hooks from app bundle"), std::string::npos)
        << installed.value().err;
    EXPECT_FALSE(fs::exists(m_home.path() / "Library")) << "no macOS folder in a Linux home";
    EXPECT_FALSE(fs::exists(m_tools.calls())) << "a macOS tool ran: " << slurp(m_tools.calls());
    const fs::path settings = m_home.path() / ".claude/bin/havrel-settings";
    ASSERT_TRUE(fs::exists(settings));
    for (const char* face : { "JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf", "JetBrainsMono-SemiBold.ttf",
             "JetBrainsMono-Bold.ttf", "OFL.txt" })
        EXPECT_TRUE(fs::exists(m_home.path() / ".claude/bin/fonts" / face)) << face;

    if (!fs::is_directory("/usr/share/fonts/truetype/dejavu"))
        GTEST_SKIP() << "no DejaVu faces to stand for the system's fonts";
    const fs::path fontconfig = m_logs.path() / "fonts.conf";
    std::ofstream(fontconfig) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>"
                              << "<cachedir>" << (m_logs.path() / "fc-cache").string() << "</cachedir></fontconfig>\n";
    const fs::path runtime = m_logs.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env;
    for (const EnvChange& change : environment()) {
        if (change.value)
            env.push_back(change.name + "=" + *change.value);
    }
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    env.push_back("FONTCONFIG_FILE=" + fontconfig.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));

    // The typeface picker's entry, as the window's accessible tree names it.
    const std::string installed_entry = R"("title":"JetBrains Mono")";
    {
        HiddenSourceTree program(settings, env);
        std::this_thread::sleep_for(200ms);
        if (program.ended() == HiddenSourceTree::cannot_hide)
            GTEST_SKIP() << "no mount namespace for the program here";
        const std::string texts = window_texts(program.pid());
        EXPECT_NE(texts.find(installed_entry), std::string::npos) << "JetBrains Mono is there: " << texts;
        EXPECT_EQ(texts.find("JetBrains Mono — not installed"), std::string::npos) << texts;
    }
    // The same program without the installed faces says they are missing: the check sees
    // what the program finds, not the machine's fonts or the source tree.
    fs::remove_all(m_home.path() / ".claude/bin/fonts");
    {
        HiddenSourceTree program(settings, env);
        const std::string texts = window_texts(program.pid());
        EXPECT_NE(texts.find(R"("title":"JetBrains Mono — not installed")"), std::string::npos) << texts;
        EXPECT_EQ(texts.find(installed_entry), std::string::npos);
    }
}

} // namespace
} // namespace havrel::testing

int main(int argc, char** argv)
{
    if (auto status = havrel::testing::enter_private_session(argc, argv))
        return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
