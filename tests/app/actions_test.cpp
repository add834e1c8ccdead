// Clicks, the shortcut slots and the island's own keys: the effect of every action id, the
// approval answers over real held connections, cycling, focusing and highlight mode.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/actions.h"
#include "app/desktop_accessibility.h"
#include "app/dispatch.h"
#include "app/island_render.h"
#include "app/shell_fakes.h"
#include "app/tick_harness.h"
#include "app/tray.h"
#include "intake/socket_server.h"
#include "island/island_content.h"
#include "island/view_modes.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using havrel::testing::FakeHotkeyManager;
using havrel::testing::FakeRunner;
using havrel::testing::FakeWindow;
using havrel::testing::Harness;
using havrel::testing::TempDir;

// Builds a session from testing::session moved created_minute minutes later, with last_update
// equal to created_at; a larger minute makes a newer session, as with "new" at 5 and "old" at 0
// below.
SessionState make_session(std::string id, SessionPhase phase, int created_minute, bool unread = false)
{
    SessionState s = testing::session(std::move(id), std::move(phase), unread);
    s.created_at = s.created_at + std::chrono::minutes(created_minute);
    s.last_update = s.created_at;
    return s;
}

// A phase waiting on a Bash "ls" request with this tool_use_id; resolvable false gives a request
// the island cannot answer, which the answer cases expect to bring the terminal forward instead.
SessionPhase waiting(std::string tool_use_id, bool resolvable = true)
{
    return SessionPhase::waiting_for_approval({ std::move(tool_use_id), "Bash", "ls", resolvable });
}

// A held hook connection: the agent's end goes to PendingApprovals, the test reads the other.
class HeldRequest {
public:
    // Makes a connected Unix stream pair: the test keeps fds[0], and fds[1] goes into the
    // approvals table under tool_use_id, standing for the hook connection the island answers and
    // closes.
    HeldRequest(PendingApprovals& approvals, std::string tool_use_id)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_hook = UniqueFd(fds[0]);
        approvals.hold(std::move(tool_use_id), UniqueFd(fds[1]));
    }
    // Everything the agent wrote, once it has closed its end; none while it is still held.
    std::optional<std::string> answer() const
    {
        std::string text;
        char buffer[256];
        for (;;) {
            // MSG_DONTWAIT makes an open but empty socket return at once instead of blocking the
            // test; data is read in 256-byte pieces until recv returns 0, so a 300-byte answer
            // comes as 256, then 44, then end of stream.
            const ssize_t n = ::recv(m_hook.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                text.append(buffer, std::size_t(n));
                continue;
            }
            // End of stream: the other end was closed. A close with nothing written yields "",
            // which the tests read as closed unanswered, unlike nullopt for still held.
            if (n == 0)
                return text;
            // Every negative return from recv lands here and reads as still held.
            return std::nullopt; // still open
        }
    }

private:
    // The test's end of the pair; destroying the HeldRequest closes it, which is how a case makes
    // the hook command go away.
    UniqueFd m_hook;
};

// 7 pt per byte at any size: enough to lay the cards out.
class PlainText final : public TextSource {
public:
    // Width comes from measure_text_width and height is the size plus 4, so "Allow" at size 12 is
    // 35 by 16; no pixels are produced.
    GlyphEntry rasterize_text_line(std::string_view text, FontWeight, float size, float, float) override
    {
        GlyphEntry entry;
        entry.width = measure_text_width(text, FontWeight::Regular, size, 0);
        entry.height = size + 4;
        return entry;
    }
    GlyphEntry rasterize_path_icon(const PathIcon&, float) override { return {}; }
    // 7 per byte of text, whatever the weight or size.
    float measure_text_width(std::string_view text, FontWeight, float, float) override { return 7.0f * text.size(); }
    // A constant generation, so the scene sees no change of text source between frames.
    std::uint64_t generation() const override { return 0; }
};

// The App with a held-approval table, a terminal whose focus requests are recorded, a fake
// hot-key facility and a launcher that finds a havrel-term executable.
struct ActionHarness : Harness {
    // Every spawn succeeds with pid 4242, and calls() lets the new-terminal test read each command
    // given.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    // Filled by start_thread, one entry per focus request handed on, in order.
    std::vector<std::string> focused; // the session ids handed to the focus worker
    // Non-owning; the fake itself is owned by the hot-key registry made in the constructor, so it
    // lives as long as app.hotkeys.
    FakeHotkeyManager* facility = nullptr;
    TempDir bin;
    // What app.accessibility_trusted reports; it starts false so the highlight button asks first,
    // and a working switch sets it to the value switched to.
    bool trusted = false;
    // When false, switch_accessibility reports failure and trusted stays as it was, for the
    // failure paths.
    bool switch_works = true;
    std::vector<bool> switched; // each switch of the desktop's accessibility, on or off

    ActionHarness()
    {
        app.approvals = std::make_shared<PendingApprovals>();
        TerminalParts parts;
        parts.backend = std::make_shared<TerminalBackend>([] { return std::string("iterm"); });
        parts.focus_request = std::make_shared<FocusRequest>(clock);
        parts.desktop = std::make_shared<DesktopTerminal>();
        runner->on_spawn = [](const Command&) -> Result<pid_t> { return pid_t(4242); };
        parts.runner = runner;
        // The launcher is given bin/havrel as its executable; havrel-term is written beside it as
        // a shell script with mode 0755, and the new-terminal test expects that path as the
        // spawned program.
        parts.executable = bin.path() / "havrel";
        std::ofstream(bin.path() / "havrel-term") << "#!/bin/sh\n";
        ::chmod((bin.path() / "havrel-term").c_str(), 0755);
        // Records the id of the request pending at that moment and starts nothing, so focused
        // lists every session a focus was started for.
        parts.start_thread = [this, request = parts.focus_request](std::function<void()>) {
            focused.push_back(request->pending()->id);
            return false; // no worker: the request stays pending for the next one
        };
        app.terminal = std::make_unique<TerminalFocus>(parts);
        // The raw pointer is taken before the unique_ptr moves into the registry.
        auto fake = std::make_unique<FakeHotkeyManager>();
        facility = fake.get();
        app.hotkeys = std::make_shared<HotkeyRegistry>(std::move(fake), app.hotkey_ids);
        app.accessibility_trusted = [this] { return trusted; };
        // Each call is recorded in switched; trusted follows the requested value only when
        // switch_works is true, and the return says whether it did.
        app.switch_accessibility = [this](bool on) {
            switched.push_back(on);
            if (switch_works)
                trusted = on;
            return switch_works;
        };
    }

    void sessions(std::vector<SessionState> list) { app.store->replace_sessions(std::move(list)); }
    // The list is copied into a function-static so the returned pointer outlives the call; the
    // next find overwrites it, in any harness, so a pointer is only good until then.
    const SessionState* find(const std::string& id) const
    {
        static SessionList keep;
        keep = *app.store->all_sessions();
        for (const SessionState& s : keep) {
            if (s.id == id)
                return &s;
        }
        return nullptr;
    }
    // Dereferences find, so the id must be in the store.
    PhaseKind phase(const std::string& id) const { return find(id)->phase.kind(); }
    // A region covering the whole window with this id, and the click on it.
    void click(std::uint32_t action)
    {
        // One region of 1000 by 1000 at the origin, with the pointer at (10, 10) inside it,
        // replaces whatever was drawn, so handle_click sees exactly this action.
        app.hit_regions = { { 0, 0, 1000, 1000, action } };
        app.island.pointer = { 10, 10 };
        handle_click(app);
    }

