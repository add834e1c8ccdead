// Every control command applied through the tick's drain: notifications, tab lists, the
// reloads, clearing the sessions and removing the hooks, each also in demo mode.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/control_commands.h"
#include "app/demo_scenes.h"
#include "app/shell_fakes.h"
#include "app/tick_harness.h"
#include "integration/install/hooks_install.h"
#include "integration/install/install_marker.h"
#include "island/view_modes.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using havrel::testing::FakeHotkeyManager;
using havrel::testing::FakeScreen;
using havrel::testing::Harness;
using havrel::testing::session;
using havrel::testing::TempHome;

// Pushes one command onto the app's channel and drains it at once at the harness clock's time, so
// each test sees the command's effects right after the call without running a whole tick pass.
void send(Harness& h, ControlCommand::Variant command)
{
    h.app.commands->send({ std::move(command) });
    drain_control_commands(h.app, h.now());
}

// The message is fixed because no test here looks at it; only the sid and the status vary.
NotifyRequest notify(std::string sid, std::string status)
{
    NotifyRequest request;
    request.sid = std::move(sid);
    request.status = std::move(status);
    request.msg = "done";
    return request;
}

// Collects the id of every session in the store, in the store's order, so expectations compare the
// whole list, its size included.
std::vector<std::string> session_ids(const Harness& h)
{
    std::vector<std::string> ids;
    for (const SessionState& s : *h.app.store->all_sessions())
        ids.push_back(s.id);
    return ids;
}

TEST(ControlCommands, NotifyFilesTheSidByItsCase)
{
    // Each pair is the sid sent and the id it is expected to be filed under. The last two differ
    // only in their ASCII letters: with no small ASCII letter, the whole sid is kept as sent,
    // non-ASCII capital included.
    const std::pair<const char*, const char*> cases[] = {
        { "ABC123", "ABC123" }, // digits and capitals: unchanged
        { "AbC-9", "abc-9" }, // any small letter: lower-cased
        { "12345", "12345" }, // digits only: unchanged
        { "Ärger", "ärger" }, // lower-cased by Unicode rules once an ASCII small letter is there
        { "ÄRGER", "ÄRGER" },
    };
    for (const auto& [sid, filed] : cases) {
        // A fresh harness for each case keeps sessions from earlier cases out of the comparison.
        Harness h;
        send(h, ControlCommand::Notify { notify(sid, "waiting_for_input") });
        EXPECT_EQ(session_ids(h), std::vector<std::string> { filed }) << sid;
        EXPECT_TRUE(h.app.island_needs_redraw);
    }
}

TEST(ControlCommands, NotifyBusyWordsClearAttentionAndOthersOpenTheCard)
{
    // Busy words are expected to close the island whatever their case or surrounding spaces; any
    // other status is expected to open the mini card.
    const std::pair<const char*, IslandView> cases[] = {
        { "working", IslandView::closed() },
        { "WORKING", IslandView::closed() },
        { " Processing ", IslandView::closed() },
        { "running_tool", IslandView::closed() },
        { "waiting_for_input", IslandView::mini_expanded() },
        { "idle", IslandView::mini_expanded() },
        { "finished", IslandView::mini_expanded() },
    };
    for (const auto& [status, view] : cases) {
        Harness h;
        h.app.store->replace_sessions({ session("other", SessionPhase::waiting_for_input(), true) });
        h.app.island.view = IslandView::mini_expanded();
        // For the busy cases the store is emptied, so no other waiting session can hold the island
        // open, and the closed view can only come from the notify clearing attention.
        if (view.is_closed())
            h.app.store->replace_sessions({});
        send(h, ControlCommand::Notify { notify("abc", status) });
        EXPECT_EQ(h.app.island.view, view) << status;
    }
    // Mute is checked apart from the table: the session is still filed, but the island must not
    // open.
    Harness muted;
    muted.app.island.muted = true;
    send(muted, ControlCommand::Notify { notify("abc", "idle") });
    EXPECT_TRUE(muted.app.island.view.is_closed()) << "muted: the session is filed, the island stays closed";
    EXPECT_EQ(session_ids(muted), std::vector<std::string> { "abc" });
}

BrowserTab tab(std::int64_t id, std::string url)
{
    BrowserTab t;
    t.id = id;
    t.url = std::move(url);
    return t;
}

