// Terminal focus around windows that are not the session's, with real terminals under openbox:
// lxterminal and GNOME Terminal run all their windows in one process. A window closed while
// the agent runs, or while it is down, is no session's window any more: a click on its card
// raises no window, the card says "Terminal not found" and the other windows stay where they
// were. A window running an editor on a file in the session's folder is never taken for the
// session's. Launch Terminal asks GNOME Terminal which tab its focused window shows. A
// session file's `terminal` member edited by hand raises no other program's window and calls
// no other program's bus name, and a huge one costs no memory.
#include <atomic>
#include <ctime>

#include <unistd.h>

#include "terminal_windows.h"

namespace havrel::testing {
namespace {

// lxterminal: two windows of one process, each a session's. The first is closed while the
// agent runs; the second while it is down, with a third window open. Neither session's card
// raises the window left over.
TEST_F(TerminalWindowsE2E, LxterminalAClosedWindowRaisesNoOtherWindow)
{
    if (!installed("lxterminal"))
        GTEST_SKIP() << "lxterminal is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("lx-closed-a", "projA", "root@host: ~/projA");
    Session b = session("lx-closed-b", "projB", "root@host: ~/projB");
    Session c = session("lx-closed-c", "projC", "root@host: ~/projC");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_terminal(*s, "lxterminal"));
    ASSERT_EQ(window_pid(a.window), window_pid(b.window)) << "one lxterminal process runs both windows";

    ASSERT_NO_FATAL_FAILURE(click_after_closing(a, Agent::running, other, { b.window },
        "the window left is the other session's, whose title names another folder"));
    end_session(a.id);

