// The real agent under Xvfb on a private session bus: the tray registered with a fake watcher,
// its menu as a desktop's menu host reads it with the bound keys, its Quit and its Hide Havrel;
// a hidden island that answers no request it has not shown; the agent without a watcher, and
// the watcher that starts later; the approval scene's card answered by a click on its Allow.
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "app/drawn_allow_button.h"
#include "app/session_agent.h"
#include "support/raw_http.h"
#include "support/small_fs.h"
#include "support/xvfb.h"

// Last: their macros clash with names in the headers above.
#include <X11/Xlib.h>

#include "app/x_typist.h"
#undef None
#undef Bool
#undef Status

namespace havrel::testing {
namespace {

constexpr unsigned x11_j = 36 + 8;

std::string tray_service_of(const SessionAgent& agent)
{
    return "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
}

// Chooses the menu entry with this label as a desktop's menu host does: reads the menu's path
// and layout, then sends the click. False when any step fails.
bool choose_menu_item(const std::string& service, const std::string& label)
{
    TrayClient client;
    const auto path = client.menu_path(service);
    const auto menu = path ? client.layout(service, *path) : std::nullopt;
    const auto id = menu ? menu->id_of(label) : std::nullopt;
    return id && client.click(service, *path, *id);
}

Command notify(const TempHome& home, const std::string& sid)
{
    Command command;
    command.program = std::getenv("HAVREL_BIN") ? std::getenv("HAVREL_BIN") : "havrel";
    command.args = { "notify", "--sid", sid, "--status", "waiting_for_input", "--msg", "Which option?" };
    command.env = { { "HOME", home.path().string() } };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = 20s;
    return command;
}

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_private_namespaces())
            GTEST_SKIP() << "private namespaces are not allowed here; the agent would use the fixed socket and port";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
        auto server = Xvfb::start(1512, 982);
        ASSERT_TRUE(server.ok()) << server.error();
        xvfb = std::move(server.value());
    }
    std::string display() const { return xvfb->display(); }

    std::unique_ptr<Xvfb> xvfb;
};

