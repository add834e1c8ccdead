// focus_session through both backends, the focus worker's quiet period, finding havrel-term, and choosing
// and starting a terminal.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "intake/http_server.h"
#include "integration/terminal/terminal_focus.h"
#include "integration/terminal/terminal_poll.h"
#include "support/fake_runner.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/terminal_windows.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::InlineThreads;
using testing::TempDir;
using testing::TempHome;

// This is the upper bound for every eventually() wait, so a fault fails the test instead of
// hanging it.
constexpr auto wait_bound = 10s;

void write_file(const fs::path& path, std::string_view content)
{
    // Parent folders are made first so a file can be placed deep in a fresh temp tree. Binary mode
    // keeps the content byte for byte.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const fs::path& path)
{
    // If the file cannot be opened, the copy reads nothing and the result is an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits, bounded so that a fault fails instead of hanging, until the condition holds.
template<typename F> bool eventually(F&& condition)
{
    // The wait is measured in real time on the steady clock, not on a test's manual clock, and
    // checks the condition every millisecond.
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> argv_of(const FakeRunner::Call& call)
{
    // The argv a process would see: the program first, then its arguments.
    std::vector<std::string> argv { call.command.program };
    argv.insert(argv.end(), call.command.args.begin(), call.command.args.end());
    return argv;
}

TEST(TerminalBackend, SelectsHavrelTermOnlyForItsThreeNames)
{
    TempHome home;
    // Only the exact spellings "havrel-term", "havrelTerm" and "havrel_term" select the own
    // backend. Another case, a leading space, an empty file and a missing file all do not.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        { R"({"backend": "havrel-term"})", true },
        { R"({"backend": "havrelTerm"})", true },
        { R"({"backend": "havrel_term"})", true },
        { R"({"backend": "HavrelTerm"})", false },
        { R"({"backend": "iterm"})", false },
        { R"({"backend": " havrel-term"})", false },
        { "", false },
        { std::nullopt, false },
    };
    for (const auto& [file, own] : cases) {
        // The file is removed first, so each case starts with no setting, and the nullopt case
        // leaves it absent.
        fs::remove(home.state_dir() / "terminal-backend.json");
        if (file)
            home.write(".havrel/terminal-backend.json", *file);
        // A new backend for each case, because a backend reads the setting only once.
        TerminalBackend backend;
        EXPECT_EQ(backend.uses_own_terminal_backend(), own) << file.value_or("(no file)");
    }
}

TEST(TerminalBackend, ChangesOnlyOnReload)
{
    TempHome home;
    home.write(".havrel/terminal-backend.json", R"({"backend": "havrel-term"})");
    TerminalBackend backend;
    EXPECT_TRUE(backend.uses_own_terminal_backend());
    home.write(".havrel/terminal-backend.json", R"({"backend": "iterm"})");
    EXPECT_TRUE(backend.uses_own_terminal_backend()) << "read once, on first use";
    backend.reload();
    EXPECT_FALSE(backend.uses_own_terminal_backend());
}

// A setting that names havrel-term where it is not installed would start a new terminal at
// every click on a session: the desktop's terminals stand in, and the agent says so.
TEST(TerminalBackend, FallsBackToTheDesktopWhenHavrelTermIsNotInstalled)
{
    bool installed = false;
    std::string setting = "havrel-term";
    // The first callable supplies the setting and the second reports whether havrel-term is
    // installed. Both are consulted when the setting is read, not at every call.
    TerminalBackend backend([&] { return setting; }, [&] { return installed; });
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.uses_own_terminal_backend());
    EXPECT_FALSE(backend.uses_own_terminal_backend());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: the terminal setting names havrel-term, which is not installed: the desktop's terminals are used\n")
        << "said once, when the setting is read";
    // Installing alone changes nothing until reload() reads the setting again.
    installed = true;
    EXPECT_FALSE(backend.uses_own_terminal_backend()) << "until the setting is read again";
    backend.reload();
    EXPECT_TRUE(backend.uses_own_terminal_backend());

    setting = "iterm";
    installed = false;
    ::testing::internal::CaptureStderr();
    // Reloading with "iterm" writes nothing to stderr, even though havrel-term is not installed.
    backend.reload();
    EXPECT_FALSE(backend.uses_own_terminal_backend());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing to fall back from";
}

TEST(ParsePaneId, AcceptsOnlyASignedDecimal)
{
    // Only ASCII digits with at most one leading sign are accepted. The full int64 range parses,
    // and one past INT64_MAX is refused. Surrounding spaces, a lone sign and two signs are
    // refused.
    const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
        { "12", 12 }, { "+007", 7 }, { "-3", -3 }, { "0", 0 }, { "9223372036854775807", INT64_MAX },
        { "-9223372036854775808", INT64_MIN }, { "9223372036854775808", std::nullopt }, { "abc", std::nullopt },
        { "1 2", std::nullopt }, { " 12", std::nullopt }, { "12 ", std::nullopt }, { "+", std::nullopt },
        { "-", std::nullopt }, { "+-1", std::nullopt }, { "--1", std::nullopt }, { "", std::nullopt },
        { "\xd9\xa1", std::nullopt }, // ARABIC-INDIC DIGIT ONE is not an ASCII digit
    };
    for (const auto& [text, pane] : cases)
        EXPECT_EQ(parse_pane_id(text), pane) << "sid '" << text << "'";
}