// Copies the per-browser lists while holding the shared mutex, so the assertions read a snapshot
// and never hold the lock.
std::map<std::string, std::vector<BrowserTab>> tab_lists(Harness& h)
{
    std::lock_guard lock(h.app.browser_tabs->mutex);
    return h.app.browser_tabs->tabs;
}

TEST(ControlCommands, TabsKeepTheLatestListPerBrowser)
{
    Harness h;
    send(h, ControlCommand::Tabs { { "chrome", { tab(1, "https://a.example"), tab(2, "https://b.example") } } });
    // A second list for the same browser replaces the first rather than being appended, while the
    // firefox list then adds a second key.
    send(h, ControlCommand::Tabs { { "chrome", { tab(3, "https://c.example") } } });
    send(h, ControlCommand::Tabs { { "firefox", { tab(4, "https://d.example") } } });
    auto lists = tab_lists(h);
    ASSERT_EQ(lists.size(), 2u) << "a second browser adds an entry";
    EXPECT_EQ(lists["chrome"], std::vector<BrowserTab> { tab(3, "https://c.example") }) << "only the second list";
    EXPECT_EQ(lists["firefox"].size(), 1u);
    EXPECT_FALSE(h.app.island_needs_redraw) << "nothing is redrawn";
}

TEST(ControlCommands, DemoModeDropsNotifyAndTabsAndKeepsTheDemoSessions)
{
    Harness h;
    // Demo mode is switched on by storing into its flag directly, without any file.
    h.app.demo->store(true);
    h.app.store->replace_sessions({ session("demo-1", SessionPhase::processing()) });
    send(h, ControlCommand::Notify { notify("abc", "idle") });
    send(h, ControlCommand::Tabs { { "chrome", { tab(1, "https://a.example") } } });
    // In demo mode a clear is expected to refill the store with demo sessions, which is why the
    // ids are checked as non-empty.
    send(h, ControlCommand::ClearSessions {});
    const auto ids = session_ids(h);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "abc"), 0) << "a notify changes nothing";
    EXPECT_FALSE(ids.empty()) << "clearing restores the demo sessions instead of emptying the store";
    // The loop passes both when there is no chrome entry and when one exists without the sent URL,
    // since demo mode may hold lists of its own.
    for (const auto& [browser, tabs] : tab_lists(h)) {
        for (const auto& t : tabs)
            EXPECT_NE(t.url, "https://a.example") << "a tab list from outside is dropped in demo mode";
    }
    EXPECT_TRUE(h.app.island.view.is_closed());
}

TEST(ControlCommands, ClearSessionsEmptiesTheStoreAndRemovesTheFile)
{
    TempHome home;
    Harness h;
    // The file exists before the clear so its removal can be seen; the test then expects it under
    // the temp home's state dir.
    home.write(".havrel/sessions.json", "[]");
    h.app.store->replace_sessions({ session("a", SessionPhase::idle()) });
    // The clear is expected to bump this generation and to leave the store clean rather than
    // marked for a save.
    const auto generation = h.app.store->generation();
    send(h, ControlCommand::ClearSessions {});
    EXPECT_TRUE(session_ids(h).empty());
    EXPECT_GT(h.app.store->generation(), generation);
    EXPECT_FALSE(h.app.store->is_dirty());
    EXPECT_FALSE(fs::exists(home.state_dir() / "sessions.json"));
}

TEST(ControlCommands, ReloadShortcutsMovesTheHotKeys)
{
    TempHome home;
    Harness h;
    auto fake = std::make_unique<FakeHotkeyManager>();
    FakeHotkeyManager* facility = fake.get();
    // The registry wraps the fake, so the test can ask which combos are grabbed; registering the
    // slots and the Space key first gives the reload something to release and something to keep.
    h.app.hotkeys = std::make_shared<HotkeyRegistry>(std::move(fake), h.app.hotkey_ids);
    register_shortcut_slots(*h.app.hotkeys, *h.app.shortcuts, *h.app.slot_map);
    h.app.space_hotkey_id = h.app.hotkeys->register_hotkey(49, 0);
    // 4352 in decimal is 0x1100, the modifiers that slot 2's reloaded shortcut is expected to
    // carry.
    home.write(".havrel/shortcuts.json", R"({"openPlan": {"keyCode": 15, "modifiers": 4352}})");
    send(h, ControlCommand::ReloadShortcuts {});
    EXPECT_EQ(h.app.slot_map->slots, (std::map<std::uint32_t, std::uint8_t> { { 5, 0 }, { 6, 1 }, { 7, 2 } }));
    EXPECT_EQ(h.app.shortcuts->shortcut_for(2), (KeyCombo { 15, 0x1100 }));
    // The fake facility is checked on codes other than those passed in: file code 15 is expected
    // grabbed as 19, and the Space registration 49 as 57.
    EXPECT_FALSE(facility->grabbed(38, 0x300)) << "command-shift-L is released";
    EXPECT_TRUE(facility->grabbed(19, 0x1100)) << "command-control-R is grabbed";
    EXPECT_TRUE(facility->grabbed(57, 0)) << "the Space hot key of highlight mode stays";
}