TEST_F(SessionE2E, TheTrayRegistersListsItsMenuNamesTheBoundKeysAndItsQuitSavesTheSessions)
{
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    TempHome home;
    // Slot 0 bound to Ctrl+Alt+P in the shortcut file.
    home.write(".havrel/shortcuts.json", R"({"focusLast": {"keyCode": 35, "modifiers": 6144}})");
    SessionAgent agent(home, display());
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    EXPECT_EQ(watcher.registered(), std::vector<std::string> { service });

    TrayClient client;
    EXPECT_EQ(client.string_property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title"), "Havrel");
    const auto icon = client.icon(service);
    ASSERT_TRUE(icon);
    const auto& [w, h, argb] = *icon;
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
    ASSERT_EQ(argb.size(), 1024u);
    EXPECT_EQ(argb[0], 0) << "the corner is transparent";
    const std::size_t centre = (8 * 16 + 8) * 4;
    EXPECT_EQ((std::vector<int> { argb[centre], argb[centre + 1], argb[centre + 2], argb[centre + 3] }),
        (std::vector<int> { 255, 0, 0, 0 }))
        << "opaque black in ARGB order";
    EXPECT_EQ(client.icon_sizes(service), (std::vector<int> { 16, 22, 24, 32, 48 })) << "for panels of every height";

    const auto path = client.menu_path(service);
    ASSERT_TRUE(path);
    auto menu = client.layout(service, *path);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->labels(),
        (std::vector<std::string> { "Focus next (Ctrl+Alt+P)", "Planning (Shift+Super+L)", "Browser tabs",
            "Launch Terminal", "---", "Slow-motion animations", "---", "Dismiss all panels", "Hide Havrel", "---",
            "Settings…", "---", "Quit" }));
    const auto slow = menu->id_of("Slow-motion animations");
    ASSERT_TRUE(slow);
    auto entry = [&](std::int32_t id) {
        return *std::find_if(
            menu->children.begin(), menu->children.end(), [&](const MenuLayout& e) { return e.id == id; });
    };
    EXPECT_EQ(entry(*slow).property("toggle-type"), "checkmark");
    EXPECT_EQ(entry(*slow).property("toggle-state"), "0");
    ASSERT_TRUE(client.click(service, *path, *slow));
    menu = client.layout(service, *path);
    ASSERT_TRUE(menu);
    EXPECT_EQ(entry(*slow).property("toggle-state"), "1") << "the check item marks itself";

    // The settings application rebinds slot 2 and asks for a reload: the entry names the new keys.
    home.write(".havrel/shortcuts.json",
        R"({"focusLast": {"keyCode": 35, "modifiers": 6144}, "openPlan": {"keyCode": 15, "modifiers": 4352}})");
    auto reload = http_exchange(18484, http_request("POST", "/settings/reload-shortcuts", "127.0.0.1:18484", {}, "{}"));
    EXPECT_NE(reload.reply.body.find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(wait_until([&] {
        menu = client.layout(service, *path);
        return menu && menu->labels().at(1) == "Planning (Ctrl+Super+R)";
    })) << (menu ? menu->labels().at(1) : "no menu");

    // A changed session list, then Quit: the agent saves it and ends with status 0.
    auto notified = run_process(notify(home, "tray-quit-session"));
    ASSERT_TRUE(notified.ok()) << notified.error();
    const auto quit = menu->id_of("Quit");
    ASSERT_TRUE(quit);
    ASSERT_TRUE(client.click(service, *path, *quit));
    const auto status = agent.wait_for_end(20s);
    ASSERT_TRUE(status) << "Quit ends the agent: " << agent.log();
    EXPECT_TRUE(status->success()) << agent.log();
    EXPECT_NE(slurp(home.state_dir() / "sessions.json").find("tray-quit-session"), std::string::npos) << agent.log();
}

// Without its hook socket the agent used to say so in one line on standard error only: every hook
// then ended at once, and nothing the user looks at told why. The tray's tooltip says it now (the
// island too: its flash as it appears, the small island and the Sessions tab).
TEST_F(SessionE2E, WithoutItsHookSocketTheTrayTooltipSaysHookEventsAreOff)
{
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    TempHome home;
    // Without XDG_RUNTIME_DIR (as under this test's session bus) the socket's folder is
    // ~/.havrel/run: a file there leaves no place for it.
    home.write(".havrel/run", "not a folder");
    SessionAgent agent(home, display());
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    const std::string problem
        = (home.state_dir() / "run").string() + " is no folder of its own (a symbolic link or a file)";
    EXPECT_NE(agent.log().find("Island: bind failed: " + problem + "\n"), std::string::npos) << agent.log();
    TrayClient client;
    EXPECT_EQ(client.tooltip_title(service), "Havrel \u2014 Hook events are off: " + problem);
}

// Counts the NewToolTip signals of one tray item on the session bus.
class ToolTipSignals {
public:
    explicit ToolTipSignals(const std::string& service)
    {
        if (sd_bus_open_user(&m_bus) < 0)
            return;
        sd_bus_match_signal(m_bus, nullptr, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
            "NewToolTip", counted, &m_count);
    }
    ~ToolTipSignals()
    {
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }
    ToolTipSignals(const ToolTipSignals&) = delete;
    ToolTipSignals& operator=(const ToolTipSignals&) = delete;

    int count()
    {
        while (m_bus && sd_bus_process(m_bus, nullptr) > 0) { }
        return m_count;
    }

private:
    static int counted(sd_bus_message*, void* count, sd_bus_error*)
    {
        ++*static_cast<int*>(count);
        return 0;
    }

    sd_bus* m_bus = nullptr;
    int m_count = 0;
};

// Saves that failed (a full disk) showed nowhere. While they fail the tray's tooltip says why, and
// the desktop is told each time it changes.
TEST_F(SessionE2E, WhileSavesFailTheTrayTooltipSaysWhy)
{
    TempHome home;
    // Before any thread starts: outside root the mount needs a namespace of the process's own.
    auto small = SmallFileSystem::mount(home.path(), 1 << 20);
    ASSERT_TRUE(small.ok()) << small.error();
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    SessionAgent agent(home, display());
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    TrayClient client;
    EXPECT_EQ(client.tooltip_title(service), "Havrel");
    ToolTipSignals signals(service);
    const std::filesystem::path file = home.state_dir() / "sessions.json";
    ASSERT_TRUE(run_process(notify(home, "saved-first")).ok());
    ASSERT_TRUE(wait_until([&] { return slurp(file).find("saved-first") != std::string::npos; })) << agent.log();

    ASSERT_TRUE(small.value()->fill().ok());
    ASSERT_TRUE(run_process(notify(home, "not-saved")).ok());
    EXPECT_TRUE(wait_until([&] {
        return client.tooltip_title(service) == "Havrel \u2014 Sessions are not saved: No space left on device";
    })) << client.tooltip_title(service).value_or("no tooltip")
        << agent.log();
    EXPECT_TRUE(wait_until([&] { return signals.count() >= 1; })) << "the desktop is told";

    small.value()->free_space();
    EXPECT_TRUE(wait_until([&] { return client.tooltip_title(service) == "Havrel"; }))
        << client.tooltip_title(service).value_or("no tooltip");
    EXPECT_TRUE(wait_until([&] { return signals.count() >= 2; }));
    EXPECT_NE(slurp(file).find("not-saved"), std::string::npos);
}

TEST_F(SessionE2E, HideHavrelHidesTheIslandUntilShowHavrel)
{
    FakeWatcher watcher;
    TempHome home;
    SessionAgent agent(home, display());
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    ASSERT_TRUE(wait_until([&] { return query_window(display(), "Havrel").viewable; })) << "the island is up";
    ASSERT_TRUE(choose_menu_item(service, "Hide Havrel"));
    EXPECT_TRUE(wait_until([&] { return !query_window(display(), "Havrel").viewable; })) << agent.log();
    ASSERT_TRUE(wait_until([&] { return choose_menu_item(service, "Show Havrel"); })) << "the entry offers to show it";
    EXPECT_TRUE(wait_until([&] { return query_window(display(), "Havrel").viewable; })) << agent.log();
    EXPECT_TRUE(agent.running());
}

// With Hide Havrel chosen, a permission request comes: its card is built into the unmapped
// island window, which the user cannot see. Super+Shift+J answers nothing while the island is
// hidden; it shows the island with the card instead. Shown again from the tray, the card turns
// live and the key answers it.
TEST_F(SessionE2E, AHiddenIslandAnswersNoRequestTheUserHasNotSeen)
{
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    TempHome home;
    SessionAgent agent(home, display(), { { "HAVREL_SCENE_DEBUG", "1" } });
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << "the island is up";
    // The user's terminal has the keyboard.
    XTypist terminal(display(), XTypist::Focus::Take);
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(choose_menu_item(service, "Hide Havrel"));
    ASSERT_TRUE(wait_until([&] { return !query_island(display()).viewable; })) << agent.log();

    auto pre = run_process(hook_command(home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok() && pre.value().out.empty());
    auto held = std::async(std::launch::async,
        [command = hook_command(home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    ASSERT_TRUE(wait_until([&] {
        const auto frame = last_frame(agent);
        return frame && frame->shows("Approve Bash?") && !frame->moving;
    })) << "the card is built into the hidden window: "
        << agent.log();
    // Well past the reading time: a card drawn into the hidden window would count as read by now.
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(query_island(display()).viewable) << "hidden all along";
    terminal.super_shift(x11_j);
    EXPECT_TRUE(wait_until([&] { return query_island(display()).viewable; }, 10s))
        << "the key shows the island with the card: " << agent.log();
    EXPECT_NE(held.wait_for(500ms), std::future_status::ready) << "the key answered a card the user never saw";
    ASSERT_TRUE(agent.running()) << agent.log();

    // Hidden again, then shown from the tray: once the card has stood on screen for the reading
    // time (its Allow drawn live), the key answers it.
    ASSERT_TRUE(wait_until([&] { return choose_menu_item(service, "Hide Havrel"); })) << "the key showed it";
    ASSERT_TRUE(wait_until([&] { return !query_island(display()).viewable; })) << agent.log();
    ASSERT_TRUE(wait_until([&] { return choose_menu_item(service, "Show Havrel"); }));
    ASSERT_TRUE(wait_until([&] { return query_island(display()).viewable; })) << agent.log();
    ASSERT_TRUE(wait_until([&] { return find_allow_button(display()).has_value(); }))
        << "the card is shown and turns live: " << agent.log();
    ASSERT_NE(held.wait_for(0s), std::future_status::ready) << "nothing answered it meanwhile";
    terminal.super_shift(x11_j);
    ASSERT_EQ(held.wait_for(15s), std::future_status::ready) << agent.log();
    auto answered = held.get();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered.value().out, allow_answer);
}

TEST_F(SessionE2E, WithoutAWatcherTheAgentSaysSoRunsOnAndRegistersWithAWatcherThatStartsLater)
{
    TempHome home;
    SessionAgent agent(home, display());
    ASSERT_TRUE(wait_until([&] { return agent.log().find("Havrel: tray unavailable: ") != std::string::npos; }))
        << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("Havrel: tray unavailable: no StatusNotifierWatcher on the session bus: "), std::string::npos)
        << log;
    ASSERT_TRUE(wait_until([&] { return query_window(display(), "Havrel").viewable; })) << "the island is up";
    auto exchange = http_exchange(18484, http_request("GET", "/window-frame", "127.0.0.1:18484"));
    EXPECT_NE(exchange.reply.body.find("\"ok\":true"), std::string::npos) << "and so is HTTP";
    auto notified = run_process(notify(home, "no-tray-session"));
    ASSERT_TRUE(notified.ok());
    EXPECT_TRUE(agent.running());

    // The panel starts after the agent has said it has none (as one started later at login):
    // the item registers with its watcher, and its menu works.
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();
    EXPECT_EQ(watcher.registered(), std::vector<std::string> { service });
    TrayClient client;
    const auto path = client.menu_path(service);
    ASSERT_TRUE(path);
    const auto menu = client.layout(service, *path);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->id_of("Focus next (Shift+Super+J)"));

    const auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = slurp(entry.path());
    }
    return files;
}

TEST_F(SessionE2E, TheApprovalSceneShowsTheCardItsAllowMovesOnAndItsQuitWritesNothing)
{
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    TempHome home;
    std::filesystem::create_directories(home.state_dir());
    {
        std::ofstream out(home.state_dir() / "sessions.json", std::ios::binary);
        out << R"({"sessions":[{"id":"the-users-own-session"}]})";
    }
    const auto before = files_under(home.state_dir());
    SessionAgent agent(home, display(), { { "HAVREL_DEMO_SCENE", "approval" } });
    const std::string service = tray_service_of(agent);
    ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << agent.log();

    // The attention card's frame, which holds the scene's 444 x 135 pt fixed frame.
    std::string frame;
    ASSERT_TRUE(wait_until([&] {
        frame = http_exchange(18484, http_request("GET", "/window-frame", "127.0.0.1:18484")).reply.body;
        return frame.find("\"w\":472.0") != std::string::npos;
    })) << frame;
    EXPECT_EQ(frame, R"({"h":157.0,"ok":true,"scale":1.0,"w":472.0,"x":520.0,"y":0.0})");
    EXPECT_TRUE(query_window(display(), "Havrel").viewable);

    // A click on the drawn Allow: the demo session, which holds no connection, goes on to
    // processing, so its card and button go and do not come back. The pointer rests on the
    // button first, so the click lands after the island has settled under it.
    const auto on_card = wait_for_live_allow_button(agent, display());
    ASSERT_TRUE(on_card) << "the card draws Allow: " << agent.log();
    XTypist pointer(display());
    ASSERT_TRUE(pointer.ok());
    pointer.move_to(on_card->x, on_card->y);
    ASSERT_TRUE(wait_for_hover(agent, action_approval_allow)) << agent.log();
    const auto allow = wait_for_live_allow_button(agent, display());
    ASSERT_TRUE(allow) << "Allow stays drawn under the pointer: " << agent.log();
    pointer.click_at(allow->x, allow->y);
    ASSERT_TRUE(wait_until([&] { return !find_allow_button(display()); })) << "the click answers the card";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(find_allow_button(display())) << "the session stays answered";
    EXPECT_TRUE(agent.running()) << agent.log();

    // A notification while the scene runs, then the tray's Quit: demo mode saves nothing.
    auto notified = run_process(notify(home, "while-the-demo-runs"));
    ASSERT_TRUE(notified.ok()) << notified.error();
    ASSERT_TRUE(choose_menu_item(service, "Quit"));
    const auto status = agent.wait_for_end(20s);
    ASSERT_TRUE(status) << agent.log();
    EXPECT_TRUE(status->success()) << agent.log();
    // The single-instance lock is the agent's own, not the demo's.
    auto after = files_under(home.state_dir());
    after.erase("havrel.lock");
    EXPECT_EQ(after, before) << "the user's sessions.json survives a demo byte for byte";
}

TEST_F(SessionE2E, WithHavrelFpsADiagnosticsOverlayTheWindowManagerLeavesAlone)
{
    TempHome home;
    SessionAgent agent(home, display(), { { "HAVREL_FPS", "1" } });
    ASSERT_TRUE(wait_until([&] { return query_window(display(), "Havrel Diagnostics").viewable; })) << agent.log();
    const ServerView view = query_window(display(), "Havrel Diagnostics");
    EXPECT_TRUE(view.override_redirect) << "an overlay like the island: no frame, no close button";
    EXPECT_EQ(view.width, 120);
    EXPECT_EQ(view.height, 48);
    EXPECT_TRUE(agent.running());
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