    // The island's content for the store as it is now, built, laid out and noted as a frame
    // drawn now does it (the small island's card unless the island is open), whose hit regions
    // the App keeps. The request whose buttons it drew live, if it drew them live.
    std::optional<ActionTarget> frame()
    {
        PlainText text;
        Scene scene(text, 1);
        IslandViewState state;
        // The open view when there is one, otherwise the small island's card, so a closed island
        // still lays out the card a key could answer.
        state.view = app.island.view.is_open() ? app.island.view : IslandView::mini_expanded();
        // The consent question is carried over so the panel draws its answers for press to find.
        state.accessibility_consent = app.island.accessibility_consent;
        const IslandSessions sessions = take_island_sessions(*app.store);
        ContentInputs in(state, sessions);
        // A fixed 500 by 700 area; with PlainText the layout depends only on text length.
        in.width = 500;
        in.height = 700;
        // The live request is chosen before the content is built, and LiveAnswers::only passes
        // just that one, so at most one card's buttons are drawn live.
        const std::optional<ActionTarget> live = live_request(app, now());
        in.live_answers = LiveAnswers::only(live);
        ContentOutputs out;
        const NodeId root = build_island_content(scene, in, out);
        scene.tree().compute_layout(root, { in.width, in.height });
        // Cleared first so the regions are this frame's only, as the App keeps them after a real
        // frame.
        app.hit_regions.clear();
        collect_hit_regions(scene.tree(), root, std::nullopt, app.hit_regions);
        // Notes this frame as shown at now() with the live request; the reading time and the
        // request a later click or key answers come from what is noted here.
        note_shown_frame(app, now(), live);
        // None when no card was drawn or its buttons were drawn dimmed.
        if (!app.shown_requests.drawn || !app.shown_requests.drawn->drawn_live)
            return std::nullopt;
        return app.shown_requests.drawn->request;
    }
    // A frame, the card left on screen for the reading time, and the frame that draws its
    // buttons live.
    void draw()
    {
        // The first frame starts the card's reading time; after exactly answer_reading_time the
        // second draws it live, so tests that need answering buttons use draw rather than one
        // frame.
        frame();
        advance(answer_reading_time);
        frame();
    }
    // A frame of the closed island: no card.
    void draw_closed()
    {
        // Notes a frame with no live request and leaves no regions to press.
        app.hit_regions.clear();
        note_shown_frame(app, now(), std::nullopt);
    }
    // A click in the middle of the drawn region with this id; false when none is drawn.
    bool press(std::uint32_t action)
    {
        // Takes the first region with this action in drawing order and clicks its centre, e.g. a
        // region at (20, 40) of 100 by 30 gets the pointer at (70, 55); with none drawn nothing is
        // clicked.
        for (const HitRegion& region : app.hit_regions) {
            if (region.action == action) {
                app.island.pointer = { region.x + region.w / 2, region.y + region.h / 2 };
                handle_click(app);
                return true;
            }
        }
        return false;
    }
    // A session waiting on the request, with its hook command held.
    std::unique_ptr<HeldRequest> ask(const std::string& id, const std::string& request, int created_minute)
    {
        // Appends to the current sessions rather than replacing them, so earlier requests stay
        // waiting; the returned HeldRequest must be kept, or its connection closes.
        SessionList list = *app.store->all_sessions();
        list.push_back(make_session(id, waiting(request), created_minute));
        sessions(std::move(list));
        return std::make_unique<HeldRequest>(*app.approvals, request);
    }
};

// The island's state that clicks can change, as one line.
std::string state_line(const IslandState& s)
{
    // Puts every field a click may change on one line, so comparing the line before and after
    // shows any change at all.
    std::ostringstream out;
    out << debug_form(s.view) << " tab=" << debug_name(s.tab) << " section=" << int(s.usage_section)
        << " page=" << s.planning_page << " scroll=" << s.scroll_offset << " row=" << s.selected_row
        << " muted=" << s.muted << " pinned=" << s.pinned << " grouped=" << s.grouped
        << " highlight=" << s.highlight_mode << " plan_attention=" << s.plan_attention << " hold=" << s.hold_open;
    return out.str();
}

// A fresh press on the island with its key identified; repeat marks an auto-repeat, which the
// island keys ignore.
WindowEvent key_press(std::uint16_t key, bool repeat = false)
{
    WindowEvent event;
    event.window = WindowId::Island;
    event.kind = WindowEvent::Kind::Key;
    event.pressed = true;
    event.repeat = repeat;
    event.key = key;
    event.key_identified = true;
    return event;
}

// --- hit test

TEST(Click, TheRegionDrawnLastDecidesAndTheDragHandleDoesNothing)
{
    ActionHarness h;
    h.app.island.view = IslandView::expanded();
    // Later regions take precedence: at (15, 15) both contain the pointer, and the handle is
    // listed second.
    h.app.hit_regions = { { 0, 0, 100, 100, action_tab_plan }, { 10, 10, 20, 20, action_drag_handle } };
    h.app.island.pointer = { 15, 15 };
    handle_click(h.app);
    EXPECT_EQ(h.app.island.tab, PanelTab::Sessions) << "the handle lies on top, and the tab under it is not tried";
    h.app.island.pointer = { 30, 30 }; // x < left + width: 30 is outside the handle
    handle_click(h.app);
    EXPECT_EQ(h.app.island.tab, PanelTab::Plan);
    h.app.island.tab = PanelTab::Sessions;
    // At x=100 the point is not less than 0+100, so it is outside the tab region too.
    h.app.island.pointer = { 100, 5 };
    handle_click(h.app);
    EXPECT_EQ(h.app.island.tab, PanelTab::Sessions) << "outside every region nothing happens";
}

// --- the fixed controls

TEST(Click, ControlsThatChangeNothing)
{
    // Each id gets a fresh harness with a scroll offset of 12 set, so a reset or any other change
    // shows in the state line; the bare numbers are ids the test expects to name no control.
    const std::uint32_t ids[] = { action_drag_handle, action_handle_hover_area, action_chevron_hover_area,
        action_resize_grip, usage_meter_action(1), usage_meter_action(4), 3, 11, 16, 0x60000000, 0xFFFFFFFF };
    for (std::uint32_t id : ids) {
        ActionHarness h;
        h.app.island.view = IslandView::expanded();
        h.app.island.scroll_offset = 12;
        const std::string before = state_line(h.app.island);
        h.click(id);
        EXPECT_EQ(state_line(h.app.island), before) << std::hex << id;
    }
}

TEST(Click, CloseSettingsPinAndNewTerminal)
{
    ActionHarness h;
    // A flash with its deadline and an auto-opened island with its auto-close deadline, so
    // collapsing shows every one of them cleared.
    h.app.island.view = IslandView::flash("Copied");
    h.app.island.scroll_offset = 40;
    h.app.island.flash_deadline = h.now() + 1s;
    h.app.island.auto_opened = true;
    h.app.island.auto_close_deadline = h.now() + 1s;
    h.click(action_collapse);
    EXPECT_EQ(h.app.island.view, IslandView::closed());
    EXPECT_EQ(h.app.island.scroll_offset, 0);
    EXPECT_FALSE(h.app.island.flash_deadline);
    EXPECT_FALSE(h.app.island.auto_opened);
    EXPECT_FALSE(h.app.island.auto_close_deadline);

    // Reset first so only the settings click can set the flag.
    h.app.island_needs_redraw = false;
    h.click(action_open_settings);
    EXPECT_TRUE(h.app.island_needs_redraw);

    // The first toggle gives false, so the harness starts pinned.
    h.click(action_toggle_pin);
    EXPECT_FALSE(h.app.island.pinned);
    h.click(action_toggle_pin);
    EXPECT_TRUE(h.app.island.pinned);

    // One spawn of bin/havrel-term whose last argument is "start".
    h.click(action_new_terminal);
    ASSERT_EQ(h.runner->calls().size(), 1u);
    EXPECT_EQ(h.runner->calls()[0].command.program, (h.bin.path() / "havrel-term").string());
    EXPECT_EQ(h.runner->calls()[0].command.args.back(), "start");
}

TEST(Click, Mute)
{
    struct Case {
        const char* name;
        bool muted_before;
        bool pointer_inside;
        bool unread;
        PanelTab tab;
        IslandView view_after;
    };
    // Muting closes an open island unless the pointer is inside; unmuting opens the Sessions tab
    // only when a session is unread.
    const Case cases[] = {
        { "muting closes the island", false, false, false, PanelTab::Sessions, IslandView::closed() },
        { "muting with the pointer inside keeps it open", false, true, false, PanelTab::Sessions,
            IslandView::expanded() },
        { "unmuting with nothing unread changes nothing", true, false, false, PanelTab::Plan, IslandView::expanded() },
        { "unmuting with an unread session opens the Sessions tab", true, false, true, PanelTab::Plan,
            IslandView::expanded() },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        // One idle session, unread as the case says.
        h.sessions({ make_session("a", SessionPhase::idle(), 0, c.unread) });
        h.app.island.view = IslandView::expanded();
        h.app.island.muted = c.muted_before;
        h.app.island.pointer_inside = c.pointer_inside;
        h.app.island.tab = c.tab;
        // A scroll offset and plan attention are set so the unread case shows them reset and the
        // other unmute case shows them kept.
        h.app.island.scroll_offset = 25;
        h.app.island.plan_attention = true;
        h.click(action_toggle_mute);
        EXPECT_NE(h.app.island.muted, c.muted_before) << c.name;
        EXPECT_EQ(h.app.island.view, c.view_after) << c.name;
        // Only the unmute cases check the tab; the muting cases are judged by muted and the view
        // alone.
        if (c.muted_before && c.unread) {
            EXPECT_EQ(h.app.island.tab, PanelTab::Sessions) << c.name;
            EXPECT_EQ(h.app.island.scroll_offset, 0) << c.name;
            EXPECT_FALSE(h.app.island.plan_attention) << c.name;
        } else if (c.muted_before) {
            EXPECT_EQ(h.app.island.tab, c.tab) << c.name;
            EXPECT_EQ(h.app.island.scroll_offset, 25) << c.name;
        }
    }
}

