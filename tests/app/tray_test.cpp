// The tray's icon, menu and handler against a fake status tray, the application menu's items,
// the two quits, and the settings launcher's search and its two choices.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/control_commands.h"
#include "app/notices.h"
#include "app/shell_fakes.h"
#include "app/tick.h"
#include "app/tick_harness.h"
#include "app/tray.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"
#include "support/terminal_windows.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;
using havrel::testing::FakeWindow;
using havrel::testing::TempHome;

// The desktop's side of the tray: keeps the tray's description and the handler, numbers the entries from 1
// in menu order, depth first (as the D-Bus menu does).
class FakeTray final : public StatusTray {
public:
    // Kept as given to the factory: the menu entries are read back from here and relabelled in
    // place by set_label.
    TraySpec spec;
    // The tray's menu callback, called by tests with a depth-first id exactly as the desktop would
    // call it.
    TrayMenuHandler handler;

    // Copied from TrayApp::waiting at creation and returned by unregistered_reason; empty means
    // the item counts as registered.
    std::optional<std::string> waiting; // why no watcher holds the item

    // Ids run from 1 over every entry, separators included, depth first. The 13-entry top-level
    // menu gives ids 1 to 13.
    std::vector<TrayItemId> entry_ids() const override
    {
        std::vector<TrayItemId> ids;
        TrayItemId next = 1;
        count(spec.menu, next, ids);
        return ids;
    }
    // The fake has no bus to service, so there is nothing to dispatch.
    void dispatch() override { }
    // Walks with the same numbering as entry_ids, so an id handed to the handler names the same
    // entry here.
    void set_label(TrayItemId id, const std::string& label) override
    {
        TrayItemId next = 1;
        relabel(spec.menu, id, label, next);
    }
    void set_tooltip(const std::string& tooltip) override { spec.tooltip = tooltip; }
    std::optional<std::string> unregistered_reason() const override { return waiting; }

    // The id of the entry with this label (the first, depth first).
    TrayItemId id_of(const std::string& label) const
    {
        // Separators are numbered but never matched. When nothing matches, -1 is returned, and
        // that id also reaches the handler when choose is given an unknown label.
        TrayItemId next = 1;
        std::optional<TrayItemId> found;
        find(spec.menu, label, next, found);
        return found.value_or(-1);
    }

private:
    // The counter keeps advancing after a match, so only the entry whose depth-first number equals
    // id changes. Children are visited after their parent, which matches the order used by count.
    static void relabel(std::vector<TrayMenuEntry>& entries, TrayItemId id, const std::string& label, TrayItemId& next)
    {
        for (TrayMenuEntry& e : entries) {
            // Post-increment: the current entry takes the value of next, and the next entry takes
            // that value plus one.
            if (next++ == id)
                e.label = label;
            relabel(e.children, id, label, next);
        }
    }
    static void count(const std::vector<TrayMenuEntry>& entries, TrayItemId& next, std::vector<TrayItemId>& ids)
    {
        for (const TrayMenuEntry& e : entries) {
            ids.push_back(next++);
            count(e.children, next, ids);
        }
    }
    // The first match wins. The !found guard keeps a later entry with the same label from
    // overwriting it, while the numbering still walks on through the rest of the tree.
    static void find(const std::vector<TrayMenuEntry>& entries, const std::string& label, TrayItemId& next,
        std::optional<TrayItemId>& found)
    {
        for (const TrayMenuEntry& e : entries) {
            const TrayItemId id = next++;
            if (!found && e.label == label && e.kind != TrayMenuEntry::Kind::Separator)
                found = id;
            find(e.children, label, next, found);
        }
    }
};

// A test harness whose app builds a FakeTray through create_tray, so tests can read what the tray
// was given and call its handler.
struct TrayApp : testing::Harness {
    // A non-owning view of the last tray made: the unique_ptr returned by the factory owns it. It
    // stays null when creation is refused.
    FakeTray* tray = nullptr;
    std::optional<std::string> refuse; // the error of a tray that cannot be made
    std::optional<std::string> waiting; // made, but no watcher holds it yet
    // Counted before the refusal check, so a refused attempt still counts. This lets tests prove
    // build_tray never tries a second time.
    int creations = 0;

    TrayApp()
    {
        app.create_tray = [this](const TraySpec& spec, TrayMenuHandler handler) -> Result<std::unique_ptr<StatusTray>> {
            ++creations;
            if (refuse)
                return make_error(*refuse);
            auto fake = std::make_unique<FakeTray>();
            fake->spec = spec;
            fake->handler = std::move(handler);
            fake->waiting = waiting;
            tray = fake.get();
            // Upcast to the interface type the factory's Result expects, handing ownership to the
            // caller.
            return std::unique_ptr<StatusTray>(std::move(fake));
        };
    }
    // A label the menu lacks becomes id -1, which the handler must ignore.
    void choose(const std::string& label) { tray->handler(tray->id_of(label)); }
};

// Makes a session with the given id and unread flag. Every session shares one timestamp.
SessionState session(std::string id, bool unread)
{
    // Static, so every call reads the same clock. created_at and last_update agree within a
    // session and across all sessions unless a test moves them.
    static const ManualClock stamp;
    SessionState s;
    s.id = std::move(id);
    s.last_update = s.created_at = stamp.utc_now();
    s.is_unread = unread;
    return s;
}