TEST(FindTerminalBinary, BesideTheExecutableWinsOverTheSourceTree)
{
    TempDir dir;
    auto exe = dir.path() / "a" / "b" / "bin" / "havrel";
    auto tree = dir.path() / "a" / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui";
    write_file(tree, "");
    // The executable's folder is a/b/bin; one folder up is a/b and two up is a, where
    // havrel-term/vendor/wezterm/target/release/wezterm-gui exists.
    EXPECT_EQ(find_terminal_binary(exe), tree) << "two folders above the executable's";
    fs::create_directories(exe.parent_path() / "havrel-term");
    // An entry named havrel-term in the executable's own folder is returned even when it is a
    // folder.
    EXPECT_EQ(find_terminal_binary(exe), exe.parent_path() / "havrel-term") << "an entry of any kind beside it wins";
    EXPECT_EQ(find_terminal_binary(std::nullopt), std::nullopt);
    // A bare file name has no parent folder to search from, so the result is nullopt.
    EXPECT_EQ(find_terminal_binary(fs::path("havrel")), std::nullopt) << "no parent folder";
}

TEST(FindTerminalBinary, SearchesTheExecutablesFolderAndFiveAbove)
{
    TempDir dir;
    // The executable's folder is 1/2/3/4/5/6. Five folders up is 1, six up is the temp folder
    // itself, and two up is 1/2/3/4.
    fs::path deep = dir.path() / "1" / "2" / "3" / "4" / "5" / "6";
    auto exe = deep / "havrel";
    auto in = [](const fs::path& folder) {
        return folder / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui";
    };
    write_file(in(dir.path()), "");
    EXPECT_EQ(find_terminal_binary(exe), std::nullopt) << "six folders above is too far";
    write_file(in(dir.path() / "1"), "");
    EXPECT_EQ(find_terminal_binary(exe), in(dir.path() / "1")) << "five folders above";
    write_file(in(dir.path() / "1" / "2" / "3" / "4"), "");
    EXPECT_EQ(find_terminal_binary(exe), in(dir.path() / "1" / "2" / "3" / "4")) << "nearest first";
}

TEST(FindTerminalConfig, TheBundlesFileWins)
{
    TempDir dir;
    // Two places are looked for. Contents/Resources is a sibling of the executable's MacOS folder,
    // and Havrel.app/havrel-term/havrel-term.lua sits two folders above MacOS.
    auto exe = dir.path() / "Havrel.app" / "Contents" / "MacOS" / "havrel";
    EXPECT_EQ(find_terminal_config(exe), std::nullopt);
    auto tree = dir.path() / "Havrel.app" / "havrel-term" / "havrel-term.lua";
    write_file(tree, "");
    EXPECT_EQ(find_terminal_config(exe), tree);
    auto bundled = dir.path() / "Havrel.app" / "Contents" / "Resources" / "havrel-term.lua";
    write_file(bundled, "");
    // When both files exist, the Resources file is returned.
    EXPECT_EQ(find_terminal_config(exe), bundled);
}

