// The real havrel-settings with Qt's X11 platform on a private Xvfb, typed at through
// XTest: a second start hands its activation to the first, whose window comes back to
// the top, and Ctrl+W ends the program after it kept its frame. Then beside the real
// agent started from the bundle (in private namespaces, so it binds its fixed socket and
// port on a /tmp and a loopback of their own), started the way the tray starts it:
// a shortcut recorded in the General tab moves the agent's hot key, and hooks are
// uninstalled from Data & Privacy.
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/http_server.h"
#include "support/agent_process.h"
#include "support/isolation.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace havrel {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

// Another client of the server: finds the settings window, holds the focus with a
// window of its own, and types through XTest.
class XClient {
public:
    explicit XClient(const std::string& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
    }
    ~XClient()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return m_display != nullptr; }

    // The viewable top-level windows named "Havrel Settings".
    std::vector<::Window> settingsWindows()
    {
        std::vector<::Window> found;
        ::Window root = DefaultRootWindow(m_display);
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, root, &root, &parent, &children, &count))
            return found;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes {};
            if (XFetchName(m_display, children[i], &name) && name && std::string(name) == "Havrel Settings"
                && XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable)
                found.push_back(children[i]);
            if (name)
                XFree(name);
        }
        if (children)
            XFree(children);
        return found;
    }

    // Maps a window of its own over the whole screen, on top of every other.
    void coverScreen()
    {
        Screen* screen = DefaultScreenOfDisplay(m_display);
        m_own = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0,
            static_cast<unsigned>(WidthOfScreen(screen)), static_cast<unsigned>(HeightOfScreen(screen)), 0, 0, 0);
        XMapRaised(m_display, m_own);
        XSync(m_display, 0);
    }

    // True when `window` lies above the covering window (the root's children are listed
    // bottom to top).
    bool above(::Window window)
    {
        ::Window root = DefaultRootWindow(m_display);
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, root, &root, &parent, &children, &count))
            return false;
        int own = -1;
        int found = -1;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == m_own)
                own = static_cast<int>(i);
            if (children[i] == window)
                found = static_cast<int>(i);
        }
        if (children)
            XFree(children);
        return own >= 0 && found > own;
    }

    // What a window manager does on activation: the keyboard focus to `window`.
    void focus(::Window window)
    {
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        XSync(m_display, 0);
    }

    // The window with the keyboard focus, or the top-level window that holds it.
    ::Window focusedTopLevel()
    {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        ::Window root = DefaultRootWindow(m_display);
        while (focus && focus != root && focus != PointerRoot) {
            ::Window parent = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, focus, &root, &parent, &children, &count))
                break;
            if (children)
                XFree(children);
            if (parent == root)
                return focus;
            focus = parent;
        }
        return focus;
    }

    // `key` typed with `modifiers` held.
    void type(KeySym key, std::initializer_list<KeySym> modifiers = {}, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            for (KeySym modifier : modifiers)
                press(modifier, true);
            press(key, true);
            press(key, false);
            for (KeySym modifier : modifiers)
                press(modifier, false);
        }
    }

    // True when no other client holds `key` with `modifiers` as a hot key: a passive grab
    // of it succeeds (and is given back at once).
    bool keyIsFree(KeySym key, unsigned modifiers)
    {
        const int code = XKeysymToKeycode(m_display, key);
        ::Window root = DefaultRootWindow(m_display);
        XSync(m_display, 0);
        s_grabError = 0;
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
            s_grabError = event->error_code;
            return 0;
        });
        XGrabKey(m_display, code, modifiers, root, 0, GrabModeAsync, GrabModeAsync);
        XSync(m_display, 0);
        XSetErrorHandler(previous);
        if (s_grabError)
            return false;
        XUngrabKey(m_display, code, modifiers, root);
        XSync(m_display, 0);
        return true;
    }

private:
    static inline int s_grabError = 0;

    void press(KeySym symbol, bool down)
    {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, symbol), down, 0);
        XSync(m_display, 0);
        // Qt reads the events apart, as a user's keys come.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    Display* m_display;
    ::Window m_own = 0;
};