TEST(TrayIcon, ABlackDiscOfRadiusSixHalfAPixelOffCentre)
{
    // A 16×16 RGBA image: 16 * 16 * 4 = 1024 bytes.
    const auto rgba = tray_image_rgba();
    ASSERT_EQ(rgba.size(), 1024u);
    auto pixel = [&](int i, int j) {
        // (i, j) runs from -8 to 7, mapped to row i+8 and column j+8. For example, pixel(-8, -8)
        // is byte 0, and pixel(0, 0) is ((8 * 16) + 8) * 4 = 544.
        const std::size_t at = std::size_t(((i + 8) * 16 + (j + 8)) * 4);
        return std::array<int, 4> { rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3] };
    };
    EXPECT_EQ(pixel(-8, -8), (std::array<int, 4> { 0, 0, 0, 0 })) << "row 0, column 0 is transparent";
    EXPECT_EQ(pixel(0, 0), (std::array<int, 4> { 0, 0, 0, 255 })) << "the centre is opaque black";
    // 0² + 6² = 36 is not below 36, so the edge at radius 6 stays transparent.
    EXPECT_EQ(pixel(0, 6), (std::array<int, 4> { 0, 0, 0, 0 })) << "distance exactly 6 is outside";
    EXPECT_EQ(pixel(-6, 0)[3], 0) << "and so is distance 6 above the centre";
    // The disc is symmetric about (-0.5, -0.5) in (i, j): the centre lies half a pixel off.
    for (int i = -8; i < 8; ++i)
        for (int j = -8; j < 8; ++j)
            EXPECT_EQ(pixel(i, j)[3] != 0, i * i + j * j < 36) << i << "," << j;
}