class FixedPanes final : public TerminalPaneReader {
public:
    std::optional<TerminalPanes> panes;
    std::optional<TerminalPanes> terminal_panes() const override { return panes; }
};

// focus_session with fakes: runner, panes and threads that run inline.
class Focus : public ::testing::Test {
protected:
    TerminalFocus make(std::string_view backend)
    {
        std::string setting(backend);
        // The parts in order are the backend, panes, focus request, runner, executable, thread
        // starter and desktop. The last two fields are left at their defaults.
        TerminalParts parts {
            std::make_shared<TerminalBackend>([setting] { return setting; }),
            m_panes,
            m_request,
            m_runner,
            m_exe,
            m_threads.starter(),
            m_desktop,
            {},
            std::nullopt,
        };
        return TerminalFocus(std::move(parts));
    }

    // The binary sits beside the executable, the place find_terminal_binary looks first.
    fs::path binary() const { return m_exe.parent_path() / "havrel-term"; }

    TempDir m_dir;
    fs::path m_exe = m_dir.path() / "bin" / "havrel";
    std::shared_ptr<FixedPanes> m_panes = std::make_shared<FixedPanes>();
    std::shared_ptr<FocusRequest> m_request = std::make_shared<FocusRequest>();
    std::shared_ptr<FakeRunner> m_runner = std::make_shared<FakeRunner>();
    std::shared_ptr<DesktopTerminal> m_desktop = std::make_shared<DesktopTerminal>();
    InlineThreads m_threads;
};