    ASSERT_NO_FATAL_FAILURE(open_terminal(c, "lxterminal"));
    ASSERT_NO_FATAL_FAILURE(
        click_after_closing(b, Agent::down, other, { c.window }, "closed while the agent was down"));
    EXPECT_EQ(window_titled(c.title), c.window) << "the other window is still there";
}

// GNOME Terminal, its search provider registered: three windows of one server, one per session.
// One is closed while the agent runs (two are left, which nothing tells apart); another while
// it is down (one is left).
TEST_F(TerminalWindowsE2E, GnomeTerminalAClosedWindowRaisesNoOtherWindow)
{
    if (!gnome_terminal_installed())
        GTEST_SKIP() << "GNOME Terminal is not installed (scripts/install-deps installs it)";
    start_gnome_terminal(true);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    Session a = session("gt-closed-a", "projA", "gnome one");
    Session b = session("gt-closed-b", "projB", "gnome two");
    Session c = session("gt-closed-c", "projC", "gnome three");
    for (Session* s : { &a, &b, &c })
        ASSERT_NO_FATAL_FAILURE(open_gnome_window(*s));
    ASSERT_EQ(window_pid(a.window), window_pid(c.window)) << "one server runs every window";

    ASSERT_NO_FATAL_FAILURE(click_after_closing(
        a, Agent::running, other, { b.window, c.window }, "the session's window is gone, not one of several"));
    end_session(a.id);

    ASSERT_NO_FATAL_FAILURE(
        click_after_closing(b, Agent::down, other, { c.window }, "closed while the agent was down"));
    EXPECT_EQ(window_titled(c.title), c.window) << "the other window is still there";
}

// The session's window is titled "bash"; a second window of the same terminal runs vim, started
// from the home folder on a file in the session's folder, which titles its window as vim does
// with 'title' set. The vim window names the folder, but not as a shell's prompt does: it is
// never raised, and the card says that the windows cannot be told apart.
class EditorWindow : public TerminalWindowsE2E {
protected:
    void SetUp() override
    {
        TerminalWindowsE2E::SetUp();
        if (IsSkipped())
            return;
        if (!installed("vim"))
            GTEST_SKIP() << "vim is not installed (scripts/install-deps installs it)";
        m_session = session("editor-s", "projects/alpha", "bash");
        std::ofstream(m_session.folder / "notes.txt") << "notes\n";
        m_editor = Session { "editor-vim", m_home.path(), "notes.txt (~/projects/alpha) - VIM", {}, 0 };
    }
    const std::vector<std::string> vim { "vim", "-c", "set title", "projects/alpha/notes.txt" };
    Session m_session;
    Session m_editor;
};

TEST_F(EditorWindow, LxterminalNeverRaisesIt)
{
    if (!installed("lxterminal"))
        GTEST_SKIP() << "lxterminal is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    ASSERT_NO_FATAL_FAILURE(open_terminal(m_session, "lxterminal"));
    std::vector<std::string> argv { "lxterminal", "-e" };
    argv.insert(argv.end(), vim.begin(), vim.end());
    ASSERT_NO_FATAL_FAILURE(open_terminal(m_editor, argv)) << "vim's own title";
    ASSERT_EQ(window_pid(m_session.window), window_pid(m_editor.window));

    ASSERT_NO_FATAL_FAILURE(go(m_session));
    EXPECT_TRUE(click_says(m_session, "Several windows match", other, { m_editor.window, m_session.window }));
}

TEST_F(EditorWindow, GnomeTerminalNeverRaisesIt)
{
    if (!gnome_terminal_installed())
        GTEST_SKIP() << "GNOME Terminal is not installed (scripts/install-deps installs it)";
    start_gnome_terminal(false); // its default: no search provider to ask
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    ASSERT_NO_FATAL_FAILURE(open_gnome_window(m_session));
    ASSERT_NO_FATAL_FAILURE(open_gnome_window(m_editor, vim, m_home.path())) << "vim's own title";

    ASSERT_NO_FATAL_FAILURE(go(m_session));
    EXPECT_TRUE(click_says(m_session, "Several windows match", other, { m_editor.window, m_session.window }));
}

// Launch Terminal with the focus in a GNOME Terminal window whose title names no folder (here
// the coding agent's own titles): GNOME Terminal's search provider says which tab has the
// window's title, and the terminal opens in that session's folder, not the newest session's.
TEST_F(TerminalWindowsE2E, LaunchTerminalAsksGnomeTerminalWhichTabItsFocusedWindowShows)
{
    if (!gnome_terminal_installed())
        GTEST_SKIP() << "GNOME Terminal is not installed (scripts/install-deps installs it)";
    start_gnome_terminal(true);
    FakeWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(start_agent_with_tray(watcher));

    Session a = session("launch-gt-a", "projA", "✳ Fix the login");
    Session b = session("launch-gt-b", "projB", "✳ Claude Code");
    for (Session* s : { &a, &b })
        ASSERT_NO_FATAL_FAILURE(open_gnome_window(*s));
    ASSERT_NO_FATAL_FAILURE(go(a));
    std::this_thread::sleep_for(1100ms); // the sessions' creation times differ
    ASSERT_NO_FATAL_FAILURE(go(b));

    TrayMenu menu;
    ASSERT_NO_FATAL_FAILURE(read_tray_menu(menu));
    ASSERT_TRUE(menu.layout.id_of("Launch Terminal"));
    EXPECT_EQ(launch_with_focus(menu, a), a.folder.string()) << "the older session's window has the focus";
    EXPECT_EQ(launch_with_focus(menu, b), b.folder.string());
    EXPECT_EQ(launch_with_focus(menu, a), a.folder.string());
}

// A search provider of the test's own on the session bus, counting every call that reaches it.
class CountingProvider {
public:
    int calls() const { return m_calls; }
    std::string unique_name() const { return m_service.unique_name(); }
    bool owned() const { return m_service.owned(); }

private:
    static int answer(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        ++static_cast<CountingProvider*>(userdata)->m_calls;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        const std::string member = sd_bus_message_get_member(m);
        if (r >= 0 && member == "GetResultMetas")
            r = sd_bus_message_append(reply, "aa{sv}", 0);
        else if (r >= 0 && member == "GetInitialResultSet")
            r = sd_bus_message_append(reply, "as", 0);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    static const sd_bus_vtable* vtable()
    {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetResultMetas", "as", "aa{sv}", answer, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetInitialResultSet", "as", "as", answer, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ActivateResult", "sasu", "", answer, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    std::atomic<int> m_calls { 0 };
    BusService m_service { "org.havrel.Test.Foreign", "/org/gnome/Terminal/SearchProvider",
        "org.gnome.Shell.SearchProvider2", vtable(), this };
};

std::size_t resident_kib(pid_t pid)
{
    std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stoul(line.substr(6));
    }
    return 0;
}

// A session of the file, idle since now (an older one would be swept as stale).
std::string idle_record(const std::string& id, const fs::path& cwd, const std::string& terminal)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return R"({"id":")" + id + R"(","cwd":")" + cwd.string() + R"(","phase":{"kind":"idle"},"lastUpdate":")" + stamp
        + R"(","terminal":)" + terminal + "}";
}