TEST(ControlCommands, ReloadTypefaceOnlyActsOnAChange)
{
    TempHome home;
    Harness h;
    ASSERT_TRUE(h.app.embedded_typeface);
    // A measurement key is set so that a dropped measurement would show; "jetbrains" is expected
    // to be the face already in use, so this reload changes nothing.
    h.app.island.measurement.key = MeasurementKey {};
    home.write(".havrel/typeface.json", R"({"name": "jetbrains"})");
    send(h, ControlCommand::ReloadTypeface {});
    EXPECT_TRUE(h.app.island.measurement.key) << "an unchanged choice keeps the caches and the measurement";
    EXPECT_FALSE(h.app.island_needs_redraw);

    // Switching to "system" is expected to drop the embedded face, clear the measurement key and
    // flag both the island and the diagnostics for a redraw.
    home.write(".havrel/typeface.json", R"({"name": "system"})");
    send(h, ControlCommand::ReloadTypeface {});
    EXPECT_FALSE(h.app.embedded_typeface);
    EXPECT_FALSE(h.app.island.measurement.key) << "text is measured again in the new face";
    EXPECT_TRUE(h.app.island_needs_redraw);
    EXPECT_TRUE(h.app.diagnostics_needs_redraw);
}

TEST(ControlCommands, ReloadGreenScreenFollowsTheFile)
{
    TempHome home;
    Harness h;
    // With no file at all, green screen stays off and no redraw is flagged.
    send(h, ControlCommand::ReloadGreenScreen {});
    EXPECT_FALSE(h.app.green_screen);
    EXPECT_FALSE(h.app.island_needs_redraw) << "no change, no redraw";
    home.write(".havrel/green-screen.json", R"({"enabled": true})");
    send(h, ControlCommand::ReloadGreenScreen {});
    EXPECT_TRUE(h.app.green_screen);
    EXPECT_TRUE(h.app.island_needs_redraw);
    EXPECT_TRUE(h.app.diagnostics_needs_redraw);
    EXPECT_TRUE(h.window->opaque_background) << "the magenta fills the whole window, compositor or not";
    EXPECT_FALSE(h.window->shaped());

    // Switching it off again must undo both window changes, not only the flag.
    home.write(".havrel/green-screen.json", R"({"enabled": false})");
    send(h, ControlCommand::ReloadGreenScreen {});
    EXPECT_FALSE(h.window->opaque_background);
    EXPECT_TRUE(h.window->shaped()) << "cut to the shell again without a compositor";
}

TEST(ControlCommands, ReloadTerminalBackendComparesTheNameExactly)
{
    TempHome home;
    Harness h;
    TerminalParts parts;
    parts.backend = std::make_shared<TerminalBackend>();
    h.app.terminal = std::make_unique<TerminalFocus>(parts);
    // Every case reloads on the same harness, so each result also follows the change from the case
    // before; the result is read through parts.backend, the pointer handed to the TerminalFocus.
    const std::pair<const char*, bool> cases[] = {
        { R"({"backend": "havrel-term"})", true },
        { R"({"backend": "HavrelTerm"})", false },
        { R"({"backend": "havrelTerm"})", true },
        { R"({"backend": "iterm"})", false },
    };
    for (const auto& [file, own] : cases) {
        home.write(".havrel/terminal-backend.json", file);
        send(h, ControlCommand::ReloadTerminalBackend {});
        EXPECT_EQ(parts.backend->uses_own_terminal_backend(), own) << file;
    }
}