TEST_F(Focus, OwnBackendActivatesThePaneAndBringsItsWindowForward)
{
    write_file(binary(), "");
    // Pane state is present, so a focus activates a pane instead of starting the program.
    m_panes->panes = TerminalPanes { 1, { 1 } };
    // The pane id passed on is parse_pane_id's value written back in decimal, so "+007" becomes
    // "7". "99999999999999999999" overflows int64 and, like the other refused ids, makes no call.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        { "12", "12" },
        { "+007", "7" },
        { "-3", "-3" },
        { "abc", std::nullopt },
        { "1 2", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [sid, pane] : cases) {
        // make() reads m_runner when it is called, so a fresh runner here keeps calls() to this
        // case alone.
        m_runner = std::make_shared<FakeRunner>();
        auto focus = make("havrel-term");
        focus.focus_session(sid);
        auto calls = m_runner->calls();
        if (!pane) {
            EXPECT_TRUE(calls.empty()) << "sid '" << sid << "' does nothing";
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << sid << ": no /usr/bin/open";
        EXPECT_EQ(calls[0].kind, FakeRunner::Kind::Run) << "the activation is waited for on its own thread";
        EXPECT_EQ(argv_of(calls[0]),
            (std::vector<std::string> { binary().string(), "cli", "activate-pane", "--pane-id", *pane }));
        EXPECT_EQ(calls[0].command.input.kind, ProcessInput::Kind::Null);
        EXPECT_EQ(calls[0].command.output.kind, ProcessOutput::Kind::Null);
        // Whatever happens to the pane, the desktop focus worker also runs once for the same sid
        // and leaves one outcome.
        auto outcomes = m_desktop->outcomes->take();
        ASSERT_EQ(outcomes.size(), 1u) << "the focus worker looked for the session's window";
        EXPECT_EQ(outcomes[0].session_id, sid);
    }
}

TEST_F(Focus, OwnBackendWithoutABinaryDoesNothing)
{
    // The pane state is present but empty. With no binary the focus makes no call and writes
    // nothing.
    m_panes->panes = TerminalPanes { std::nullopt, {} };
    auto focus = make("havrel-term");
    ::testing::internal::CaptureStderr();
    focus.focus_session("12");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no message during a focus";
    EXPECT_TRUE(m_runner->calls().empty());
}

TEST_F(Focus, OwnBackendBeforeAnyPaneStateStartsTheProgram)
{
    write_file(binary(), "");
    auto config = m_dir.path() / "Resources" / "havrel-term.lua";
    // No pane state has been set, so the program is started even for an empty sid.
    for (std::string_view sid : { "12", "" }) {
        m_runner = std::make_shared<FakeRunner>();
        // The spawn succeeds with a made-up pid, so no failure is reported.
        m_runner->on_spawn = [](const Command&) -> Result<pid_t> { return pid_t(4242); };
        make("havrel-term").focus_session(sid);
        auto calls = m_runner->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, FakeRunner::Kind::Spawn);
        EXPECT_EQ(argv_of(calls[0]), (std::vector<std::string> { binary().string(), "start" }))
            << "without a configuration file the only argument is start";
    }
    // The config file is in Resources beside the executable's bin folder, so the start arguments
    // become --config-file and the path, then start.
    write_file(config, "");
    m_runner = std::make_shared<FakeRunner>();
    m_runner->on_spawn = [](const Command&) -> Result<pid_t> { return pid_t(4242); };
    ::testing::internal::CaptureStderr();
    make("havrel-term").launch_terminal_app();
    auto calls = m_runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        argv_of(calls[0]), (std::vector<std::string> { binary().string(), "--config-file", config.string(), "start" }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Focus, LaunchSaysWhatItTriedAndReportsAFailedStart)
{
    auto focus = make("havrel-term");
    ::testing::internal::CaptureStderr();
    // Nothing is installed and the environment names no terminal, so launching lists every choice
    // tried and why each was passed over, and starts nothing.
    focus.launch_terminal_app();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: no terminal to start: tried havrel-term (not installed), $TERMINAL (not set), x-terminal-emulator "
        "(not on PATH), the desktop's terminal (XDG_CURRENT_DESKTOP not set)\n")
        << "one line that names what this system has, not a build of another project";
    EXPECT_TRUE(m_runner->calls().empty());

    // The binary now exists, but the fake runner has no on_spawn, so the spawn fails and the error
    // is reported with the binary's path.
    write_file(binary(), "");
    ::testing::internal::CaptureStderr();
    focus.launch_terminal_app();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: failed to launch " + binary().string() + ": No such file or directory\n");
}

TEST_F(Focus, AHavrelTermSettingWithoutHavrelTermFocusesThroughTheDesktop)
{
    int started = 0;
    // The installed check looks for the binary beside m_exe, where none exists, so the havrel-term
    // setting falls back to the desktop.
    TerminalParts parts { std::make_shared<TerminalBackend>([] { return std::string("havrel-term"); },
                              [exe = m_exe] { return find_terminal_binary(exe).has_value(); }),
        m_panes, m_request, m_runner, m_exe,
        [&](std::function<void()>) {
            ++started;
            return true;
        },
        m_desktop, {}, std::nullopt };
    TerminalFocus focus(std::move(parts));
    ::testing::internal::CaptureStderr();
    focus.focus_session("f966bd9a-dc11");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m_runner->calls().empty()) << "no terminal started in place of the focus";
    ASSERT_TRUE(m_request->pending());
    EXPECT_EQ(m_request->pending()->id, "f966bd9a-dc11");
    EXPECT_EQ(started, 1) << "the desktop's focus worker brings the session's window forward";
}