// Ends the program when the test ends before it did.
class RunningProgram {
public:
    explicit RunningProgram(Child child)
        : m_child(child)
    {
    }
    ~RunningProgram()
    {
        if (m_status)
            return;
        ::kill(m_child.pid(), SIGKILL);
        wait_until([&] { return poll(); });
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // True once the program has ended; its status is then kept.
    bool poll()
    {
        if (m_status)
            return true;
        auto polled = m_child.try_wait();
        if (!polled.ok())
            return true;
        if (polled.value())
            m_status = *polled.value();
        return m_status.has_value();
    }
    const std::optional<ExitStatus>& status() const { return m_status; }

private:
    Child m_child;
    std::optional<ExitStatus> m_status;
};

// A private display, home and runtime folder, and havrel-settings started on them the
// way the agent starts it: no arguments, the X11 platform, its standard error to a log.
class SettingsOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto xvfb = Xvfb::start(1440, 900);
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        m_xvfb = xvfb.release_value();
        fs::permissions(m_runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
        m_log = UniqueFd(::open(log("settings").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        m_x = std::make_unique<XClient>(m_xvfb->display());
        ASSERT_TRUE(m_x->ok());
    }

    fs::path log(const std::string& name) const { return m_logs.path() / (name + ".err"); }

    Command settingsCommand(const fs::path& program) const
    {
        Command command;
        command.program = program;
        std::optional<std::string> runtime;
        if (m_withRuntimeDir)
            runtime = m_runtime.path().string();
        command.env = { { "HOME", m_home.path().string() }, { "DISPLAY", m_xvfb->display() },
            { "XDG_RUNTIME_DIR", runtime }, { "QT_QPA_PLATFORM", std::nullopt } };
        command.error_output = ProcessOutput::to_fd(m_log.get());
        return command;
    }

    // Starts the program and waits for its one window, shown with the keyboard focus.
    void startSettings(const fs::path& program)
    {
        auto started = spawn_child(settingsCommand(program));
        ASSERT_TRUE(started.ok()) << started.error();
        m_program = std::make_unique<RunningProgram>(started.value());
        ASSERT_TRUE(wait_until([&] { return m_x->settingsWindows().size() == 1; }))
            << "the window did not appear: " << slurp(log("settings"));
        m_window = m_x->settingsWindows().front();
        ASSERT_TRUE(wait_until([&] { return m_x->focusedTopLevel() == m_window; })) << "shown in front and active";
    }

    // Covers the program's window with a window of another client and starts the program a
    // second time, the way the first was started; how that second start ran.
    void startAgainUnderCover(ProcessResult& ran)
    {
        m_x->coverScreen();
        ASSERT_FALSE(m_x->above(m_window));
        Command second = settingsCommand(HAVREL_SETTINGS_BIN);
        second.error_output = ProcessOutput::null_device();
        second.timeout = std::chrono::seconds(20);
        auto result = run_process(second);
        ASSERT_TRUE(result.ok()) << result.error();
        ran = result.value();
    }

    TempHome m_home;
    TempDir m_runtime;
    bool m_withRuntimeDir = true; // XDG_RUNTIME_DIR set for the program, at m_runtime
    TempDir m_logs;
    std::unique_ptr<Xvfb> m_xvfb;
    UniqueFd m_log;
    std::unique_ptr<XClient> m_x;
    std::unique_ptr<RunningProgram> m_program;
    ::Window m_window = 0;
};

TEST_F(SettingsOnX, ASecondStartBringsTheWindowBackAndCtrlWEndsTheProgram)
{
    ASSERT_NO_FATAL_FAILURE(startSettings(HAVREL_SETTINGS_BIN));
    XClient& x = *m_x;

    ProcessResult second;
    ASSERT_NO_FATAL_FAILURE(startAgainUnderCover(second));
    EXPECT_TRUE(second.status.success()) << "the second start ends with status 0";
    EXPECT_TRUE(wait_until([&] { return x.above(m_window); })) << "the first window is brought to the top";
    EXPECT_EQ(x.settingsWindows().size(), 1u) << "no second window";

    EXPECT_FALSE(m_program->poll());
    x.focus(m_window);
    x.type(XK_w, { XK_Control_L });
    EXPECT_TRUE(wait_until([&] { return m_program->poll(); })) << "Ctrl+W ends the program";
    ASSERT_TRUE(m_program->status().has_value()) << slurp(log("settings"));
    EXPECT_TRUE(m_program->status()->success()) << slurp(log("settings"));
    EXPECT_NE(slurp(m_home.path() / ".havrel/settings-window.json").find("HavrelSettingsWindow"), std::string::npos)
        << "the frame is kept for the next launch";
}

// Without XDG_RUNTIME_DIR (ssh, su, containers) the single instance lived in /tmp/havrel-<uid>,
// which another user could make first: every start then ran unguarded, and a second start kept
// running beside the first, a second window. It is now kept where the agent keeps its socket,
// ~/.havrel/run, which only the user can make.
TEST_F(SettingsOnX, WithoutARuntimeFolderWhatOthersMakeInTmpLeavesOneWindow)
{
    const fs::path squatted = old_tmp_runtime_folder();
    ASSERT_NO_FATAL_FAILURE(take_as_another_user(squatted));
    m_withRuntimeDir = false;
    ASSERT_NO_FATAL_FAILURE(startSettings(HAVREL_SETTINGS_BIN));
    XClient& x = *m_x;

    ProcessResult second;
    ASSERT_NO_FATAL_FAILURE(startAgainUnderCover(second));
    EXPECT_FALSE(second.timed_out) << "the second start kept running beside the first";
    EXPECT_TRUE(second.status.success()) << "the second start hands over and ends with status 0";
    EXPECT_TRUE(wait_until([&] { return x.above(m_window); })) << "the first window is brought to the top";
    EXPECT_EQ(x.settingsWindows().size(), 1u) << "no second window";
    EXPECT_FALSE(m_program->poll()) << "the first start runs on";
    struct stat info { };
    ASSERT_EQ(::lstat((m_home.state_dir() / "run").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "the agent's runtime folder, private";
    std::error_code ignored;
    fs::remove_all(squatted, ignored);
}

#ifdef HAVREL_BUNDLE_BIN
// The agent from the application bundle, which installs its hooks and copies
// havrel-settings to ~/.claude/bin, where the tray's "Settings…" starts it.
TEST_F(SettingsOnX, BesideTheAgentARecordedShortcutMovesTheHotKeyAndUninstallRemovesTheHooks)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    UniqueFd agentLog(::open(log("agent").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    Command agentCommand;
    agentCommand.program = HAVREL_BUNDLE_BIN;
    agentCommand.env = { { "HOME", m_home.path().string() }, { "DISPLAY", m_xvfb->display() } };
    agentCommand.error_output = ProcessOutput::to_fd(agentLog.get());
    auto spawned = spawn_child(agentCommand);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    AgentProcess agent(spawned.value());

    const fs::path claude = m_home.path() / ".claude/settings.json";
    const fs::path codex = m_home.path() / ".codex/hooks.json";
    const fs::path installed = m_home.path() / ".claude/bin/havrel-settings";
    ASSERT_TRUE(wait_until([&] {
        return bool(connect_loopback(18484)) && fs::exists(installed)
            && slurp(claude).find(".claude/bin/havrel") != std::string::npos
            && slurp(codex).find(".claude/bin/havrel") != std::string::npos;
    })) << "the agent did not install its hooks and programs: "
        << slurp(log("agent"));

    ASSERT_NO_FATAL_FAILURE(startSettings(installed));
    XClient& x = *m_x;

    // The first shortcut row's recorder is seven keyboard steps from the tab list;
    // Space starts recording and Alt+K is recorded.
    const fs::path shortcuts = m_home.path() / ".havrel/shortcuts.json";
    EXPECT_FALSE(fs::exists(shortcuts));
    x.type(XK_Tab, {}, 7);
    x.type(XK_space);
    x.type(XK_k, { XK_Alt_L });
    EXPECT_TRUE(wait_until([&] {
        return slurp(shortcuts).find("\"focusLast\": {\n    \"keyCode\": 40,\n    \"modifiers\": 2048\n  }")
            != std::string::npos;
    })) << slurp(shortcuts);

    // The settings program asks the agent to reload; its old combination for the slot,
    // Super+Shift+J, is given back in the same step that grabs the new one.
    ASSERT_TRUE(wait_until([&] { return x.keyIsFree(XK_j, Mod4Mask | ShiftMask); }))
        << "the agent did not reload its shortcuts: " << slurp(log("agent"));

    // Back to the tab list, down to Data & Privacy, four steps to "Uninstall…", and the
    // confirmation's default button.
    x.type(XK_Tab, { XK_Shift_L }, 7);
    x.type(XK_Down, {}, 3);
    x.type(XK_Tab, {}, 4);
    x.type(XK_space);
    ASSERT_TRUE(wait_until([&] { return x.focusedTopLevel() != m_window; })) << "the confirmation takes the focus";
    x.type(XK_Return);
    EXPECT_TRUE(wait_until([&] { return slurp(log("agent")).find("Havrel: hooks uninstalled") != std::string::npos; }))
        << slurp(log("agent"));
    for (const fs::path& file : { claude, codex }) {
        const std::string text = slurp(file);
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find(".claude/bin/havrel"), std::string::npos) << file << ":\n" << text;
    }
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/scripts/havrel.sh"));
    EXPECT_FALSE(m_program->poll()) << "the window stays open";

    // A permission request held by the installed hook program (it stays when the hooks
    // leave the agents' files): Alt+K, typed while the settings window keeps the
    // keyboard, allows it.
    const fs::path hook = m_home.path() / ".claude/bin/havrel";
    auto hookCommand = [&](const std::string& payload) {
        Command command;
        command.program = hook;
        command.args = { "hook", "--source", "claude" };
        command.env = { { "HOME", m_home.path().string() }, { "WEZTERM_PANE", std::nullopt },
            { "ITERM_SESSION_ID", std::nullopt } };
        command.input = ProcessInput::from_bytes(slurp(fs::path(HAVREL_TEST_DATA_DIR) / "app" / payload));
        command.output = ProcessOutput::capture();
        command.error_output = ProcessOutput::capture();
        command.timeout = std::chrono::seconds(20);
        return command;
    };
    auto pre = run_process(hookCommand("claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok()) << pre.error();
    auto held = std::async(std::launch::async,
        [command = hookCommand("claude-05-PermissionRequest.json")] { return run_process(command); });
    ASSERT_TRUE(wait_until([] {
        const auto frame = http_exchange(default_http_port, http_request("GET", "/window-frame", "127.0.0.1:18484"));
        return frame.reply.body.find("\"h\":157.0") != std::string::npos;
    })) << "the request's card did not open: "
        << slurp(log("agent"));
    x.focus(m_window); // back from the closed confirmation, as a window manager gives it
    // The card answers only once it has stood on screen for a moment: a key before that answers
    // nothing, and the user presses it again.
    bool answered_by_key = false;
    for (int attempt = 0; attempt < 10 && !answered_by_key; ++attempt) {
        x.type(XK_k, { XK_Alt_L });
        answered_by_key = held.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    }
    ASSERT_TRUE(answered_by_key) << "Alt+K did not answer";
    auto answered = held.get();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered.value().out,
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
        "\n");
    EXPECT_EQ(x.focusedTopLevel(), m_window) << "the hot key left the keyboard with the settings window";

    auto status = agent.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << slurp(log("agent"));
}
#endif

} // namespace
} // namespace havrel