// WCAG's contrast ratio of two straight sRGB colours, 0..255 a channel.
double contrast(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    // Relative luminance: each channel is scaled to 0..1 and linearised (the straight segment up
    // to 0.03928, then the 2.4 power), and the results are weighted and summed.
    auto luminance = [](const std::array<double, 3>& c) {
        double l = 0;
        const double weights[] = { 0.2126, 0.7152, 0.0722 };
        for (int i = 0; i < 3; ++i) {
            const double v = c[std::size_t(i)] / 255;
            l += weights[i] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        return l;
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The brighter luminance always goes on top, so the ratio is at least 1. Black on white gives
    // (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many pixels of the icon, drawn over a panel of this colour, stand out from it by 3:1 or
// more (WCAG's minimum for graphics).
int legible_pixels(const TrayIcon& icon, const std::array<double, 3>& panel)
{
    int count = 0;
    // Steps one RGBA pixel at a time. The at + 3 guard stops before a trailing partial pixel if
    // the buffer length is not a multiple of 4.
    for (std::size_t at = 0; at + 3 < icon.rgba.size(); at += 4) {
        const double a = icon.rgba[at + 3] / 255.0;
        std::array<double, 3> drawn {};
        for (std::size_t c = 0; c < 3; ++c)
            drawn[c] = icon.rgba[at + c] * a + panel[c] * (1 - a);
        // The comparison is a bool, and it adds 1 for each pixel at or above 3:1.
        count += contrast(drawn, panel) >= 3;
    }
    return count;
}

TEST(TrayIcon, ReadsOnDarkAndLightPanelsAtEverySize)
{
    // Black, GNOME's and KDE's dark and light panels, white, and a middle grey.
    const std::array<double, 3> panels[] = { { 0, 0, 0 }, { 0x30, 0x30, 0x30 }, { 0x31, 0x36, 0x3b },
        { 0xef, 0xf0, 0xf1 }, { 0xf6, 0xf5, 0xf4 }, { 255, 255, 255 }, { 0x80, 0x80, 0x80 } };
    const std::vector<TrayIcon> icons = tray_icons();
    // The list of icons and the list of sizes are parallel: icon i is drawn at tray_icon_sizes[i].
    ASSERT_EQ(icons.size(), tray_icon_sizes.size());
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const TrayIcon& icon = icons[i];
        const int size = tray_icon_sizes[i];
        ASSERT_EQ(icon.width, size);
        ASSERT_EQ(icon.rgba.size(), std::size_t(size * size * 4));
        // A shape of at least a ring 1.5 px wide around the disc (radius 6 at 16 px) stands out.
        const double unit = size / 16.0;
        // At 16 px the ring is π(7.5² − 6²) ≈ 63.6 px², so the bound below is int(63.6 * 0.8) = 50
        // legible pixels on every panel.
        const double ring_area = 3.14159 * ((7.5 * unit) * (7.5 * unit) - (6 * unit) * (6 * unit));
        for (const auto& panel : panels)
            EXPECT_GE(legible_pixels(icon, panel), int(ring_area * 0.8)) << size << " px on " << panel[0];
        // The pixel at row size/2 and column size/2. For 16 px that is byte 544, the same pixel
        // pixel(0, 0) reads above.
        const std::size_t centre = (std::size_t(size / 2) * std::size_t(size) + std::size_t(size / 2)) * 4;
        EXPECT_EQ((std::array<int, 4> {
                      icon.rgba[centre], icon.rgba[centre + 1], icon.rgba[centre + 2], icon.rgba[centre + 3] }),
            (std::array<int, 4> { 0, 0, 0, 255 }))
            << "the black disc at the centre";
        // Byte 3 is the alpha of row 0, column 0.
        EXPECT_EQ(icon.rgba[3], 0) << "the corner is transparent";
    }

    // The measure tells: the bare black disc vanishes on a dark panel.
    const auto disc = tray_image_rgba();
    // The bare disc is wrapped as a 16-px TrayIcon so the same measure can be applied to it.
    const TrayIcon bare { 16, 16, std::vector<std::uint8_t>(disc.begin(), disc.end()) };
    // The 0x30 grey has a luminance of about 0.03. Against black that gives about (0.03 + 0.05) /
    // 0.05 ≈ 1.6, below 3:1, so no disc pixel counts.
    EXPECT_EQ(legible_pixels(bare, panels[1]), 0);
    // The disc covers the 109 grid points with i² + j² < 36. On the light panel most of them clear
    // 3:1.
    EXPECT_GT(legible_pixels(bare, panels[4]), 100);
}

TEST(TrayMenu, TheEightActionsWithSeparatorsAndHideHavrel)
{
    // The three strings are the bound shortcut labels in slot order. The second one (K) appears in
    // no label of the expected menu.
    const std::vector<TrayMenuEntry> menu = tray_menu({ "Shift+Super+J", "Shift+Super+K", "Shift+Super+L" });
    std::vector<std::string> labels;
    for (const TrayMenuEntry& e : menu)
        labels.push_back(e.kind == TrayMenuEntry::Kind::Separator ? "---" : e.label);
    // No application menu: no greyed About or Hide Others, no Show All, and one Quit.
    EXPECT_EQ(labels,
        (std::vector<std::string> { "Focus next (Shift+Super+J)", "Planning (Shift+Super+L)", "Browser tabs",
            "Launch Terminal", "---", "Slow-motion animations", "---", "Dismiss all panels", "Hide Havrel", "---",
            "Settings…", "---", "Quit" }));
    // Index 5 is the sixth top-level entry, the slow-motion toggle, and it must be a check item.
    EXPECT_EQ(menu[5].kind, TrayMenuEntry::Kind::CheckItem);
    EXPECT_FALSE(menu[5].checked) << "slow motion starts off";
    for (const TrayMenuEntry& e : menu) {
        EXPECT_TRUE(e.enabled) << "every entry is enabled: " << e.label;
        EXPECT_TRUE(e.children.empty()) << "no submenu: " << e.label;
    }
}

TEST(Tray, EachActionItemQueuesItsActionAndNothingElseDoes)
{
    TrayApp t;
    build_tray(t.app);
    ASSERT_TRUE(t.tray);
    // build_tray takes the menu's sender whether or not the tray comes up, as the refusal test
    // below also shows.
    EXPECT_TRUE(t.app.menu_sender_taken);
    EXPECT_EQ(t.tray->spec.tooltip, "Havrel");
    ASSERT_EQ(t.tray->spec.icons.size(), tray_icon_sizes.size());
    EXPECT_EQ(t.tray->spec.icons[0].width, 16);
    EXPECT_EQ(t.tray->spec.icons[0].rgba.size(), 1024u);
    const char* labels[] = { "Focus next (Shift+Super+J)", "Planning (Shift+Super+L)", "Browser tabs",
        "Launch Terminal", "Slow-motion animations", "Dismiss all panels", "Settings…", "Quit" };
    // The labels are listed in MenuAction order, so choosing label i must queue MenuAction(i).
    // Hide Havrel is absent because it acts directly, not through the queue.
    for (std::size_t i = 0; i < 8; ++i) {
        t.choose(labels[i]);
        EXPECT_EQ(t.app.menu_actions->try_recv(), MenuAction(i)) << labels[i];
    }
    // Separators and ids the menu never gave queue nothing.
    for (TrayItemId id : { 5, 7, 10, 12, 0, 99, -1 })
        t.tray->handler(id);
    EXPECT_TRUE(t.app.menu_actions->empty());

    // A second build must reuse the existing tray, not call the factory again.
    build_tray(t.app);
    EXPECT_EQ(t.creations, 1) << "the tray is built once";
}

TEST(Tray, ATrayThatCannotBeMadeIsOneLineAndTheAgentGoesOn)
{
    TrayApp t;
    // The text of the error returned by the factory. build_tray is expected to print it after its
    // own prefix.
    t.refuse = "no StatusNotifierWatcher on the session bus: The name is not activatable";
    ::testing::internal::CaptureStderr();
    build_tray(t.app);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err, "Havrel: tray unavailable: no StatusNotifierWatcher on the session bus: The name is not activatable\n");
    EXPECT_FALSE(t.app.tray);
    // Even on failure the sender counts as taken, so nothing else claims it afterwards.
    EXPECT_TRUE(t.app.menu_sender_taken) << "the sender is dropped";
    // One tick pass with no tray, to show the loop does not stop because of it.
    t.pass();
    EXPECT_FALSE(t.app.loop.exit) << "the island goes on";
    build_tray(t.app);
    EXPECT_EQ(t.creations, 1) << "no second attempt";
}

TEST(Tray, WithoutAWatcherYetTheTrayIsKeptAndSaysItWaits)
{
    TrayApp t;
    // The tray is made, but its unregistered_reason is set, so build_tray warns and still keeps
    // it.
    t.waiting = "no StatusNotifierWatcher on the session bus: The name is not activatable";
    ::testing::internal::CaptureStderr();
    build_tray(t.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: tray unavailable: no StatusNotifierWatcher on the session bus: The name is not activatable (the "
        "tray registers when one appears)\n");
    ASSERT_TRUE(t.app.tray) << "kept, to register when a watcher appears";
    t.choose("Quit");
    EXPECT_EQ(t.app.menu_actions->try_recv(), MenuAction::Quit) << "and its menu works once it shows";
}

TEST(Tray, TheShortcutEntriesNameTheBoundKeysAndFollowARebind)
{
    TempHome home;
    TrayApp t;
    auto fake = std::make_unique<testing::FakeHotkeyManager>();
    // A German layout: Z and Y change places.
    fake->layout = { { 21, U'z' }, { 44, U'y' }, { 36, U'j' }, { 37, U'k' }, { 38, U'l' }, { 25, U'p' } };
    t.app.hotkeys = std::make_shared<HotkeyRegistry>(std::move(fake), t.app.hotkey_ids);
    // Binds the default slots before the labels are read, so shortcut_labels reflects what the
    // hotkey registry holds.
    register_shortcut_slots(*t.app.hotkeys, *t.app.shortcuts, *t.app.slot_map);
    show_shortcut_labels(t.app);
    EXPECT_EQ(
        t.app.shortcut_labels, (std::array<std::string, 3> { "Shift+Super+J", "Shift+Super+K", "Shift+Super+L" }));
    build_tray(t.app);
    ASSERT_TRUE(t.tray);
    EXPECT_EQ(t.tray->spec.menu[0].label, "Focus next (Shift+Super+J)");
    EXPECT_EQ(t.tray->spec.menu[1].label, "Planning (Shift+Super+L)");

    // Slot 0 rebound to Ctrl+Alt+P and slot 2 to Super+ the key US calls Y, then reloaded.
    home.write(".havrel/shortcuts.json",
        R"({"focusLast": {"keyCode": 35, "modifiers": 6144}, "openPlan": {"keyCode": 16, "modifiers": 256}})");
    // Cleared first, so the assertion below shows that the reload itself asks for a redraw.
    t.app.island_needs_redraw = false;
    t.app.commands->send({ ControlCommand::ReloadShortcuts {} });
    // The reload runs only when the control queue is drained. Sending the command alone changes no
    // label.
    drain_control_commands(t.app, t.now());
    EXPECT_EQ(t.app.shortcut_labels, (std::array<std::string, 3> { "Ctrl+Alt+P", "Shift+Super+K", "Super+Z" }))
        << "named by the layout: the key US calls Y types Z here";
    EXPECT_EQ(t.tray->spec.menu[0].label, "Focus next (Ctrl+Alt+P)");
    EXPECT_EQ(t.tray->spec.menu[1].label, "Planning (Super+Z)");
    EXPECT_TRUE(t.app.island_needs_redraw) << "the island's cards show the new keys";
    // After relabelling, the new text names the same depth-first id, so the handler still maps it
    // to FocusNext.
    t.choose("Focus next (Ctrl+Alt+P)");
    EXPECT_EQ(t.app.menu_actions->try_recv(), MenuAction::FocusNext) << "the relabelled entry keeps its action";
}

TEST(ShortcutLabel, AsTheDesktopNamesKeys)
{
    EXPECT_EQ(shortcut_label({ 38, 0x300 }), "Shift+Super+J");
    EXPECT_EQ(shortcut_label({ 35, 0x1000 | 0x800 }), "Ctrl+Alt+P");
    EXPECT_EQ(shortcut_label({ 0, 0x100 | 0x200 | 0x800 | 0x1000 }), "Shift+Ctrl+Alt+Super+A");
    EXPECT_EQ(shortcut_label({ 122, 0x100 }), "Super+F1");
    EXPECT_EQ(shortcut_label({ 36, 0x1000 }), "Ctrl+Return");
    EXPECT_EQ(shortcut_label({ 49, 0x800 }), "Alt+Space");
    EXPECT_EQ(shortcut_label({ 41, 0x100 }), "Super+;");
    // A keycode with no name in the table is shown as its number between angle brackets.
    EXPECT_EQ(shortcut_label({ 200, 0x100 }), "Super+⟨200⟩") << "a code outside the table";
    // The optional second argument is a layout lookup. Its character takes precedence over the
    // table and is shown upper-cased.
    EXPECT_EQ(shortcut_label({ 41, 0x100 }, [](std::uint16_t) { return std::optional<char32_t>(U'ö'); }), "Super+Ö")
        << "the layout's character, upper-cased";
}

TEST(Tray, QuitSavesFirst)
{
    TempHome home;
    TrayApp t;
    build_tray(t.app);
    t.app.store->replace_sessions({ session("saved-by-quit", true) });
    // Marked as changed, so the store has something pending for a save to write.
    t.app.store->mark_changed();
    t.choose("Quit");
    // The handler only queues Quit. Nothing is written until a tick pass handles it.
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "sessions.json")) << "only queued until the tick";
    t.pass();
    EXPECT_TRUE(t.app.loop.exit);
    // The pass both ends the loop and writes the sessions file before it returns.
    ASSERT_TRUE(std::filesystem::exists(home.state_dir() / "sessions.json"));
    EXPECT_NE(home.read(".havrel/sessions.json").find("saved-by-quit"), std::string::npos);
}