TEST_F(Focus, DesktopBackendHandsTheIdToOneWorker)
{
    int started = 0;
    TerminalParts parts { std::make_shared<TerminalBackend>([] { return std::string("iterm"); }), m_panes, m_request,
        m_runner, m_exe,
        [&](std::function<void()>) {
            ++started;
            return true;
        },
        m_desktop, {}, std::nullopt };
    TerminalFocus focus(std::move(parts));
    // Each focus_session raises the request's generation by one, so two calls give before + 2.
    uint64_t before = m_request->counter();
    focus.focus_session("ab12-cd");
    focus.focus_session("f966bd9a-dc11");
    // This starter counts but never runs the worker body, so the second request sees the worker as
    // started.
    EXPECT_EQ(started, 1) << "the second request finds the worker running";
    ASSERT_TRUE(m_request->pending());
    EXPECT_EQ(m_request->pending()->id, "f966bd9a-dc11") << "the session's own id; only the last one is pending";
    EXPECT_EQ(m_request->pending()->generation, before + 2);
    EXPECT_TRUE(m_request->worker_started());
}

TEST_F(Focus, DesktopBackendReportsAnEmptyId)
{
    auto focus = make("iterm");
    ::testing::internal::CaptureStderr();
    focus.focus_session("");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Havrel: focus_session called with empty sid\n");
    EXPECT_FALSE(m_request->pending());
    // An empty id is refused before any request or thread, with a message on stderr.
    EXPECT_EQ(m_threads.started, 0);
}

TEST_F(Focus, AWorkerThatCannotStartIsAskedForAgain)
{
    int attempts = 0;
    TerminalParts parts { std::make_shared<TerminalBackend>([] { return std::string("iterm"); }), m_panes, m_request,
        m_runner, m_exe,
        [&](std::function<void()>) {
            ++attempts;
            return false;
        },
        m_desktop, {}, std::nullopt };
    TerminalFocus focus(std::move(parts));
    focus.focus_session("A");
    // A starter that returns false leaves the worker marked as not started, so the next request
    // tries to start it again.
    EXPECT_FALSE(m_request->worker_started());
    focus.focus_session("B");
    EXPECT_EQ(attempts, 2) << "otherwise no focus would ever run again";
}

// The focus worker on a real thread, timed by a manual clock, over a fake window system in
// which every session's WINDOWID is its own managed window.
class FocusWorker : public ::testing::Test {
protected:
    FocusWorker()
    {
        // Each session's window is its id's hash with the low bit set, so the id is odd and never
        // zero. window_of repeats the same formula so tests can predict the window.
        m_desktop->target_of = [](const std::string& id) -> std::optional<TerminalTarget> {
            return TerminalTarget {
                testing::terminal_in_window(static_cast<std::uint32_t>(std::hash<std::string> {}(id) | 1)), "/w"
            };
        };
        testing::windows_of_their_own(m_desktop->ops);
        // Activations are recorded with the manual clock's time under the mutex, because the
        // worker thread writes the list while the test thread reads it.
        m_desktop->ops.activate = [this](TerminalWindow w) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_activated.emplace_back(w, m_clock.mono_now());
            return {};
        };
    }

    ~FocusWorker() override
    {
        // The worker must end once it has nothing left, so no thread outlives the fixture.
        EXPECT_TRUE(eventually([&] { return !m_request->worker_started(); })) << "the worker ends when idle";
    }

    TerminalFocus make()
    {
        // Real detached threads run the worker. The desktop backend needs neither panes nor an
        // executable.
        return TerminalFocus({ std::make_shared<TerminalBackend>([] { return std::string("iterm"); }), nullptr,
            m_request, m_runner, std::nullopt, start_detached_thread, m_desktop, {}, std::nullopt });
    }

    void wait_until_waiting_on(uint64_t generation)
    {
        // waiting_on reports the generation the worker is timing its quiet period for.
        ASSERT_TRUE(eventually([&] { return m_request->waiting_on() == generation; }))
            << "the worker waits out generation " << generation;
    }

    // Moves the clock and lets the worker look at it.
    void advance(std::chrono::milliseconds d)
    {
        // Moving the manual clock does not wake the worker, so poke() wakes it. The wait ends once
        // the worker has woken again or has stopped waiting.
        uint64_t seen = m_request->wakeups();
        m_clock.advance(d);
        m_request->poke();
        ASSERT_TRUE(eventually([&] { return m_request->wakeups() > seen || !m_request->waiting_on(); }));
    }

    std::vector<std::pair<TerminalWindow, MonoTime>> activated()
    {
        std::lock_guard lock(m_mutex);
        return m_activated;
    }
    static TerminalWindow window_of(const std::string& id)
    {
        return static_cast<std::uint32_t>(std::hash<std::string> {}(id) | 1);
    }

    ManualClock m_clock;
    std::shared_ptr<FocusRequest> m_request = std::make_shared<FocusRequest>(m_clock);
    std::shared_ptr<FakeRunner> m_runner = std::make_shared<FakeRunner>(m_clock);
    std::shared_ptr<DesktopTerminal> m_desktop = std::make_shared<DesktopTerminal>();
    std::mutex m_mutex;
    std::vector<std::pair<TerminalWindow, MonoTime>> m_activated;
};