TEST(ControlCommands, ReloadDemoModeCases)
{
    TempHome home;
    Harness h;
    // A saved sessions file is written first, so that leaving demo mode later can be seen to load
    // it back.
    home.write(".havrel/sessions.json",
        R"([{"id":"saved","cwd":"/w","phase":{"kind":"idle"},"lastUpdate":"2026-01-01T00:00:00Z","createdAt":"2026-01-01T00:00:00Z","subtitle":"","excerpt":"","statusText":"","isUnread":false}])");
    // Neither a demo-mode file nor demo mode on: the reload is expected to do nothing.
    send(h, ControlCommand::ReloadDemoMode {});
    EXPECT_FALSE(h.app.demo_mode()) << "not enabled and off: nothing";

    home.write(".havrel/demo-mode.json", R"({"enabled": true})");
    send(h, ControlCommand::ReloadDemoMode {});
    EXPECT_TRUE(h.app.demo_mode());
    // Demo data is planted in each model the last reload is checked on (sessions, usage, tab
    // lists, planning, measurement), so clearing each one shows.
    h.app.store->replace_sessions({ session("demo-1", SessionPhase::processing()) });
    h.app.usage_slot->store(UsageSnapshot {});
    {
        std::lock_guard lock(h.app.browser_tabs->mutex);
        h.app.browser_tabs->tabs["chrome"] = {};
    }
    h.app.planning_model = PlanningState { "/root", {}, {} };
    h.app.island.measurement.key = MeasurementKey {};
    send(h, ControlCommand::ReloadDemoMode {});
    EXPECT_TRUE(h.app.demo_mode()) << "enabled while on: the demo data again";

    // Leaving demo mode: the saved sessions come back, every demo model goes, and the next
    // pass refreshes usage at once.
    home.write(".havrel/demo-mode.json", R"({"enabled": false})");
    // The clock moves a minute and the last refresh is set to now, so the usage start after the
    // final pass can only come from leaving demo mode, not from time passing.
    h.advance(1min);
    h.app.last_usage_refresh = h.now();
    const auto generation = h.app.store->generation();
    send(h, ControlCommand::ReloadDemoMode {});
    EXPECT_FALSE(h.app.demo_mode());
    EXPECT_EQ(session_ids(h), std::vector<std::string> { "saved" });
    EXPECT_GT(h.app.store->generation(), generation);
    EXPECT_FALSE(h.app.store->is_dirty());
    EXPECT_FALSE(h.app.usage_slot->copy());
    EXPECT_TRUE(tab_lists(h).empty());
    EXPECT_EQ(h.app.planning_model, PlanningState {});
    EXPECT_FALSE(h.app.island.measurement.key);
    const int before = h.usage_starts;
    // One pass after leaving is expected to start exactly one usage refresh.
    h.pass();
    EXPECT_EQ(h.usage_starts, before + 1) << "usage is due at once";
}

TEST(ControlCommands, LeavingDemoModeByItsFileEndsARunningScene)
{
    TempHome home;
    Harness h;
    // A plain screen of a fixed size gives the geometry the notch that the scene is installed
    // against; the first pass sets the island up before demo mode starts.
    h.screen->screen = FakeScreen::plain(1512, 982);
    h.pass();
    h.app.demo->store(true);
    install_demo_at_start(h.app, DemoScene::Usage, h.geometry->notch_geometry(), h.clock.utc_now(), h.now());
    // Steps the clock 4 ms per pass until the spring rests and no frame is deferred, capped at
    // 1000 passes (4 s of clock), so an island that never settles cannot hang the test.
    auto settle = [&] {
        for (int i = 0; i < 1000 && (h.app.island.spring.is_moving() || h.app.island.deferred_frame); ++i) {
            h.advance(4ms);
            h.pass();
        }
    };
    h.pass();
    settle();
    ASSERT_TRUE(h.app.island.demo_fixed_frame);
    ASSERT_NEAR(h.wait_ms(), 33, 1e-6) << "a running scene keeps the 33 ms pace";

    home.write(".havrel/demo-mode.json", R"({"enabled": false})");
    send(h, ControlCommand::ReloadDemoMode {});
    EXPECT_FALSE(h.app.demo_mode());
    EXPECT_FALSE(h.app.demo_scene) << "the scene ends with demo mode";
    EXPECT_FALSE(h.app.island.demo_fixed_frame) << "and its fixed frame is released";
    // The usage section is read before settling and two more seconds, so a scene clock still
    // running would show as a change.
    const std::uint8_t section = h.app.island.usage_section;
    settle();
    h.advance(2s);
    h.pass();
    EXPECT_EQ(h.app.island.usage_section, section) << "no scene clock drives the live island";
    EXPECT_FALSE(h.app.island.deferred_frame) << "no frame is held for the scene";
    // Closing the island and settling leaves neither sessions nor a scene, so the next wait is
    // expected to exceed the scene's 33 ms.
    set_island_expanded(h.app.island, false);
    h.pass();
    settle();
    h.advance(1s);
    h.pass();
    EXPECT_GT(h.wait_ms(), 33) << "a closed island without sessions: no 33 ms wake-up for a scene";
}