// The final save of every quit takes first what hook commands have already handed over: an event
// still in the queue (SIGTERM, the X server gone, arrive between two passes of the tick).
TEST(Tray, TheFinalSaveAppliesTheEventsStillQueuedFirst)
{
    TempHome home;
    TrayApp t;
    // Sent but never drained by a pass. Only save_before_quit can bring it into the store.
    t.app.events->send(IslandEvent { "queued-at-the-end", "waiting_for_input" });
    save_before_quit(t.app);
    // The queue is emptied by the save itself, and the event's session id ends up in the written
    // file.
    EXPECT_TRUE(t.app.events->empty());
    EXPECT_NE(home.read(".havrel/sessions.json").find("queued-at-the-end"), std::string::npos);
}

// Without its hook socket the agent says so where the user looks, not only on standard error.
TEST(Tray, TheTooltipSaysWhenHookEventsAreOff)
{
    // With no notices the tooltip is the bare name. Notices are appended after an em dash.
    EXPECT_EQ(tray_tooltip({}), "Havrel");
    TrayApp t;
    t.app.intake_notice = hook_intake_notice("/home/ann/.havrel/run belongs to another user");
    build_tray(t.app);
    ASSERT_TRUE(t.tray);
    EXPECT_EQ(t.tray->spec.tooltip, "Havrel \u2014 Hook events are off: /home/ann/.havrel/run belongs to another user");
}