TEST_F(FocusWorker, TwoQuickRequestsGiveOneActivationForTheSecond)
{
    auto focus = make();
    focus.focus_session("aaaa-1111");
    wait_until_waiting_on(1);
    // The second request comes 20 ms after the first and restarts the quiet period.
    m_clock.advance(20ms);
    MonoTime second = m_clock.mono_now();
    focus.focus_session("bbbb-2222");
    wait_until_waiting_on(2);
    // The quiet period is 45 ms from the last request: 44 ms after it is still quiet, and the next
    // millisecond brings the activation.
    advance(44ms);
    EXPECT_TRUE(activated().empty()) << "44 ms after the second request is still quiet time";
    advance(1ms);
    ASSERT_TRUE(eventually([&] { return !activated().empty(); }));
    EXPECT_TRUE(eventually([&] { return !m_request->worker_started(); }));
    auto done = activated();
    ASSERT_EQ(done.size(), 1u) << "one activation in all";
    EXPECT_EQ(done[0].first, window_of("bbbb-2222"));
    // The activation time is 45 ms after the second request and 65 ms after the first, so the
    // first request's time is not counted.
    EXPECT_EQ(done[0].second - second, 45ms);
    EXPECT_FALSE(m_request->pending()) << "the handled request is cleared";
    auto outcomes = m_desktop->outcomes->take();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (FocusOutcome { "bbbb-2222", FocusOutcome::Kind::Activated, window_of("bbbb-2222") }));
    EXPECT_TRUE(m_runner->calls().empty()) << "a plain terminal needs no program";
}

TEST_F(FocusWorker, ThreeRequestsThirtyMillisecondsApartGiveOneActivationForTheThird)
{
    auto focus = make();
    // Requests come at 0, 30 and 60 ms, and each restarts the wait. The single activation comes at
    // 105 ms, 45 ms after the third.
    focus.focus_session("id-1");
    wait_until_waiting_on(1);
    advance(30ms);
    focus.focus_session("id-2");
    wait_until_waiting_on(2);
    advance(30ms);
    focus.focus_session("id-3");
    wait_until_waiting_on(3);
    advance(45ms);
    ASSERT_TRUE(eventually([&] { return !activated().empty(); }));
    EXPECT_TRUE(eventually([&] { return !m_request->worker_started(); }));
    ASSERT_EQ(activated().size(), 1u);
    EXPECT_EQ(activated()[0].first, window_of("id-3"));
}