TEST(Click, HighlightWithoutAccessibilityAsksFirstAndSwitchesNothingBeforeTheAnswer)
{
    ActionHarness h;
    h.app.island.view = IslandView::expanded();
    // trusted is false, so the click opens the question instead of starting highlight mode.
    h.click(action_toggle_highlight);
    EXPECT_TRUE(h.app.island.accessibility_consent) << "the panel asks";
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_TRUE(h.switched.empty()) << "no desktop setting changes before the answer";
    EXPECT_TRUE(h.facility->grabs.empty());
    EXPECT_EQ(h.app.island.view, IslandView::expanded());

    // The question as the panel draws it: what is switched on, why, and the three answers.
    h.draw();
    // press needs the answers drawn, so a failed press means the panel did not draw that button.
    ASSERT_TRUE(h.press(action_accessibility_not_now));
    EXPECT_FALSE(h.app.island.accessibility_consent);
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_TRUE(h.switched.empty()) << "Not Now switches nothing";

    // The button again closes the question as well.
    h.click(action_toggle_highlight);
    h.click(action_toggle_highlight);
    EXPECT_FALSE(h.app.island.accessibility_consent);
    EXPECT_TRUE(h.switched.empty());

    // Switching on fails (no accessibility bus): a flash says so and highlight mode stays off.
    h.switch_works = false;
    h.click(action_toggle_highlight);
    h.draw();
    ASSERT_TRUE(h.press(action_accessibility_keep_on));
    EXPECT_EQ(h.switched, std::vector<bool> { true });
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_EQ(h.app.island.view, IslandView::flash("Desktop accessibility could not be switched on"));
    // The failure flash lasts 1400 ms from the click.
    EXPECT_EQ(h.app.island.flash_deadline, h.now() + 1400ms);
    EXPECT_TRUE(h.facility->grabs.empty());
}

TEST(Click, AccessibilitySwitchedOnKeepsOnOrGoesOffWhenHighlightingEnds)
{
    struct Case {
        std::uint32_t answer;
        std::vector<bool> switched_after_leaving;
    };
    // Keep On leaves the setting on after highlighting ends; While Highlighting switches it back
    // off, adding a false.
    for (const Case& c : { Case { action_accessibility_keep_on, { true } },
             Case { action_accessibility_while_highlighting, { true, false } } }) {
        ActionHarness h;
        h.app.island.view = IslandView::expanded();
        h.click(action_toggle_highlight);
        h.draw();
        ASSERT_TRUE(h.press(c.answer));
        EXPECT_EQ(h.switched, std::vector<bool> { true }) << c.answer;
        EXPECT_TRUE(h.app.island.highlight_mode) << "highlight mode starts at once";
        EXPECT_FALSE(h.app.island.accessibility_consent);
        // A Space hot key is registered once highlight mode starts.
        EXPECT_TRUE(h.app.space_hotkey_id);
        dispatch_event(h.app, key_press(53), h.now()); // Escape
        EXPECT_FALSE(h.app.island.highlight_mode);
        EXPECT_EQ(h.switched, c.switched_after_leaving) << c.answer;
        // Once on, the button starts highlight mode without asking again; a second run leaves
        // the setting as it is.
        if (c.answer == action_accessibility_keep_on) {
            // trusted is now true, so the click goes straight to highlight mode, and toggling it
            // off again adds no switch.
            h.click(action_toggle_highlight);
            EXPECT_TRUE(h.app.island.highlight_mode);
            EXPECT_FALSE(h.app.island.accessibility_consent);
            h.click(action_toggle_highlight);
            EXPECT_EQ(h.switched, std::vector<bool> { true });
        }
    }
}