// Saves that failed showed nowhere. While they fail the island and the tooltip say why; once a
// save works again both say nothing more.
TEST(Tray, WhileSavesFailTheTooltipAndTheIslandSaySoUntilOneWorksAgain)
{
    TempHome home;
    TrayApp t;
    t.app.intake_notice = hook_intake_notice("no folder");
    build_tray(t.app);
    ASSERT_TRUE(t.tray);
    // A directory occupies the file's path, so every write of sessions.json fails with "Is a
    // directory".
    std::filesystem::create_directories(home.state_dir() / "sessions.json"); // every write fails
    t.app.store->replace_sessions({ session("kept", false) });
    t.app.store->mark_changed();
    // One background save: move past the save delay, let the tick hand the save off, then block
    // until the saver thread is done so its result can be read.
    auto save = [&t] {
        t.advance(session_save_delay);
        t.pass();
        t.app.saver->wait_for_idle();
    };
    save();
    // Cleared so the next assertion shows that the failure asks for a redraw.
    t.app.island_needs_redraw = false;
    // Called directly here. The second half of the test relies on the tick pass to do the same.
    follow_save_failure(t.app);
    EXPECT_EQ(t.app.save_notice, "Sessions are not saved: Is a directory");
    EXPECT_EQ(
        t.tray->spec.tooltip, "Havrel \u2014 Hook events are off: no folder; Sessions are not saved: Is a directory");
    EXPECT_TRUE(t.app.island_needs_redraw) << "the island shows it";
    // Clearing the measurement key forces the open panel to be measured again with the extra
    // notice line.
    EXPECT_FALSE(t.app.island.measurement.key) << "the open panel is measured again for it";

    // The tick follows the saver by itself.
    std::filesystem::remove(home.state_dir() / "sessions.json");
    save();
    // A further pass after the successful save. Here the tick alone picks up the saver's new state
    // and clears the notice.
    t.pass();
    EXPECT_EQ(t.app.save_notice, "");
    EXPECT_EQ(t.tray->spec.tooltip, "Havrel \u2014 Hook events are off: no folder");
    EXPECT_NE(home.read(".havrel/sessions.json").find("kept"), std::string::npos);
}

// The final save that fails is the agent's last word: the status it ends with says so.
TEST(Tray, AFinalSaveThatFailsMarksTheEnd)
{
    TempHome home;
    TrayApp t;
    // Nothing blocks the path yet, so this first final save succeeds.
    EXPECT_TRUE(save_before_quit(t.app));
    std::filesystem::create_directories(home.state_dir() / "sessions.json");
    t.app.events->send(IslandEvent { "last", "waiting_for_input" });
    // The queued event gives the store a change to write, and the directory at the path makes that
    // write fail.
    EXPECT_FALSE(save_before_quit(t.app));
    EXPECT_TRUE(t.app.final_save_failed);
}

TEST(Tray, FocusNextWithEverySessionReadOpensTheSessionsTab)
{
    TrayApp t;
    build_tray(t.app);
    // Both sessions are read, so there is no unread session for Focus next to go to.
    t.app.store->replace_sessions({ session("read-one", false), session("read-two", false) });
    // Start from a non-default tab, scroll offset and attention flag, so each reset below is
    // observable.
    t.app.island.tab = PanelTab::Usage;
    t.app.island.scroll_offset = 40;
    t.app.island.plan_attention = true;
    t.choose("Focus next (Shift+Super+J)");
    t.pass();
    // With nothing to focus, the action falls back to opening the panel and resetting its tab,
    // scroll and plan attention.
    EXPECT_EQ(t.app.island.view, IslandView::expanded());
    EXPECT_EQ(t.app.island.tab, PanelTab::Sessions);
    EXPECT_EQ(t.app.island.scroll_offset, 0);
    EXPECT_FALSE(t.app.island.plan_attention);
}

TEST(Tray, TheSlowMotionItemFlipsTheFlagEachTime)
{
    TrayApp t;
    build_tray(t.app);
    // Each choice queues the toggle, and a pass applies it. Two choices bring the flag back to
    // off.
    t.choose("Slow-motion animations");
    t.pass();
    EXPECT_TRUE(t.app.island.slow_motion);
    t.choose("Slow-motion animations");
    t.pass();
    EXPECT_FALSE(t.app.island.slow_motion);
}