// Choosing the terminal to start: each step of the order, over a PATH of stand-ins.
TEST(ChooseTerminal, HavrelTermThenTerminalThenXTerminalEmulatorThenTheDesktops)
{
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    // The program is written as a shell script and made executable, so it is found on the PATH
    // below.
    auto program = [&](const char* name) {
        write_file(bin / name, "#!/bin/sh\n");
        ::chmod((bin / name).c_str(), 0755);
    };
    std::map<std::string, std::string> env { { "PATH", bin.string() } };
    TerminalParts parts;
    // The environment is read only through this map, so the real process environment plays no
    // part.
    parts.env = [&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    parts.executable = dir.path() / "app" / "havrel";
    auto chosen = [&]() -> std::string {
        auto choice = choose_terminal(parts);
        return choice.ok() ? choice.value().program : "error: " + choice.error();
    };

    // "ubuntu:GNOME" is a colon-separated list whose GNOME entry names gnome-terminal, which is
    // not yet on PATH.
    env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
    EXPECT_EQ(chosen(),
        "error: havrel-term (not installed), $TERMINAL (not set), x-terminal-emulator (not on PATH), the desktop's "
        "terminal (gnome-terminal not on PATH)");
    program("gnome-terminal");
    EXPECT_EQ(chosen(), (bin / "gnome-terminal").string()) << "the first desktop that has a terminal";
    // No terminal is known for "sway", and the error says so.
    env["XDG_CURRENT_DESKTOP"] = "sway";
    EXPECT_EQ(chosen(),
        "error: havrel-term (not installed), $TERMINAL (not set), x-terminal-emulator (not on PATH), the desktop's "
        "terminal (none known for \"sway\")");
    program("x-terminal-emulator");
    EXPECT_EQ(chosen(), (bin / "x-terminal-emulator").string());
    // A $TERMINAL that is not on PATH is passed over for the next choice.
    env["TERMINAL"] = "kitty";
    EXPECT_EQ(chosen(), (bin / "x-terminal-emulator").string()) << "a $TERMINAL that is not there is passed over";
    program("kitty");
    EXPECT_EQ(chosen(), (bin / "kitty").string());
    // An entry beside the executable at app/havrel-term puts havrel-term ahead of every other
    // choice.
    write_file(dir.path() / "app" / "havrel-term", "");
    EXPECT_EQ(chosen(), (dir.path() / "app" / "havrel-term").string()) << "havrel-term when it is installed";
    auto desktop = choose_terminal(parts, TerminalSource::Desktop);
    ASSERT_TRUE(desktop.ok());
    EXPECT_EQ(desktop.value().program, (bin / "kitty").string())
        << "only the desktop's terminals: havrel-term passed over";
    env.erase("TERMINAL");
    fs::remove(bin / "x-terminal-emulator");
    fs::remove(bin / "gnome-terminal");
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    // With no $TERMINAL, no x-terminal-emulator and no gnome-terminal, the desktop source fails.
    // Its message leaves out the havrel-term step.
    desktop = choose_terminal(parts, TerminalSource::Desktop);
    ASSERT_FALSE(desktop.ok());
    EXPECT_EQ(desktop.error(),
        "$TERMINAL (not set), x-terminal-emulator (not on PATH), the desktop's terminal (gnome-terminal not on PATH)");
}

// The real program path: a POST of terminal state to the real HTTP server, and a
// fake havrel-term that records its arguments.
class RealTerminal : public ::testing::Test {
protected:
    RealTerminal()
    {
        fs::create_directories(m_calls);
        // The script writes its arguments one per line to a file named by its pid, then renames it
        // to .call, so recorded() never reads a half-written file.
        write_file(binary(),
            "#!/bin/sh\n"
            "out=\""
                + m_calls.string()
                + "/$$\"\n"
                  "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.call\"\n");
        ::chmod(binary().c_str(), 0755);
        // A config file in Resources makes a start pass --config-file.
        write_file(m_dir.path() / "Resources" / "havrel-term.lua", "");
    }

    fs::path binary() const { return m_dir.path() / "bin" / "havrel-term"; }

    std::vector<std::string> recorded()
    {
        std::vector<std::string> calls;
        // The folder is listed again on each try until at least one .call file exists.
        EXPECT_TRUE(eventually([&] {
            calls.clear();
            for (const auto& entry : fs::directory_iterator(m_calls)) {
                if (entry.path().extension() == ".call")
                    calls.push_back(slurp(entry.path()));
            }
            return !calls.empty();
        }));
        return calls;
    }

    TerminalFocus make(std::shared_ptr<TerminalPaneCache> cache)
    {
        // Real parts around the given pane cache. "havrelTerm" is one of the accepted names, and
        // the executable sits beside bin/havrel-term.
        auto parts = TerminalParts::real(cache);
        parts.backend = std::make_shared<TerminalBackend>([] { return std::string("havrelTerm"); });
        parts.executable = m_dir.path() / "bin" / "havrel";
        return TerminalFocus(std::move(parts));
    }

    TempDir m_dir;
    fs::path m_calls = m_dir.path() / "calls";
};

TEST_F(RealTerminal, FocusStartsTheProgramBeforeAnyPaneState)
{
    auto cache = std::make_shared<TerminalPaneCache>();
    // The cache is empty, so focusing starts the program with the config file instead of
    // activating a pane.
    make(cache).focus_session("12");
    auto calls = recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "--config-file\n" + (m_dir.path() / "Resources" / "havrel-term.lua").string() + "\nstart\n");
}