// While Highlighting keeps a record of its choice in the state folder for as long as the setting
// is on, so that a start after an end that ran no code switches it off; Keep On keeps none.
TEST(Click, WhileHighlightingIsRecordedUntilTheSettingIsOffAgain)
{
    struct Case {
        const char* name;
        std::uint32_t answer;
        bool switch_on_works;
        bool switch_off_works;
        bool recorded_while_on;
        bool recorded_after_leaving;
    };
    const Case cases[] = {
        { "While Highlighting", action_accessibility_while_highlighting, true, true, true, false },
        { "While Highlighting, the switch back fails: kept for the next start", action_accessibility_while_highlighting,
            true, false, true, true },
        { "While Highlighting, the switch on fails", action_accessibility_while_highlighting, false, true, false,
            false },
        { "Keep On", action_accessibility_keep_on, true, true, false, false },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        TempDir state;
        // A fresh state folder per case, so a record left by one case cannot reach the next.
        const fs::path record = state.path() / accessibility_record_name;
        h.app.accessibility_record = record;
        h.switch_works = c.switch_on_works;
        h.app.island.view = IslandView::expanded();
        h.click(action_toggle_highlight);
        h.draw();
        ASSERT_TRUE(h.press(c.answer)) << c.name;
        EXPECT_EQ(fs::exists(record), c.recorded_while_on) << c.name;
        if (c.recorded_while_on) {
            struct stat st { };
            ASSERT_EQ(::stat(record.c_str(), &st), 0);
            // The record is readable and writable by its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        }
        // Whether switching back off works decides whether the record outlives leaving.
        h.switch_works = c.switch_off_works;
        dispatch_event(h.app, key_press(53), h.now()); // Escape
        EXPECT_EQ(fs::exists(record), c.recorded_after_leaving) << c.name;
    }

    // The record cannot be written: nothing is switched on, as nothing could switch it off.
    ActionHarness h;
    // A folder that does not exist, so the record cannot be written.
    h.app.accessibility_record = fs::path("/nonexistent/state") / accessibility_record_name;
    h.app.island.view = IslandView::expanded();
    h.click(action_toggle_highlight);
    h.draw();
    ASSERT_TRUE(h.press(action_accessibility_while_highlighting));
    // Nothing is switched: the failed write stops the switch from being tried at all.
    EXPECT_TRUE(h.switched.empty());
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_EQ(h.app.island.view, IslandView::flash("Desktop accessibility could not be switched on"));
}

TEST(Click, AStartAfterAnEndThatRanNoCodeSwitchesTheRecordedSettingOff)
{
    TempDir state;
    const fs::path record = state.path() / accessibility_record_name;
    std::vector<bool> switched;
    bool works = false;
    // Records each request and reports success only when works is true.
    const auto switch_accessibility = [&](bool on) {
        switched.push_back(on);
        return works;
    };
    // No record file: the function calls nothing.
    switch_off_recorded_accessibility(record, switch_accessibility);
    EXPECT_TRUE(switched.empty()) << "no record, nothing switched";

    // Any record file counts; its content here is just "{}".
    std::ofstream(record) << "{}";
    switch_off_recorded_accessibility(record, switch_accessibility);
    EXPECT_EQ(switched, std::vector<bool> { false });
    EXPECT_TRUE(fs::exists(record)) << "the switch failed: the next start tries again";
    works = true;
    // Once the switch works the record is removed, so a later start switches nothing.
    switch_off_recorded_accessibility(record, switch_accessibility);
    EXPECT_EQ(switched, (std::vector<bool> { false, false }));
    EXPECT_FALSE(fs::exists(record));
}

TEST(Click, TheQuestionGoesWithThePanel)
{
    ActionHarness h;
    h.app.island.view = IslandView::expanded();
    h.click(action_toggle_highlight);
    ASSERT_TRUE(h.app.island.accessibility_consent);
    close_island(h.app.island);
    // close_island alone is not checked; the pass after it drops the question.
    h.pass();
    EXPECT_FALSE(h.app.island.accessibility_consent);
    EXPECT_TRUE(h.switched.empty());
}

TEST(Click, HighlightGrabsSpaceWhileOnAndEveryWayOutReleasesIt)
{
    // Switched off by its button, by Escape on the island, and by the Space hot key's note
    // input (which takes the keys itself).
    for (int way = 0; way < 3; ++way) {
        ActionHarness h;
        h.trusted = true;
        // A throttle time is set so the test can see starting highlight mode clear it.
        h.app.highlight_throttle = h.now();
        h.click(action_toggle_highlight);
        ASSERT_TRUE(h.app.island.highlight_mode);
        EXPECT_FALSE(h.app.highlight_throttle) << "the next tick queries at once";
        ASSERT_TRUE(h.app.space_hotkey_id);
        EXPECT_TRUE(h.facility->grabbed(57, 0)) << "bare Space";
        // Note text and a capture are set so the first two ways show that leaving clears them.
        h.app.note_text = "note";
        h.app.last_capture = "{}";
        if (way == 0) {
            h.click(action_toggle_highlight);
        } else if (way == 1) {
            dispatch_event(h.app, key_press(53), h.now()); // Escape
        } else {
            // tap reports whether a grab matched; Space with no modifiers is grabbed while
            // highlighting.
            ASSERT_TRUE(h.facility->tap(57, 0));
            h.pass();
            EXPECT_TRUE(h.app.note_input) << "Space begins the note";
            EXPECT_TRUE(h.app.note_text.empty());
            EXPECT_TRUE(h.app.island.highlight_mode);
        }
        EXPECT_FALSE(h.app.space_hotkey_id) << way;
        EXPECT_TRUE(h.facility->grabs.empty()) << way;
        // The note input keeps highlight mode on, so only the first two ways check that it ended
        // and the text was cleared.
        if (way < 2) {
            EXPECT_FALSE(h.app.island.highlight_mode) << way;
            EXPECT_TRUE(h.app.note_text.empty()) << way;
            EXPECT_TRUE(h.app.last_capture.empty()) << way;
        }
    }
}

TEST(Click, GroupingKeepsTheSelectionInsideTheList)
{
    ActionHarness h;
    h.sessions({ make_session("a", SessionPhase::processing(), 0), make_session("b", SessionPhase::processing(), 1) });
    // Row 5 is past two sessions; grouping clamps it to 1, the last row, and with no sessions to
    // 0.
    h.app.island.selected_row = 5;
    h.click(action_toggle_grouping);
    EXPECT_TRUE(h.app.island.grouped);
    EXPECT_EQ(h.app.island.selected_row, 1u);
    h.sessions({});
    h.click(action_toggle_grouping);
    EXPECT_EQ(h.app.island.selected_row, 0u);
}

TEST(Click, TabsPagesAndSections)
{
    ActionHarness h;
    h.app.island.view = IslandView::expanded();
    h.app.island.tab = PanelTab::Sessions;
    h.app.island.scroll_offset = 30;
    h.click(action_tab_sessions);
    EXPECT_EQ(h.app.island.scroll_offset, 30) << "the tab it is already on: nothing";

    h.app.island.tab = PanelTab::Usage;
    h.click(action_tab_plan);
    EXPECT_EQ(h.app.island.tab, PanelTab::Plan);
    EXPECT_EQ(h.app.island.scroll_offset, 0) << "Plan from Usage starts at the top";

    h.app.island.plan_attention = true;
    h.click(action_tab_sessions);
    EXPECT_FALSE(h.app.island.plan_attention) << "choosing Sessions clears the plan attention";

    // Three pages are numbered 0 to 2, so page 3 is ignored.
    h.app.island.planning_page_count = 3;
    h.app.island.scroll_offset = 18;
    h.click(planning_page_action(2));
    EXPECT_EQ(h.app.island.planning_page, 2u);
    EXPECT_EQ(h.app.island.scroll_offset, 18) << "a page keeps the scroll offset";
    h.click(planning_page_action(3));
    EXPECT_EQ(h.app.island.planning_page, 2u) << "past the page count: nothing";

    h.click(usage_section_action(3));
    EXPECT_EQ(h.app.island.usage_section, 3);
    EXPECT_EQ(h.app.island.scroll_offset, 18) << "a section keeps the scroll offset";
}

TEST(Click, SessionRowsAndDots)
{
    struct Case {
        const char* name;
        IslandView view;
        PanelTab tab;
        std::uint32_t action;
        std::optional<std::string> focused; // as handed to the focus worker
    };
    // Rows count newest first: row 0 is "new", row 1 is "old" and row 2 is past the end; the small
    // island has only its one card, the waiting session's.
    const Case cases[] = {
        { "row 1 of the Sessions list", IslandView::expanded(), PanelTab::Sessions, session_row_action(1), "old" },
        { "the dot of row 0", IslandView::expanded(), PanelTab::Sessions, session_dot_action(0), "new" },
        { "a row past the end", IslandView::expanded(), PanelTab::Sessions, session_row_action(2), std::nullopt },
        { "a row on the Plan tab", IslandView::expanded(), PanelTab::Plan, session_row_action(0), std::nullopt },
        { "the small island's card names the session it shows", IslandView::mini_expanded(), PanelTab::Sessions,
            session_row_action(0), "old" },
        { "the card's dot, after the Plan tab was last open", IslandView::mini_expanded(), PanelTab::Plan,
            session_dot_action(0), "old" },
        { "the small island has no row 1", IslandView::mini_expanded(), PanelTab::Sessions, session_row_action(1),
            std::nullopt },
        { "the open panel's approval card's dot names the card's session", IslandView::expanded(), PanelTab::Sessions,
            action_approval_card_dot, "old" },
        { "that dot on the Plan tab too", IslandView::expanded(), PanelTab::Plan, action_approval_card_dot, "old" },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        // "new" is the newer session; "old" waits for approval and so is the card's session.
        h.sessions({ make_session("new", SessionPhase::processing(), 5, true),
            make_session("old", waiting("toolu_1"), 0, true) });
        h.app.island.view = c.view;
        h.app.island.tab = c.tab;
        // The approval card's dot carries the drawn card's target, so it needs a drawn frame and a
        // press on that region rather than a full-window click.
        if (c.action == action_approval_card_dot) {
            h.draw();
            ASSERT_TRUE(h.press(c.action)) << c.name;
        } else {
            h.click(c.action);
        }
        // A focus hands the id to the worker once, marks the session read and records it as the
        // focus target.
        if (c.focused) {
            ASSERT_EQ(h.focused.size(), 1u) << c.name;
            EXPECT_EQ(h.focused[0], *c.focused) << c.name;
            const std::string id = *c.focused;
            EXPECT_FALSE(h.find(id)->is_unread) << c.name << ": marked read";
            EXPECT_EQ(h.app.island.focus_target_id, id) << c.name;
        } else {
            EXPECT_TRUE(h.focused.empty()) << c.name;
        }
    }

    // A newer request arrives between the frame and the click: the dot names the card drawn.
    ActionHarness h;
    // "drawn" is the only request at the frame; "arrived" is newer but never drawn.
    auto drawn = h.ask("drawn", "toolu_drawn", 0);
    h.app.island.view = IslandView::expanded();
    h.draw();
    auto arrived = h.ask("arrived", "toolu_arrived", 5);
    ASSERT_TRUE(h.press(action_approval_card_dot));
    EXPECT_EQ(h.app.island.focus_target_id, "drawn");
}

// A click on a session hands the keyboard to its terminal; the island takes it only for
// its own controls, so it cannot take it back from the terminal brought forward an instant
// before the button came up.
TEST(Click, OnlyClicksOffSessionsGiveTheIslandTheKeyboard)
{
    struct Case {
        std::uint32_t action;
        bool focused;
        const char* why;
    };
    // Session cards and dots leave the keyboard with the terminal; tabs and header buttons give it
    // to the island.
    const Case cases[] = {
        { session_row_action(0), false, "a session's card" },
        { session_dot_action(0), false, "a session's dot" },
        { action_tab_plan, true, "a tab" },
        { action_toggle_mute, true, "a header button" },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        h.sessions({ make_session("s", SessionPhase::processing(), 0, true) });
        h.app.island.view = IslandView::expanded();
        h.app.hit_regions = { { 0, 0, 1000, 1000, c.action } };
        h.app.island.pointer = { 10, 10 };
        // A mouse-button press sent through dispatch_event, as a real click arrives, rather than
        // handle_click.
        WindowEvent press;
        press.window = WindowId::Island;
        press.kind = WindowEvent::Kind::MouseButton;
        press.pressed = true;
        dispatch_event(h.app, press, h.now());
        EXPECT_EQ(h.window->focused, c.focused) << c.why;
    }
}

// --- answering permission requests

TEST(Approval, TheButtonsAnswerTheRequestTheirCardShows)
{
    for (std::uint32_t action : { action_approval_allow, action_approval_deny }) {
        ActionHarness h;
        // "newer" (minute 3) is drawn first, so the first answer goes to it.
        auto older = h.ask("older", "toolu_old", 0);
        auto newer = h.ask("newer", "toolu_new", 3);
        h.draw();
        ASSERT_TRUE(h.press(action));
        const bool allow = action == action_approval_allow;
        // answer is every byte written before the close: the decision as JSON.
        EXPECT_EQ(newer->answer(), allow ? R"({"decision":"allow"})" : R"({"decision":"deny"})")
            << "the card shows the newest request";
        EXPECT_EQ(older->answer(), std::nullopt) << "the older request is still held";
        EXPECT_EQ(h.phase("newer"), PhaseKind::Processing);
        EXPECT_EQ(h.phase("older"), PhaseKind::WaitingForApproval);
        // The session has no codex_session_id, so answering brings no terminal forward.
        EXPECT_TRUE(h.focused.empty()) << "a Claude session's terminal is not touched";
        EXPECT_TRUE(h.app.island_needs_redraw);

        // The next frame shows the older one, and the other button answers it.
        h.draw();
        ASSERT_TRUE(h.press(allow ? action_approval_deny : action_approval_allow));
        EXPECT_EQ(older->answer(), allow ? R"({"decision":"deny"})" : R"({"decision":"allow"})");
        EXPECT_EQ(h.phase("older"), PhaseKind::Processing);
        // Both answered: the table is empty and the store has no pending approval.
        EXPECT_EQ(h.app.approvals->size(), 0u);
        EXPECT_FALSE(h.app.store->pending_approval_snapshot());
    }
}

TEST(Approval, AClickAnswersTheDrawnRequestOrNothingWhenItHasGone)
{
    // Requests that arrive between the frame and the click: a newer session's, which the next
    // frame would show first, and, for the drawn session, a request that replaces the drawn one.
    {
        ActionHarness h;
        auto drawn = h.ask("drawn", "toolu_drawn", 0);
        h.draw();
        // "arrived" comes after the frame and is newer, so a fresh frame would show it first.
        auto arrived = h.ask("arrived", "toolu_arrived", 5);
        ASSERT_TRUE(h.press(action_approval_allow));
        EXPECT_EQ(drawn->answer(), R"({"decision":"allow"})") << "the request the user saw";
        EXPECT_EQ(arrived->answer(), std::nullopt) << "a request the user never saw is not answered";
        EXPECT_EQ(h.phase("arrived"), PhaseKind::WaitingForApproval);
    }
    for (std::uint32_t action : { action_approval_allow, action_approval_deny }) {
        ActionHarness h;
        auto first = h.ask("s", "toolu_first", 0);
        h.draw();
        // Same session id, new request id: the drawn target names toolu_first, which is no longer
        // held.
        h.sessions({ make_session("s", waiting("toolu_second"), 0) });
        HeldRequest second(*h.app.approvals, "toolu_second");
        ASSERT_TRUE(h.press(action));
        EXPECT_EQ(second.answer(), std::nullopt) << "the drawn request was replaced: the click answers nothing";
        EXPECT_EQ(h.phase("s"), PhaseKind::WaitingForApproval);
    }
    {
        ActionHarness h;
        auto gone = h.ask("s", "toolu_1", 0);
        h.draw();
        // The session stops waiting before the click; press still finds the drawn button and
        // returns true.
        h.sessions({ make_session("s", SessionPhase::processing(), 0) });
        EXPECT_TRUE(h.press(action_approval_allow));
        EXPECT_EQ(h.phase("s"), PhaseKind::Processing) << "answered in the terminal meanwhile: nothing happens";
        EXPECT_EQ(gone->answer(), std::nullopt);
    }
}

// The watch runs after every change of the store or of the held requests, whichever made
// it, and not only after passes that applied events.
TEST(Approval, ThePassWatchesEveryChangeOfTheStoreAndTheHeldRequests)
{
    struct Case {
        const char* name;
        std::function<void(ActionHarness&, std::unique_ptr<HeldRequest>&)> change;
        bool closed; // the held connection is closed unanswered
        bool resolvable; // the session still waits and the island can answer it
    };
    const Case cases[] = {
        { "the sessions are cleared", [](ActionHarness& h, auto&) { h.app.store->clear_sessions(); }, true, false },
        { "the sessions are replaced",
            [](ActionHarness& h, auto&) { h.sessions({ make_session("s", SessionPhase::processing(), 0) }); }, true,
            false },
        { "the request is answered in the terminal",
            [](ActionHarness& h, auto&) { h.app.store->mark_approval_answered("s", "toolu_1"); }, true, false },
        { "the hook command goes", [](ActionHarness&, auto& held) { held.reset(); }, false, false },
        { "the connection is taken", [](ActionHarness& h, auto&) { (void)h.app.approvals->take("toolu_1"); }, true,
            false },
        { "nothing changes", [](ActionHarness&, auto&) {}, false, true },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        auto held = h.ask("s", "toolu_1", 0);
        // The request must still be held after two passes with no change; only then is the change
        // made.
        h.pass();
        h.pass();
        ASSERT_TRUE(h.app.approvals->contains("toolu_1")) << c.name;
        c.change(h, held);
        h.pass();
        if (held) {
            // A closed held connection reads "", one still open nullopt; when the hook command
            // itself went, held is null and nothing is read.
            EXPECT_EQ(held->answer(), c.closed ? std::optional<std::string>("") : std::nullopt) << c.name;
        }
        const SessionState* s = h.find("s");
        // Resolvable only when the session exists, waits on an approval and that approval is
        // marked resolvable.
        const bool resolvable = s && s->phase.approval() && s->phase.approval()->resolvable;
        EXPECT_EQ(resolvable, c.resolvable) << c.name;
        // The request stays in the table exactly when the session can still be answered.
        EXPECT_EQ(h.app.approvals->contains("toolu_1"), c.resolvable) << c.name;
    }
}

TEST(Approval, AnswerCases)
{
    struct Case {
        const char* name;
        bool resolvable;
        bool codex;
        bool demo;
        std::function<void(ActionHarness&)> act;
        std::optional<std::string> written; // none: the connection stays held, unanswered
        std::vector<std::string> focused;
        PhaseKind phase = PhaseKind::Processing;
    };
    // click presses a drawn region, slot runs a hot-key slot directly; slot 0 allows and slot 1
    // denies.
    auto click = [](std::uint32_t id) { return [id](ActionHarness& h) { EXPECT_TRUE(h.press(id)); }; };
    auto slot = [](std::uint8_t s) { return [s](ActionHarness& h) { handle_hotkey(h.app, s); }; };
    const Case cases[] = {
        { "the first slot allows", true, false, false, slot(0), R"({"decision":"allow"})", {} },
        { "the second slot denies, without a reason", true, false, false, slot(1), R"({"decision":"deny"})", {} },
        { "Open on a request the island cannot answer brings the terminal forward", false, false, false,
            click(action_approval_allow), std::nullopt, { "s" } },
        { "the first slot on it brings the terminal forward and leaves it waiting", false, false, false, slot(0),
            std::nullopt, { "s" }, PhaseKind::WaitingForApproval },
        { "the second slot on it does nothing", false, false, false, slot(1), std::nullopt, {},
            PhaseKind::WaitingForApproval },
        { "Deny answers even a request marked unanswerable", false, false, false, click(action_approval_deny),
            R"({"decision":"deny"})", {} },
        { "a Codex session's terminal comes forward first", true, true, false, click(action_approval_allow),
            R"({"decision":"allow"})", { "s" } },
        { "demo Allow only moves the phase", true, false, true, click(action_approval_allow), std::nullopt, {} },
        { "demo Deny only moves the phase", true, false, true, click(action_approval_deny), std::nullopt, {} },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        // Every case uses one session "s" waiting on toolu_1, answerable as the case says.
        SessionState s = make_session("s", waiting("toolu_1", c.resolvable), 0);
        // A codex_session_id makes the island bring the terminal forward before answering.
        if (c.codex)
            s.codex_session_id = "0199-codex";
        h.sessions({ s });
        // With demo on, an answer moves the phase but writes nothing to the held connection.
        h.app.demo->store(c.demo);
        HeldRequest held(*h.app.approvals, "toolu_1");
        h.draw();
        // An unanswerable card is drawn as Open only, so a Deny region with its target is added
        // for press to find.
        if (!c.resolvable)
            h.app.hit_regions.push_back(
                { 0, 0, 1, 1, action_approval_deny, ActionTarget { "s", "toolu_1" } }); // drawn as Open only
        c.act(h);
        // nullopt means the connection is still open; focused records each terminal brought
        // forward.
        EXPECT_EQ(held.answer(), c.written) << c.name;
        EXPECT_EQ(h.phase("s"), c.phase) << c.name;
        EXPECT_EQ(h.focused, c.focused) << c.name;
    }
}

TEST(Approval, AKeyAnswersOnlyARequestTheIslandHasShown)
{
    ActionHarness h;
    auto unseen = h.ask("s", "toolu_1", 0);
    // Before any frame the key opens the closed island on the card and answers nothing.
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(unseen->answer(), std::nullopt) << "no frame has shown it";
    EXPECT_EQ(h.phase("s"), PhaseKind::WaitingForApproval);
    EXPECT_EQ(h.app.island.view, IslandView::mini_expanded()) << "the closed island opens on its card";
    EXPECT_TRUE(h.focused.empty()) << "and the key selects no session";

    // draw lets the card stand for the reading time; closing afterwards keeps it counted as shown.
    h.draw();
    h.app.island.view = IslandView::closed();
    h.draw_closed();
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(unseen->answer(), R"({"decision":"allow"})") << "shown before the island closed";

    // The drawn request was replaced by one the island has not shown: nothing is answered.
    auto first = h.ask("t", "toolu_2", 1);
    h.draw();
    // The same session now waits on toolu_3, which no frame has shown; a new draw is needed before
    // the second slot denies it.
    h.sessions({ make_session("t", waiting("toolu_3"), 1) });
    HeldRequest replaced(*h.app.approvals, "toolu_3");
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(replaced.answer(), std::nullopt);
    EXPECT_EQ(h.phase("t"), PhaseKind::WaitingForApproval);
    h.draw();
    handle_hotkey(h.app, slot_focus_previous);
    EXPECT_EQ(replaced.answer(), R"({"decision":"deny"})");
}

// A card that appears or changes under the pointer: its buttons and keys answer nothing until it
// has stood on screen, unchanged, for the reading time.
TEST(Approval, ACardAnswersOnlyOnceItHasStoodOnScreenForTheReadingTime)
{
    ActionHarness h;
    auto a = h.ask("a", "toolu_a", 0);
    h.draw();
    ASSERT_TRUE(h.app.shown_requests.drawn && h.app.shown_requests.drawn->drawn_live) << "A's card is live";

    // B (a newer session) asks: the next frame draws B's card in A's place, its buttons dimmed.
    auto b = h.ask("b", "toolu_b", 5);
    // B's card is new in this frame, so its buttons are dimmed.
    EXPECT_EQ(h.frame(), std::nullopt) << "no button is live in the frame that shows B";
    h.advance(300ms);
    // At 300 ms neither a click, the first slot nor J answers B.
    ASSERT_TRUE(h.press(action_approval_allow));
    handle_hotkey(h.app, slot_focus_last);
    dispatch_event(h.app, key_press(38), h.now()); // J on the small island
    // 300 ms plus the reading time less 301 ms leaves B 1 ms short, so Deny still answers nothing.
    h.advance(answer_reading_time - 300ms - 1ms);
    ASSERT_TRUE(h.press(action_approval_deny));
    EXPECT_EQ(a->answer(), std::nullopt) << "A's request is not under the buttons any more";
    EXPECT_EQ(b->answer(), std::nullopt) << "B's card has not stood long enough";
    EXPECT_EQ(h.phase("b"), PhaseKind::WaitingForApproval);
    EXPECT_TRUE(h.focused.empty()) << "and the keys selected no session";

    // The extra 1 ms brings B to exactly the reading time, and the next frame draws it live.
    h.advance(1ms);
    EXPECT_EQ(h.frame(), (ActionTarget { "b", "toolu_b" })) << "the frame at the reading time draws B live";
    ASSERT_TRUE(h.press(action_approval_allow));
    EXPECT_EQ(b->answer(), R"({"decision":"allow"})") << "the request now shown";
    EXPECT_EQ(a->answer(), std::nullopt);
}

TEST(Approval, TheReadingTimeStartsAgainWhenTheCardChangesMovesOrTheIslandMoves)
{
    struct Case {
        const char* name;
        std::function<void(ActionHarness&)> change;
    };
    // Each change restarts the reading time: a new request id, a new summary, a new applied window
    // frame or a running spring.
    const Case cases[] = {
        { "the request is replaced by another of the same session",
            [](ActionHarness& h) { h.sessions({ make_session("s", waiting("toolu_2"), 0) }); } },
        { "the card's summary changes",
            [](ActionHarness& h) {
                h.sessions({ make_session(
                    "s", SessionPhase::waiting_for_approval({ "toolu_1", "Bash", "rm -rf build", true }), 0) });
            } },
        { "the window moves",
            [](ActionHarness& h) {
                h.app.island.applied_frame = RectF { 40, 0, 472, 157 };
            } },
        { "the island animates",
            [](ActionHarness& h) {
                h.app.island.spring.run({ 520, 0, 472, 157 }, { 474, 0, 564, 300 }, 0.5f);
            } },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        // A starting window frame, so the window-move case has one to move from.
        h.app.island.applied_frame = RectF { 520, 0, 472, 157 };
        h.ask("s", "toolu_1", 0);
        h.draw();
        ASSERT_TRUE(h.app.shown_requests.drawn && h.app.shown_requests.drawn->drawn_live) << c.name;
        c.change(h);
        EXPECT_EQ(h.frame(), std::nullopt) << c.name;
        // 1 ms short of the reading time after the change, the card is not yet live.
        h.advance(answer_reading_time - 1ms);
        h.frame();
        const ActionTarget shown = h.app.shown_requests.drawn->request;
        EXPECT_FALSE(answer_is_live(h.app.shown_requests, shown, h.now(), ReadingPace::Read))
            << c.name << ": the time starts at the change";
        // Only the animation case is moving: while it runs even a further second counts nothing,
        // and set_at ends the move at its target.
        if (h.app.island.spring.is_moving()) {
            h.advance(1s);
            h.frame();
            EXPECT_FALSE(answer_is_live(h.app.shown_requests, shown, h.now(), ReadingPace::Read))
                << c.name << ": nor runs while the island moves";
            h.app.island.spring.set_at(*h.app.island.spring.to);
            h.frame();
        }
        // A full reading time after the last change, the card is live.
        h.advance(answer_reading_time);
        EXPECT_TRUE(h.frame()) << c.name;
        EXPECT_TRUE(answer_is_live(h.app.shown_requests, shown, h.now(), ReadingPace::Read)) << c.name;
    }
}

TEST(Approval, AKeyWithTheIslandClosedAnswersOnlyACardThatStoodForTheReadingTime)
{
    ActionHarness h;
    auto held = h.ask("s", "toolu_1", 0);
    h.app.island.view = IslandView::mini_expanded();
    // One frame of the small card, then closed 10 ms before the reading time ran out.
    h.frame();
    h.advance(answer_reading_time - 10ms);
    h.app.island.view = IslandView::closed();
    h.draw_closed(); // closed before it could be read
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(held->answer(), std::nullopt);
    EXPECT_EQ(h.app.island.view, IslandView::mini_expanded()) << "the key opens the card instead";

    h.draw(); // shown whole, then closed
    h.app.island.view = IslandView::closed();
    h.draw_closed();
    // Once read, a minute of the island closed does not stop the key from answering.
    h.advance(1min);
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(held->answer(), R"({"decision":"allow"})");
}

// The ways the island's card leaves the screen while its request waits. Frames may still be
// drawn (into a window the screen does not show): none of them counts as shown.
struct OffScreen {
    const char* name;
    std::function<void(ActionHarness&)> leave; // the card leaves the screen
    // nullptr means the window cannot come back, and the test stops after the key.
    std::function<void(ActionHarness&)> come_back; // it is shown again; none: it cannot be
};

const OffScreen off_screen_cases[] = {
    { "Hide Havrel", [](ActionHarness& h) { toggle_hidden(h.app); }, [](ActionHarness& h) { toggle_hidden(h.app); } },
    { "another client unmaps the window", [](ActionHarness& h) { h.window->visible = false; },
        [](ActionHarness& h) { h.window->visible = true; } },
    { "another client destroys the window, which is made again",
        [](ActionHarness& h) {
            h.app.island.applied_frame = RectF { 520, 0, 472, 157 };
            // Each new window replaces h.window, so later steps see the window made again.
            h.app.create_window = [&h](const OverlayWindowOptions&) -> Result<std::unique_ptr<OverlayWindow>> {
                auto made = std::make_unique<FakeWindow>();
                h.window = made.get();
                return std::unique_ptr<OverlayWindow>(std::move(made));
            };
            WindowEvent destroyed;
            destroyed.window = WindowId::Island;
            destroyed.kind = WindowEvent::Kind::Destroyed;
            // Cleared first, so the ASSERT below shows a new window was made.
            h.window = nullptr;
            dispatch_event(h.app, destroyed, h.now());
            ASSERT_TRUE(h.window) << "made again at once";
            h.window->visible = false; // the server has not mapped it yet
        },
        [](ActionHarness& h) { h.window->visible = true; } },
    { "the window's connection is lost and cannot be made again",
        [](ActionHarness& h) {
            h.app.island.applied_frame = RectF { 520, 0, 472, 157 };
            // Creation always fails, so the App is left with no island window.
            h.app.create_window = [](const OverlayWindowOptions&) -> Result<std::unique_ptr<OverlayWindow>> {
                return make_error("cannot open display");
            };
            WindowEvent destroyed;
            destroyed.window = WindowId::Island;
            destroyed.kind = WindowEvent::Kind::Destroyed;
            h.window = nullptr;
            dispatch_event(h.app, destroyed, h.now());
            ASSERT_FALSE(h.app.island_window.window);
        },
        nullptr },
};

// A card the screen does not show is not read, however long frames are drawn for it; a key
// answers nothing then. Once shown again, its time starts at the first frame the screen shows.
TEST(Approval, AKeyAnswersNothingWhileTheCardIsOffScreen)
{
    for (const OffScreen& c : off_screen_cases) {
        // Each way off screen is tried with the card kept up and with the island closed.
        for (const IslandView& view : { IslandView::mini_expanded(), IslandView::closed() }) {
            SCOPED_TRACE(std::string(c.name) + ", then " + debug_form(view));
            ActionHarness h;
            auto held = h.ask("s", "toolu_1", 0);
            h.app.island.view = IslandView::mini_expanded();
            h.draw();
            ASSERT_TRUE(h.app.shown_requests.drawn && h.app.shown_requests.drawn->drawn_live) << "read and live";
            c.leave(h);
            h.app.island.view = view; // the card stays up, or the island closes
            // Frames can only be drawn while a window exists; the lost-connection case draws none.
            if (h.app.island_window.window) {
                EXPECT_EQ(h.frame(), std::nullopt) << "no frame off screen draws the buttons live";
                // Three reading times of frames off screen still leave the card unread.
                h.advance(answer_reading_time * 3);
                EXPECT_EQ(h.frame(), std::nullopt);
            }
            handle_hotkey(h.app, slot_focus_last);
            EXPECT_EQ(held->answer(), std::nullopt) << "answered a card the screen does not show";
            EXPECT_EQ(h.phase("s"), PhaseKind::WaitingForApproval);
            if (!c.come_back)
                continue;
            // Coming back is run only while the island is still hidden or its window unmapped.
            if (h.app.hidden)
                c.come_back(h);
            else if (!h.window->visible)
                c.come_back(h);
            h.app.island.view = IslandView::mini_expanded();
            // The reading time starts here, so 1 ms short of it the key still answers nothing.
            h.frame(); // the first frame the screen shows
            h.advance(answer_reading_time - 1ms);
            h.frame();
            handle_hotkey(h.app, slot_focus_last);
            EXPECT_EQ(held->answer(), std::nullopt) << "the time starts again once shown";
            h.advance(1ms);
            EXPECT_TRUE(h.frame()) << "live once it has stood on screen for the reading time";
            handle_hotkey(h.app, slot_focus_last);
            EXPECT_EQ(held->answer(), R"({"decision":"allow"})");
        }
    }
}

// The key was pressed to answer a request: while the island is hidden it shows the island
// again on the request's card, which the user can then read and answer.
TEST(Approval, AKeyOnARequestWhileHiddenShowsTheIslandOnItsCard)
{
    ActionHarness h;
    auto held = h.ask("s", "toolu_1", 0);
    // Hides the island, which unmaps its window.
    toggle_hidden(h.app);
    ASSERT_FALSE(h.window->visible);
    h.app.island.view = IslandView::closed(); // its announcement ran out unseen
    h.draw();
    // The key shows the island on the card instead of answering, as the card was never read.
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(held->answer(), std::nullopt);
    EXPECT_FALSE(h.app.hidden) << "shown again";
    EXPECT_TRUE(h.window->visible);
    EXPECT_EQ(h.app.island.view, IslandView::mini_expanded()) << "on the request's card";
    EXPECT_TRUE(h.focused.empty()) << "and the key selects no session";

    // Hidden and shown again from the tray: a request still waiting is announced again.
    toggle_hidden(h.app);
    h.app.island.view = IslandView::closed();
    toggle_hidden(h.app);
    EXPECT_EQ(h.app.island.view, IslandView::mini_expanded());
    EXPECT_TRUE(h.app.island_needs_redraw);
}

TEST(Approval, TheIslandGivesTheKeyboardBackOnceAnsweredOrClosed)
{
    ActionHarness h;
    auto held = h.ask("s", "toolu_1", 0);
    h.app.island.view = IslandView::mini_expanded();
    h.draw();
    // take_focus stands for the click's press giving the island the keyboard.
    h.window->take_focus(); // the click's press
    ASSERT_TRUE(h.press(action_approval_allow));
    EXPECT_FALSE(h.window->focused) << "answered: the keyboard goes back";

    // A second press with no answer: the open island keeps the keyboard through a pass, and once
    // closed gives it up.
    h.window->take_focus(); // a click that answers nothing
    h.pass();
    EXPECT_TRUE(h.window->focused) << "the open island keeps it";
    h.app.island.view = IslandView::closed();
    h.pass();
    EXPECT_FALSE(h.window->focused) << "a closed island never holds it";
}

TEST(Approval, WithNoRequestWaitingTheButtonsDoNothingAndTheSlotsCycle)
{
    ActionHarness h;
    // Sessions a, b, c at minutes 2, 1, 0: a is newest and comes first.
    h.sessions({ make_session("a", SessionPhase::processing(), 2), make_session("b", SessionPhase::processing(), 1),
        make_session("c", SessionPhase::processing(), 0) });
    const std::string before = state_line(h.app.island);
    // No request waits, so Allow and Deny change no state and focus nothing.
    h.click(action_approval_allow);
    h.click(action_approval_deny);
    EXPECT_EQ(state_line(h.app.island), before);
    EXPECT_TRUE(h.focused.empty());

    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(h.focused, std::vector<std::string> { "a" }) << "no position yet: the first focusable session";
    EXPECT_EQ(h.app.island.view, IslandView::expanded()) << "a closed island opens on the Sessions tab";
    handle_hotkey(h.app, slot_focus_last);
    handle_hotkey(h.app, slot_focus_last);
    handle_hotkey(h.app, slot_focus_last);
    // Four presses from no position: a, b, c, then back to a.
    EXPECT_EQ(h.focused, (std::vector<std::string> { "a", "b", "c", "a" })) << "from the last it wraps to the first";

    ActionHarness back;
    back.sessions(
        { make_session("a", SessionPhase::processing(), 2), make_session("b", SessionPhase::processing(), 1) });
    handle_hotkey(back.app, slot_focus_previous);
    // With no position the previous slot starts from the last, the older "b" of two.
    EXPECT_EQ(back.focused, std::vector<std::string> { "b" }) << "the second slot starts from the last";
}

TEST(Slots, AnAnswerClearsAttentionAndEverySlotStopsTheAutoClose)
{
    ActionHarness h;
    // The session waits and the frame makes its card answerable, so the key below answers it and
    // nothing is left needing attention.
    h.sessions({ make_session("s", waiting("toolu_1"), 0) });
    h.draw();
    h.app.island.view = IslandView::mini_expanded();
    h.app.island.auto_opened = true;
    h.app.island.auto_close_deadline = h.now() + 1s;
    // The first slot clears auto-open and its deadline and closes the island.
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_FALSE(h.app.island.auto_opened);
    EXPECT_FALSE(h.app.island.auto_close_deadline);
    EXPECT_EQ(h.app.island.view, IslandView::closed()) << "nothing needs attention any more";
}

TEST(Slots, CyclingFromTheSmallIslandKeepsItSmall)
{
    ActionHarness h;
    h.sessions({ make_session("a", SessionPhase::waiting_for_input(), 0, true) });
    h.app.island.view = IslandView::mini_expanded();
    h.app.island.tab = PanelTab::Plan;
    h.app.island.hold_open = true;
    // The slot keeps the small view, switches to Sessions, drops hold_open and focuses "a".
    handle_hotkey(h.app, slot_focus_last);
    EXPECT_EQ(h.app.island.view, IslandView::mini_expanded());
    EXPECT_EQ(h.app.island.tab, PanelTab::Sessions);
    EXPECT_FALSE(h.app.island.hold_open);
    EXPECT_EQ(h.focused, std::vector<std::string> { "a" });
}

TEST(Slots, CyclingStartsAfterTheRequestedOrFocusedSession)
{
    ActionHarness h;
    h.sessions({ make_session("a", SessionPhase::processing(), 2), make_session("b", SessionPhase::processing(), 1),
        make_session("c", SessionPhase::processing(), 0) });
    // The focused session is "c" and the requested one "a"; forward from "a" gives "b".
    h.app.island.focused_session_id = "c";
    h.app.island.focus_target_id = "a";
    auto next = cycle_selected_session(
        h.app.island, *h.app.store->all_sessions(), CycleDirection::Forward, OpenExpanded::Yes);
    EXPECT_EQ(next->id, "b") << "the requested session comes before the focused one";
    // Without a target, backward from the focused "c" gives "b".
    h.app.island.focus_target_id.reset();
    next = cycle_selected_session(
        h.app.island, *h.app.store->all_sessions(), CycleDirection::Backward, OpenExpanded::Yes);
    EXPECT_EQ(next->id, "b");
    h.app.island.focused_session_id.reset();
    // With neither, selected row 0 is the position, and backward from row 0 wraps to "c".
    h.app.island.selected_row = 0;
    next = cycle_selected_session(
        h.app.island, *h.app.store->all_sessions(), CycleDirection::Backward, OpenExpanded::Yes);
    EXPECT_EQ(next->id, "c") << "on the open Sessions tab the selected row is the position";
    // An empty list yields no session.
    EXPECT_FALSE(cycle_selected_session(h.app.island, {}, CycleDirection::Forward, OpenExpanded::Yes));
}

TEST(Slots, ThePlanSlot)
{
    ActionHarness h;
    h.app.island.planning_page_count = 3;
    h.app.island.hold_open = true;
    h.app.island.scroll_offset = 9;
    handle_hotkey(h.app, slot_open_plan);
    EXPECT_EQ(h.app.island.view, IslandView::expanded()) << "from Closed: open on the Plan tab";
    EXPECT_EQ(h.app.island.tab, PanelTab::Plan);
    EXPECT_EQ(h.app.island.scroll_offset, 0);
    EXPECT_FALSE(h.app.island.hold_open);
    std::vector<std::size_t> pages;
    // From page 0, three more presses give 1, 2 and wrap to 0 with three pages.
    for (int i = 0; i < 3; ++i) {
        handle_hotkey(h.app, slot_open_plan);
        pages.push_back(h.app.island.planning_page);
    }
    EXPECT_EQ(pages, (std::vector<std::size_t> { 1, 2, 0 }));

    // With one page the page stays 0 and the slot only asks for a redraw.
    h.app.island.planning_page_count = 1;
    h.app.island_needs_redraw = false;
    handle_hotkey(h.app, slot_open_plan);
    EXPECT_EQ(h.app.island.planning_page, 0u);
    EXPECT_TRUE(h.app.island_needs_redraw) << "one page: only a redraw";

    h.app.island.tab = PanelTab::Usage;
    h.app.island.scroll_offset = 20;
    // Slot 7 is not a named slot and is handled as the plan slot.
    handle_hotkey(h.app, 7);
    EXPECT_EQ(h.app.island.tab, PanelTab::Plan) << "any other slot acts as the third";
    EXPECT_EQ(h.app.island.scroll_offset, 0);
}

// --- bringing a terminal forward

// The marker a move ends on, as "Focused s" or "Target s".
std::string move_end(const IslandState& island)
{
    // No move in progress reads "no move"; a marker of neither kind reads "other".
    if (!island.focus_move)
        return "no move";
    const FocusMarker& to = island.focus_move->to;
    if (const auto* focused = std::get_if<FocusMarker::Focused>(&to.value))
        return "Focused " + focused->session_id;
    if (const auto* target = std::get_if<FocusMarker::Target>(&to.value))
        return "Target " + target->session_id;
    return "other";
}

TEST(FocusFromUi, TargetsFocusedAndDemo)
{
    ActionHarness h;
    h.sessions({ make_session("s", SessionPhase::processing(), 0, true) });
    // A session not yet focused: it becomes the target, a 280 ms move toward it starts now, and
    // the worker is asked.
    focus_session_from_ui(h.app, "s");
    EXPECT_EQ(h.app.island.focus_target_id, "s");
    EXPECT_EQ(move_end(h.app.island), "Target s");
    EXPECT_EQ(h.app.island.focus_move->start, h.now());
    EXPECT_EQ(h.app.island.focus_move->duration, 280ms);
    EXPECT_TRUE(std::holds_alternative<FocusMarker::Target>(h.app.island.focus_move->from.value))
        << "from no marker, the move starts on the session itself";
    EXPECT_EQ(h.focused, std::vector<std::string> { "s" });

    // Its terminal has the focus already: the request settles, with a short move from the
    // running one.
    h.app.island.focused_session_id = "s";
    // 50 ms into the first move, so it is interrupted midway.
    h.advance(50ms);
    focus_session_from_ui(h.app, "s");
    EXPECT_FALSE(h.app.island.focus_target_id);
    EXPECT_EQ(move_end(h.app.island), "Focused s");
    // The move to an already focused session is 180 ms and starts from the frozen point of the
    // running one.
    EXPECT_EQ(h.app.island.focus_move->duration, 180ms);
    EXPECT_TRUE(std::holds_alternative<FocusMarker::Frozen>(h.app.island.focus_move->from.value))
        << "an interrupted move continues from where it was";
    h.app.island.focus_move.reset();
    // No move running and the marker already on "s": no new move, but the terminal is still asked.
    focus_session_from_ui(h.app, "s");
    EXPECT_FALSE(h.app.island.focus_move) << "the marker is on it already: no move";
    EXPECT_EQ(h.focused.size(), 3u) << "the terminal is asked every time";

    ActionHarness demo;
    demo.sessions({ make_session("d", SessionPhase::processing(), 0, true) });
    // In demo mode focusing only marks the session read, handing nothing to the worker and setting
    // no target.
    demo.app.demo->store(true);
    focus_session_from_ui(demo.app, "d");
    EXPECT_FALSE(demo.find("d")->is_unread);
    EXPECT_TRUE(demo.focused.empty());
    EXPECT_FALSE(demo.app.island.focus_target_id);
}

// --- the island's own keys

TEST(IslandKeys, JAndKAnswerOnlyOnAnOpenIslandAndShortcutsMatchThere)
{
    struct Case {
        const char* name;
        IslandView view;
        std::uint32_t modifiers;
        WindowEvent event;
        std::optional<std::string> written;
    };
    // J allows and K denies on an open island; on the closed island a key goes to the shortcut
    // matching, where the modifier set in the case decides what runs.
    const Case cases[] = {
        { "J on the small island, no modifier", IslandView::mini_expanded(), 0, key_press(38),
            R"({"decision":"allow"})" },
        { "K with any modifiers", IslandView::expanded(), 0x800, key_press(40), R"({"decision":"deny"})" },
        { "J on the closed island goes to the shortcuts and matches none", IslandView::closed(), 0, key_press(38),
            std::nullopt },
        { "command-shift-K on the closed island runs slot 1", IslandView::closed(), 0x300, key_press(40),
            R"({"decision":"deny"})" },
        { "a repeat is ignored", IslandView::expanded(), 0, key_press(38, true), std::nullopt },
    };
    for (const Case& c : cases) {
        ActionHarness h;
        h.sessions({ make_session("s", waiting("toolu_1"), 0) });
        HeldRequest held(*h.app.approvals, "toolu_1");
        // The card is drawn and read before the view is set, so only the view, modifiers and key
        // decide.
        h.draw();
        h.app.island.view = c.view;
        WindowEvent modifiers;
        modifiers.window = WindowId::Island;
        modifiers.kind = WindowEvent::Kind::ModifiersChanged;
        modifiers.modifiers = c.modifiers;
        // The modifiers arrive as their own event before the key, so the key is matched with them.
        dispatch_event(h.app, modifiers, h.now());
        dispatch_event(h.app, c.event, h.now());
        EXPECT_EQ(held.answer(), c.written) << c.name;
    }
}

} // namespace
} // namespace havrel