TEST(Tray, SlowMotionSlowsTheRevealAndTheFrameAnimationFourTimes)
{
    // Passes of 16 ms until the panel's reveal is complete, and the frame animation's duration
    // after opening the island.
    auto run = [](bool slow) {
        TrayApp t;
        // A fixed screen and geometry key, so the reveal runs the same way on both runs.
        t.screen->screen = FakeScreen::plain(1512, 982);
        t.app.island.geometry_key = GeometryKey { t.geometry->notch_geometry(), t.geometry->screen_origin() };
        build_tray(t.app);
        // One pass before toggling, so both runs start from the same settled state.
        t.pass();
        if (slow)
            t.choose("Slow-motion animations");
        // Opening the island starts both the reveal and the frame spring.
        t.app.island.reveal = true;
        t.app.island.view = IslandView::expanded();
        int passes = 0;
        // At least one pass always runs. The 1000-pass cap ends the loop if the reveal never
        // completes.
        do {
            t.clock.advance(16ms);
            t.pass();
            ++passes;
        } while (t.app.island.reveal_progress < 1 && passes < 1000);
        // Returns the number of 16 ms passes the reveal needed and the frame spring's duration in
        // seconds.
        return std::pair { passes, t.app.island.spring.duration };
    };
    const auto [normal_passes, normal_duration] = run(false);
    const auto [slow_passes, slow_duration] = run(true);
    // Passes of 16 ms over 0.16 s and 0.64 s; the float sum of the steps may need one more.
    EXPECT_NEAR(normal_passes, 10, 1) << "0.16 s";
    EXPECT_NEAR(slow_passes, 4 * normal_passes, 1) << "0.64 s: four times as long";
    EXPECT_FLOAT_EQ(normal_duration, 0.5f);
    EXPECT_FLOAT_EQ(slow_duration, 2.0f) << "the whole ease curve runs over the longer duration";
}

// "Launch Terminal" starts the terminal of the backend in use, in the folder of the session
// whose terminal window is active when it is chosen: not the one the panel saw last, not the
// newest. The newest session's folder only when no session's terminal has the focus.
TEST(Tray, LaunchTerminalFollowsTheBackendAndOpensInTheFocusedSessionsFolder)
{
    TempHome home;
    const std::filesystem::path exe = home.path() / "bin" / "havrel";
    const std::filesystem::path elsewhere = home.path() / "elsewhere" / "havrel";
    const std::filesystem::path path = home.path() / "path";
    const std::filesystem::path older = home.path() / "projA";
    const std::filesystem::path newer = home.path() / "projB";
    for (const auto& folder : { older, newer, exe.parent_path(), elsewhere.parent_path(), path })
        std::filesystem::create_directories(folder);
    // A file named havrel-term next to exe is what makes havrel-term count as installed. The
    // elsewhere directory has none.
    std::ofstream(exe.parent_path() / "havrel-term") << "";
    std::ofstream(path / "x-terminal-emulator") << "#!/bin/sh\n";
    // PATH holds an executable x-terminal-emulator, the program expected when havrel-term is not
    // used.
    std::filesystem::permissions(path / "x-terminal-emulator", std::filesystem::perms(0755));
    const std::string havrel_term = (exe.parent_path() / "havrel-term").string();
    const std::string desktop_terminal = (path / "x-terminal-emulator").string();

    // One launch scenario: the backend setting, the agent's executable path, the active window's
    // id, and the program and working folder expected in the single spawn.
    struct Case {
        const char* setting;
        std::filesystem::path executable; // where havrel-term is looked for
        std::optional<TerminalWindow> active;
        std::string program;
        std::filesystem::path folder;
        const char* why;
    };
    // Sessions a and b own windows 0x10 and 0x20. 0x99 owns no session, and nullopt means no
    // active window. Both of those fall back to b, whose created_at is 5 s later.
    const Case cases[] = {
        { "iterm", exe, 0x10, desktop_terminal, older, "the desktop's terminal, though havrel-term is installed" },
        { "", exe, 0x10, desktop_terminal, older, "no setting: the desktop's terminal" },
        { "havrel-term", exe, 0x10, havrel_term, older, "havrel-term, the chosen backend" },
        { "havrelTerm", exe, 0x20, havrel_term, newer, "the other session's terminal has the focus" },
        { "havrel-term", elsewhere, 0x10, desktop_terminal, older,
            "havrel-term chosen but not installed: the desktop's terminal" },
        { "iterm", exe, 0x99, desktop_terminal, newer, "no session's terminal has the focus: the newest session's" },
        { "iterm", exe, std::nullopt, desktop_terminal, newer, "no window has the focus" },
    };
    for (const Case& c : cases) {
        TrayApp t;
        SessionState a = session("sess-a", false);
        a.cwd = older.string();
        a.terminal = testing::terminal_in_window(0x10);
        SessionState b = session("sess-b", false);
        b.cwd = newer.string();
        b.created_at = a.created_at + std::chrono::seconds(5);
        b.terminal = testing::terminal_in_window(0x20);
        t.app.store->replace_sessions({ a, b });
        // What the panel saw when it was last open: projB's terminal.
        t.app.island.focused_session_id = "sess-b";

        auto desktop = std::make_shared<DesktopTerminal>();
        testing::windows_of_their_own(desktop->ops);
        // The captured value decides which window the desktop reports as active when Launch
        // Terminal runs.
        desktop->ops.active_window = [active = c.active] { return active; };
        auto runner = std::make_shared<testing::FakeRunner>();
        // Every spawn succeeds with a fixed pid. Only the recorded command is examined.
        runner->on_spawn = [](const Command&) -> Result<pid_t> { return pid_t(4242); };
        const std::string setting = c.setting;
        const std::filesystem::path executable = c.executable;
        // The two lambdas read the setting and whether havrel-term exists next to the executable.
        // The task poster runs the task at once and reports success, so the launch finishes inside
        // the pass. The environment answers only PATH.
        t.app.terminal = std::make_unique<TerminalFocus>(
            TerminalParts { std::make_shared<TerminalBackend>([setting] { return setting; },
                                [executable] { return find_terminal_binary(executable).has_value(); }),
                nullptr, std::make_shared<FocusRequest>(), runner, executable,
                [](std::function<void()> task) {
                    task();
                    return true;
                },
                desktop,
                [&](std::string_view name) -> std::optional<std::string> {
                    return name == "PATH" ? std::optional(path.string()) : std::nullopt;
                },
                home.path() });
        build_tray(t.app);
        t.choose("Launch Terminal");
        // The handler only queues. The runner records nothing until a tick pass runs the action.
        EXPECT_TRUE(runner->calls().empty()) << "the menu handler only queues";
        ::testing::internal::CaptureStderr();
        t.pass();
        (void)::testing::internal::GetCapturedStderr();
        auto calls = runner->calls();
        // Exactly one command per case, and it must be a spawn, so the launch neither runs twice
        // nor waits on a child.
        ASSERT_EQ(calls.size(), 1u) << c.why;
        EXPECT_EQ(calls[0].kind, testing::FakeRunner::Kind::Spawn) << c.why;
        EXPECT_EQ(calls[0].command.program, c.program) << c.why;
        EXPECT_EQ(calls[0].command.cwd, c.folder) << c.why;
    }
}