TEST_F(RealTerminal, FocusActivatesThePanePostedOverHttp)
{
    auto cache = std::make_shared<TerminalPaneCache>();
    // Port 0 lets the system choose a free port, which port() reads back. The server writes posted
    // pane state into the same cache the focus reads.
    auto server = HttpServer::start(
        { ControlCommandSender(std::make_shared<ControlCommandQueue>()), std::make_shared<WindowFrameSlot>(), cache },
        0);
    ASSERT_TRUE(server.ok()) << server.error();
    uint16_t port = server.value()->port();
    // The body names pane 12 as focused and as the only pane, so the focus on "12" becomes an
    // activation.
    std::string body = R"({"seq":1,"focused_pane_id":12,"panes":[{"pane_id":12}]})";
    auto exchange = havrel::testing::http_exchange(port,
        havrel::testing::http_request("POST", "/terminal/state", "127.0.0.1:" + std::to_string(port),
            { { "Content-Type", "application/json" } }, body));
    ASSERT_EQ(exchange.reply.status, 200);

    make(cache).focus_session("12");
    auto calls = recorded();
    ASSERT_EQ(calls.size(), 1u) << "only the activation, no /usr/bin/open";
    EXPECT_EQ(calls[0], "cli\nactivate-pane\n--pane-id\n12\n");
}

// "+" and "Launch Terminal" with Debian's x-terminal-emulator: a stand-in on PATH records its
// arguments and the folder it was started in.
TEST(LaunchTerminal, StartsXTerminalEmulatorInTheProjectFolder)
{
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path record = dir.path() / "record";
    const fs::path project = dir.path() / "my project";
    fs::create_directories(project);
    // The script records its working folder, then each argument on its own line, writing to a temp
    // file and renaming it when done.
    write_file(bin / "x-terminal-emulator",
        "#!/bin/sh\n{ pwd; for a; do printf '%s\\n' \"$a\"; done; } > '" + record.string() + ".tmp' && mv '"
            + record.string() + ".tmp' '" + record.string() + "'\n");
    ::chmod((bin / "x-terminal-emulator").c_str(), 0755);
    // Real parts without a pane cache, and an environment that gives only PATH, so only
    // x-terminal-emulator can be chosen.
    auto parts = TerminalParts::real(nullptr);
    parts.executable = dir.path() / "app" / "havrel";
    parts.env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "PATH")
            return bin.string();
        return std::nullopt;
    };
    // home is where a launch starts when the requested folder does not exist.
    parts.home = dir.path();
    TerminalFocus focus(std::move(parts));
    ::testing::internal::CaptureStderr();
    focus.launch_terminal_app(project);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    // The record holds only the working folder, the project, so no arguments were passed.
    EXPECT_EQ(slurp(record), project.string() + "\n") << "started in the project folder, with no arguments";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The record is removed so the next wait sees only the second launch.
    fs::remove(record);
    focus.launch_terminal_app(dir.path() / "gone");
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(slurp(record), dir.path().string() + "\n") << "a folder that is gone: the home folder";
}

} // namespace
} // namespace havrel