// sessions.json with `terminal` members edited by hand: a windowId alone, naming a window that
// says nothing of its process; another program's pid as an ancestor without start times; the
// test program's own pid as an ancestor with its bus name as GNOME Terminal's. A click on each
// card raises no window and calls nothing on that bus name; the card says "Terminal not found".
// Then six sessions with a 10 MB text member each: the agent keeps none of them (its memory
// stays near that of a small file) and saves none back.
TEST_F(TerminalWindowsE2E, DamagedTerminalRecordsRaiseNoForeignWindowNorCallAForeignBusName)
{
    CountingProvider provider;
    ASSERT_TRUE(provider.owned());
    // The agent first, as a user's desktop has it before any terminal; it is started again
    // below, on the session file that names the windows.
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const unsigned long other = start_terminal("other", {}, { "sleep", "1000" });
    const unsigned long nameless = start_terminal("nameless", { "--no-pid" }, { "sleep", "1000" });
    const unsigned long foreign = start_terminal("foreign", {}, { "sleep", "1000" });
    ASSERT_EQ(window_pid(nameless), 0);
    ASSERT_NE(window_pid(foreign), 0);
    const fs::path project = m_home.path() / "project";
    fs::create_directories(project);
    struct Case {
        Session session;
        std::string terminal;
        const char* why;
    };
    const Case cases[] = {
        { { "damaged-window", project, "", {}, 0 }, R"({"windowId":)" + std::to_string(nameless) + "}",
            "a windowId alone, naming a window without _NET_WM_PID" },
        { { "damaged-ancestors", project, "", {}, 0 }, R"({"ancestors":[)" + std::to_string(window_pid(foreign)) + "]}",
            "another program's pid without start times" },
        { { "damaged-bus", project, "", {}, 0 },
            R"({"ancestors":[)" + std::to_string(::getpid())
                + R"(],"gnomeTerminalScreen":"/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",)"
                + R"("gnomeTerminalService":")" + provider.unique_name() + R"("})",
            "the test program's pid and its bus name" },
    };
    std::string file = "[";
    for (const Case& c : cases)
        file += (file.size() > 1 ? "," : "") + idle_record(c.session.id, project, c.terminal);

    auto notify = [&](const std::string& id, const std::string& status) {
        auto sent = http_exchange(18484,
            http_request("POST", "/notify", "127.0.0.1:18484", { { "Content-Type", "application/json" } },
                R"({"sid":")" + id + R"(","status":")" + status + R"("})"));
        return sent.reply.status == 200;
    };
    // The agent's memory once it has loaded the file and saved it again.
    auto resident_after_a_save = [&] {
        EXPECT_TRUE(notify("poke", "processing"));
        EXPECT_TRUE(wait_until([&] { return !saved_field("poke", "id").empty(); })) << "saved: " << m_agent->log();
        const std::size_t kib = resident_kib(m_agent->pid());
        end_session("poke");
        return kib;
    };
    stop_agent();
    m_home.write(".havrel/sessions.json", file + "]");
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::size_t small = resident_after_a_save();
    for (const Case& c : cases) {
        ASSERT_TRUE(notify(c.session.id, "waiting")) << c.why;
        EXPECT_TRUE(click_says(c.session, "Terminal not found", other, { nameless, foreign })) << c.why;
        end_session(c.session.id);
    }
    EXPECT_EQ(provider.calls(), 0) << "the bus name of a process that is no ancestor was called";

    // Six sessions with a 10 MB member each: 60 MB in the file, under its 64 MiB cap.
    stop_agent();
    const std::string big(std::size_t(10) << 20, 'x');
    const char* members[]
        = { "tmuxSocket", "kittyListenOn", "weztermSocket", "gnomeTerminalService", "tmuxSocket", "weztermSocket" };
    file = "[";
    for (int i = 0; i < 6; ++i)
        file += (i ? "," : "")
            + idle_record("huge-" + std::to_string(i), project,
                std::string(R"({"ancestors":[1234],"ancestorStarts":[1],"bootId":"b0",")") + members[i] + R"(":"/)"
                    + big + R"("})");
    m_home.write(".havrel/sessions.json", file + "]");
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::size_t huge = resident_after_a_save();
    const auto saved = fs::file_size(m_home.path() / ".havrel/sessions.json");
    std::cerr << "resident: " << small / 1024 << " MB with the small file, " << huge / 1024
              << " MB with 60 MB of terminal members; saved back: " << saved << " bytes\n";
    EXPECT_LT(saved, std::uintmax_t(64 * 1024)) << "the huge members are saved back";
    EXPECT_LT(huge, small + 32 * 1024) << "the huge members are kept in memory";
    EXPECT_EQ(saved_field("huge-0", "id"), "huge-0") << "the sessions themselves are kept";
}

} // namespace
} // namespace havrel::testing