TEST(Tray, HideHavrelHidesTheWindowsUntilShowHavrel)
{
    TrayApp t;
    // The harness's island window is a FakeWindow, so the cast gives access to its visible flag.
    auto* island = static_cast<FakeWindow*>(t.app.island_window.window.get());
    island->visible = true;
    build_tray(t.app);
    const TrayItemId entry = t.tray->id_of("Hide Havrel");
    // The handler hides at once: no tick pass runs between this call and the checks.
    t.tray->handler(entry);
    EXPECT_FALSE(island->visible);
    EXPECT_TRUE(t.app.hidden);
    EXPECT_TRUE(t.app.menu_actions->empty()) << "acts at once, not through the tick";
    // The same depth-first id now carries the label Show Havrel, relabelled in place through
    // set_label.
    EXPECT_EQ(t.tray->id_of("Show Havrel"), entry) << "the entry now offers to show them";
    EXPECT_EQ(t.tray->id_of("Hide Havrel"), -1);
    // Choosing that id again shows the windows and restores the original label.
    t.tray->handler(entry);
    EXPECT_TRUE(island->visible);
    EXPECT_FALSE(t.app.hidden);
    EXPECT_EQ(t.tray->id_of("Hide Havrel"), entry);
}

// The settings launcher against a recorded system.
struct Launcher {
    // The paths exists reports as present. Any other path is absent.
    std::set<std::filesystem::path> files;
    std::vector<Command> children;
    std::vector<Command> detached;
    std::optional<std::string> refuse;
    bool running = true;
    SettingsLauncherServices services;

    Launcher()
    {
        services.home = "/home/u";
        // Six directories deep, so the walk up the ancestors can be checked to the step where it
        // stops.
        services.executable = "/a/b/c/d/e/f/Havrel.app/Contents/MacOS/havrel-agent";
        services.exists = [this](const std::filesystem::path& p) { return files.count(p) > 0; };
        // Records each command and hands back a fixed pid unless refuse is set. A refused start
        // records nothing.
        services.start_child = [this](const Command& c) -> Result<pid_t> {
            if (refuse)
                return make_error(*refuse);
            children.push_back(c);
            return pid_t(4242);
        };
        // Reports no exit status while running is true, and a default ExitStatus once it is false.
        services.poll_child = [this](pid_t) -> Result<std::optional<ExitStatus>> {
            if (running)
                return std::optional<ExitStatus> {};
            return std::optional<ExitStatus>(ExitStatus {});
        };
        // Records launches of the program that are not kept as the child.
        services.start_detached = [this](const Command& c) { detached.push_back(c); };
    }
};

