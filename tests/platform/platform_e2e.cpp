// The platform layer end to end, the way a user meets it on a Linux desktop: a private Xvfb with
// openbox, terminal-like X clients (tests/platform/fake_terminal.cpp) and tmux; real `havrel
// hook` commands run inside them; the real agent on a private session bus with a stand-in tray
// watcher; and a PATH whose open, osascript and launchctl record any call and fail. The program
// runs itself again under dbus-run-session (see main).
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "accessibility/ax_bridge.h"
#include "platform_desktop.h"
#include "support/png_image.h"

namespace havrel::testing {
namespace {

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
        EXPECT_TRUE(wait_until([&] { return zombie_children(agent.pid()).empty(); }))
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
        // The child says on a pipe that closes with its exec whether it could hide the faces.
        int told[2] = { -1, -1 };
        if (::pipe2(told, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("tmpfs", fonts.c_str(), "tmpfs", 0, nullptr) != 0) {
                const char no = 0;
                (void)!::write(told[1], &no, 1);
                ::_exit(cannot_hide);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(told[1]);
        char byte = 0;
        ssize_t got = -1;
        do
            got = ::read(told[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        m_hidden = m_pid > 0 && got == 0;
        ::close(told[0]);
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
    // Whether the program runs with the faces hidden (false where no mount namespace is allowed).
    bool hidden() const { return m_hidden; }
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
    bool m_hidden = false;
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

// The bundle install (havrel-bundle) in this environment, without a display.
Result<ProcessResult> run_bundle_install(std::vector<EnvChange> env)
{
    Command bundle;
    bundle.program = HAVREL_BUNDLE_BIN;
    bundle.env = std::move(env);
    bundle.env.push_back({ "DISPLAY", std::nullopt });
    bundle.output = ProcessOutput::capture();
    bundle.error_output = ProcessOutput::capture();
    bundle.timeout = 60s;
    return run_process(bundle);
}

// The bundle install on a Linux home: nothing under ~/Library, no macOS tool run, and the
// faces installed beside the copied programs, where the installed settings program finds them
// with the source tree out of reach.
TEST_F(PlatformE2E, TheBundleInstallLeavesNoLibraryAndTheInstalledSettingsFindTheirFaces)
{
    auto installed = run_bundle_install(environment());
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
        if (!program.hidden())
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

// The terminal picker of the installed settings program, as a user opens it after the bundle
// install: with the setting naming havrel-term and no havrel-term where the agent finds it, the
// picker offers the desktop's terminal alone and the Terminal row says the agent falls back;
// with a havrel-term beside the installed programs, it is offered and chosen.
TEST_F(PlatformE2E, TheInstalledSettingsOfferOnlyAnInstalledTerminal)
{
    auto installed = run_bundle_install(environment());
    ASSERT_TRUE(installed.ok()) << installed.error();
    const fs::path settings = m_home.path() / ".claude/bin/havrel-settings";
    ASSERT_TRUE(fs::exists(settings)) << installed.value().err;
    m_home.write(".havrel/terminal-backend.json", R"({"backend": "havrel-term"})");

    const fs::path runtime = m_logs.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    Command open;
    open.program = settings.string();
    open.env = environment();
    open.env.push_back({ "QT_QPA_PLATFORM", "xcb" });
    open.env.push_back({ "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1" });
    open.env.push_back({ "XDG_RUNTIME_DIR", runtime.string() });
    // The picker's entries, as the window's accessible tree names them.
    const std::string own_entry = R"("title":"Havrel Terminal")";
    const std::string desktop_entry = R"("title":"Desktop Terminal")";
    const std::string fallback = "Havrel Terminal is not installed: the agent uses Desktop Terminal instead.";
    {
        Running program(open, log("settings"));
        const std::string texts = window_texts(program.pid());
        EXPECT_EQ(texts.find(own_entry), std::string::npos) << "havrel-term is not installed: " << texts;
        EXPECT_NE(texts.find(desktop_entry), std::string::npos) << texts;
        EXPECT_NE(texts.find(fallback), std::string::npos) << "the row says the agent falls back: " << texts;
        // For people to look at: the General tab as the user sees it.
        if (Display* x = XOpenDisplay(display().c_str())) {
            if (auto shot = capture_x11_window(x, DefaultRootWindow(x)); shot.ok()) {
                fs::create_directories(HAVREL_TEST_ARTIFACTS_DIR);
                (void)write_png(fs::path(HAVREL_TEST_ARTIFACTS_DIR) / "terminal-picker-fallback.png", shot.value());
            }
            XCloseDisplay(x);
        }
    }
    write_program(settings.parent_path() / "havrel-term", "#!/bin/sh\n");
    {
        Running program(open, log("settings"));
        const std::string texts = window_texts(program.pid());
        EXPECT_NE(texts.find(own_entry), std::string::npos) << "havrel-term beside the installed programs: " << texts;
        EXPECT_EQ(texts.find(fallback), std::string::npos) << texts;
    }
    EXPECT_FALSE(fs::exists(m_tools.calls())) << "a macOS tool ran: " << slurp(m_tools.calls());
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