TEST(ControlCommands, UninstallHooksRunsOffTheMainThreadStarter)
{
    Harness h;
    int started = 0;
    // A counter replaces the starter, so the test sees the command call it exactly once without
    // any hooks being removed.
    h.app.start_uninstall_hooks = [&] { ++started; };
    send(h, ControlCommand::UninstallHooks {});
    EXPECT_EQ(started, 1);
}

// The removal itself, as the command starts it: both cases of the documents.
TEST(ControlCommands, UninstallHooksCases)
{
    // A user's own hook, which the removal is expected to keep while it takes ours out.
    const std::string user_hook = R"({"hooks":[{"command":"say done","type":"command"}]})";
    struct Case {
        const char* name;
        bool claude_file;
        bool codex_file;
    };
    const Case cases[] = {
        { "no Claude settings, a Codex file", false, true },
        { "both files, a user's hook beside ours", true, true },
    };
    for (const Case& c : cases) {
        TempHome home;
        // The user's Stop hook is written before our hooks are installed into the same file, so
        // both sit side by side.
        if (c.claude_file) {
            home.write(".claude/settings.json", R"({"hooks":{"Stop":[)" + user_hook + "]}}");
            ASSERT_TRUE(install_claude_hooks(home.path()).ok());
        }
        if (c.codex_file) {
            ASSERT_TRUE(install_codex_hooks(home.path()).ok());
        }
        Harness h;
        // The real removal is plugged in as the starter, so send runs it and its stderr line can
        // be captured.
        h.app.start_uninstall_hooks = run_uninstall_hooks;
        ::testing::internal::CaptureStderr();
        send(h, ControlCommand::UninstallHooks {});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Havrel: hooks uninstalled \u2014 restart Claude/Codex sessions\n")
            << c.name;
        EXPECT_TRUE(read_install_marker().disabled) << c.name;
        // The file's existence must match the case: the removal must not create a Claude settings
        // file where there was none.
        EXPECT_EQ(fs::exists(home.path() / ".claude/settings.json"), c.claude_file) << c.name;
        const Json codex = Json::parse(home.read(".codex/hooks.json"));
        // Each Codex event keeps its key with an empty array rather than being deleted.
        for (const auto& [event, entries] : codex["hooks"].items())
            EXPECT_EQ(entries, Json::array()) << c.name << ": " << event << " keeps an empty array";
        if (c.claude_file) {
            const Json claude = Json::parse(home.read(".claude/settings.json"));
            EXPECT_EQ(claude["hooks"]["Stop"], Json::array({ Json::parse(user_hook) })) << c.name;
            EXPECT_EQ(claude["hooks"]["PreToolUse"], Json::array()) << c.name;
        }
    }
    // A Claude settings file cut off mid-document, which cannot be parsed, with Codex hooks
    // installed beside it.
    TempHome broken;
    broken.write(".claude/settings.json", "{\"hooks\": ");
    ASSERT_TRUE(install_codex_hooks(broken.path()).ok());
    const std::string codex_before = broken.read(".codex/hooks.json");
    Harness h;
    h.app.start_uninstall_hooks = run_uninstall_hooks;
    ::testing::internal::CaptureStderr();
    send(h, ControlCommand::UninstallHooks {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind at position 0 checks only that the message starts with the parse prefix; the parser's
    // detail after it may vary.
    EXPECT_EQ(err.rfind("Havrel: hook uninstall failed: parse: ", 0), 0u) << err;
    EXPECT_EQ(broken.read(".claude/settings.json"), "{\"hooks\": ") << "the user's file keeps its content";
    EXPECT_EQ(broken.read(".codex/hooks.json"), codex_before) << "a failed Claude file leaves the Codex one alone";
    // A failed removal must not mark the install as disabled.
    EXPECT_FALSE(read_install_marker().disabled);
}

} // namespace
} // namespace havrel