TEST(SettingsLauncher, TheSearchOrder)
{
    const std::string macos = "/a/b/c/d/e/f/Havrel.app/Contents/MacOS";
    struct Case {
        std::vector<std::string> present;
        std::string chosen;
    };
    // Each case lists the files present and the program expected. ~/.claude/bin comes first, then
    // the executable's directory, then a settings/ folder under the executable's directory and its
    // ancestors.
    const Case cases[] = {
        { {}, "havrel-settings" },
        { { "/home/u/.claude/bin/havrel-settings", macos + "/havrel-settings" },
            "/home/u/.claude/bin/havrel-settings" },
        { { macos + "/havrel-settings", "/a/b/c/d/e/f/settings/havrel-settings" }, macos + "/havrel-settings" },
        // The development build below the executable's directory (first), its parent (second), ...
        { { macos + "/settings/havrel-settings" }, macos + "/settings/havrel-settings" },
        { { "/a/b/c/d/e/f/Havrel.app/settings/havrel-settings" }, "/a/b/c/d/e/f/Havrel.app/settings/havrel-settings" },
        { { "/a/b/c/d/e/f/settings/havrel-settings", "/a/b/c/d/e/settings/havrel-settings" },
            "/a/b/c/d/e/f/settings/havrel-settings" },
        { { "/a/b/c/d/e/settings/havrel-settings" }, "/a/b/c/d/e/settings/havrel-settings" },
        // ... the sixth is too far: the bare name.
        { { "/a/b/c/d/settings/havrel-settings" }, "havrel-settings" },
    };
    // A fresh launcher for each case, so files from one case never leak into the next.
    for (const Case& c : cases) {
        Launcher l;
        for (const std::string& p : c.present)
            l.files.insert(p);
        EXPECT_EQ(settings_program(l.services), c.chosen) << (c.present.empty() ? "" : c.present.front());
    }
    Launcher l;
    // With home unset, the ~/.claude/bin file present in files is never looked up, so the bare
    // name is returned.
    l.services.home.reset();
    l.services.executable.reset();
    l.files.insert("/home/u/.claude/bin/havrel-settings");
    EXPECT_EQ(settings_program(l.services), "havrel-settings") << "neither home nor executable known";
    // The executable's directory is the root itself. Its settings/ folder is found because the
    // walk includes the root before stopping.
    l.services.executable = "/havrel-agent";
    l.files.insert("/settings/havrel-settings");
    EXPECT_EQ(settings_program(l.services), "/settings/havrel-settings") << "the root is the last directory";
}

TEST(SettingsLauncher, TwoChoicesStartOneAndThenBringItForward)
{
    Launcher l;
    l.files.insert("/home/u/.claude/bin/havrel-settings");
    std::optional<SettingsChild> child;
    // No child yet, so the program found in ~/.claude/bin is started and its pid is kept in child.
    open_settings_app(child, l.services);
    ASSERT_EQ(l.children.size(), 1u);
    EXPECT_EQ(l.children[0].program, "/home/u/.claude/bin/havrel-settings");
    EXPECT_TRUE(l.children[0].args.empty());
    // Output and error output go to null, and input is inherited.
    EXPECT_EQ(l.children[0].output.kind, ProcessOutput::Kind::Null);
    EXPECT_EQ(l.children[0].error_output.kind, ProcessOutput::Kind::Null);
    EXPECT_EQ(l.children[0].input.kind, ProcessInput::Kind::Inherit);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->pid, 4242);

    // The child is still running, so the program is started again detached instead of as a second
    // child.
    open_settings_app(child, l.services);
    EXPECT_EQ(l.children.size(), 1u) << "no second settings application";
    ASSERT_EQ(l.detached.size(), 1u) << "no /usr/bin/open";
    EXPECT_EQ(l.detached[0].program, "/home/u/.claude/bin/havrel-settings")
        << "started again, it hands the activation to the running one";
    EXPECT_TRUE(l.detached[0].args.empty());

    // Once the poll reports an exit, the next choice starts a new child.
    l.running = false;
    open_settings_app(child, l.services);
    EXPECT_EQ(l.children.size(), 2u) << "after it ended, a new one starts";
    EXPECT_EQ(l.detached.size(), 1u);
}

// The real launcher: a settings program that ends at once is reaped without another launch, so
// no zombie waits for the next "Settings…".
TEST(SettingsLauncher, AnEndedSettingsProgramIsReapedAtOnce)
{
    TempHome home;
    const std::filesystem::path program = home.path() / ".claude" / "bin" / "havrel-settings";
    std::filesystem::create_directories(program.parent_path());
    // A real script that exits at once with status 0, in the first place the search looks under
    // the temporary home.
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    SettingsLauncherServices services = system_settings_launcher();
    services.home = home.path();
    std::optional<SettingsChild> child;
    open_settings_app(child, services);
    ASSERT_TRUE(child);
    // The child's procfs entry. Its state field shows whether the process is a zombie.
    const std::string stat = "/proc/" + std::to_string(child->pid) + "/stat";
    auto zombie = [&] {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The state follows ") " after the command name. rfind finds the last ')', so a ')' inside
        // the name does not confuse the parse.
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    // One 10 s bound shared by all three waits below, so a hung child fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // First wait until the process has ended: it is either gone or has become a zombie.
    while ((std::filesystem::exists(stat) && !zombie()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Then wait for any zombie state to clear, which happens only once something reaps the child.
    while (zombie() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(stat)) << "reaped as soon as it ended";
    // The reaping thread records the status an instant after the process is gone.
    std::optional<ExitStatus> ended;
    // The status can appear slightly after the procfs entry vanishes, so poll until it does.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto polled = services.poll_child(child->pid);
        ASSERT_TRUE(polled.ok());
        ended = polled.value();
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended) << "its end is known without another launch";
    // Exit 0 from the script is reported as success.
    EXPECT_TRUE(ended->success());
}

TEST(SettingsLauncher, AFailedStartIsOneLineAndRecordsNothing)
{
    Launcher l;
    // Every start fails with this text. The launcher prints it after the program's name.
    l.refuse = "No such file or directory";
    std::optional<SettingsChild> child;
    ::testing::internal::CaptureStderr();
    open_settings_app(child, l.services);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: failed to launch havrel-settings: No such file or directory\n");
    // A failed start leaves child empty, so the next choice tries a fresh start.
    EXPECT_FALSE(child);
}

} // namespace
} // namespace havrel
