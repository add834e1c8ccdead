// Window creation and the island window's wheel: one island window however often the loop is
// ready, and the wheel's 24 pt lines, its clamping and its 0.01 pt threshold.
#include <memory>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/tick_harness.h"
#include "app/tray.h"
#include "island/frame_animation.h"
#include "platform/event_loop.h"

namespace havrel {
namespace {

using havrel::testing::FakeScreen;
using havrel::testing::FakeWindow;
using havrel::testing::Harness;

// A loop that hands out fake windows and counts them.
class CountingLoop final : public EventLoop {
public:
    // Counts every create_window call, so a test can tell how many island windows were made across
    // ready events and re-creations.
    int windows = 0;

    // Ignores the options and succeeds on every call with a new FakeWindow, so any window a test
    // fails to see was never asked for.
    Result<std::unique_ptr<OverlayWindow>> create_window(const OverlayWindowOptions&) override
    {
        ++windows;
        // Wrapping in std::unique_ptr<OverlayWindow> converts the FakeWindow pointer to the base
        // type that the Result carries.
        return std::unique_ptr<OverlayWindow>(std::make_unique<FakeWindow>());
    }
    // Returns a reference, which is why the empty member vector is needed: it outlives the call.
    // The loop reports no events, so the tests feed events straight into dispatch_event instead.
    const std::vector<WindowEvent>& wait_until(MonoTime) override { return none; }

private:
    std::vector<WindowEvent> none;
};

TEST(Dispatch, ASecondReadyEventCreatesNoSecondIslandWindow)
{
    Harness h;
    h.screen->screen = FakeScreen::plain(1512, 982);
    // Dropping the harness's window makes create_windows start from no island window, as at
    // startup.
    h.app.island_window.window.reset();
    int trays = 0;
    h.app.create_tray = [&](const TraySpec&, TrayMenuHandler) -> Result<std::unique_ptr<StatusTray>> {
        ++trays;
        return make_error("no tray here");
    };
    CountingLoop loop;
    create_windows(h.app, loop, *h.geometry);
    ASSERT_TRUE(h.app.island_window.window);
    const OverlayWindow* first = h.app.island_window.window.get();
    // A second call stands for a second ready event from the loop.
    create_windows(h.app, loop, *h.geometry);
    EXPECT_EQ(loop.windows, 1) << "the second ready event finds the island window";
    EXPECT_EQ(h.app.island_window.window.get(), first);
    EXPECT_EQ(trays, 1) << "and builds no second tray";
}

TEST(Dispatch, AnIslandWindowThatAnotherClientDestroyedIsMadeAgainWhereItWas)
{
    Harness h;
    h.screen->screen = FakeScreen::plain(1512, 982);
    h.app.island_window.window.reset();
    h.app.create_tray = [](const TraySpec&, TrayMenuHandler) -> Result<std::unique_ptr<StatusTray>> {
        return make_error("no tray here");
    };
    CountingLoop loop;
    // Routing the app's own window factory through the loop makes loop.windows also count a window
    // that dispatch_event remakes after Destroyed.
    h.app.create_window = [&loop](const OverlayWindowOptions& options) { return loop.create_window(options); };
    create_windows(h.app, loop, *h.geometry);
    ASSERT_TRUE(h.app.island.applied_frame);
    // Copied before the destroy event, so the new window's placement can be compared with the old
    // frame.
    const RectF applied = *h.app.island.applied_frame;

    WindowEvent destroyed;
    destroyed.window = WindowId::Island;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    // A Destroyed event for the island window must make a second window at
    // native_window_frame(applied), visible, keep applied_frame and ask for a redraw.
    dispatch_event(h.app, destroyed, h.now());
    EXPECT_EQ(loop.windows, 2) << "a new island window";
    auto* made = dynamic_cast<FakeWindow*>(h.app.island_window.window.get());
    ASSERT_TRUE(made);
    ASSERT_FALSE(made->frames.empty());
    EXPECT_EQ(made->frames.back(), native_window_frame(applied)) << "placed where the old one was";
    EXPECT_TRUE(made->visible);
    EXPECT_EQ(h.app.island.applied_frame, applied);
    EXPECT_TRUE(h.app.island_needs_redraw);
}

// "Hide Havrel" holds for an island window made again: it stays hidden until "Show Havrel".
TEST(Dispatch, AnIslandWindowMadeAgainWhileHiddenStaysHidden)
{
    Harness h;
    h.screen->screen = FakeScreen::plain(1512, 982);
    h.app.island_window.window.reset();
    h.app.create_tray = [](const TraySpec&, TrayMenuHandler) -> Result<std::unique_ptr<StatusTray>> {
        return make_error("no tray here");
    };
    CountingLoop loop;
    h.app.create_window = [&loop](const OverlayWindowOptions& options) { return loop.create_window(options); };
    create_windows(h.app, loop, *h.geometry);
    toggle_hidden(h.app);
    ASSERT_TRUE(h.app.hidden);

    WindowEvent destroyed;
    destroyed.window = WindowId::Island;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    dispatch_event(h.app, destroyed, h.now());
    ASSERT_EQ(loop.windows, 2) << "a new island window";
    auto* made = dynamic_cast<FakeWindow*>(h.app.island_window.window.get());
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->visible) << "hidden like the one it replaces";
    toggle_hidden(h.app);
    EXPECT_TRUE(made->visible) << "shown again with the others";
}

struct WheelCase {
    const char* name;
    IslandView view;
    bool over_panel;
    float max_scroll;
    WindowEvent::WheelUnit unit;
    double delta_y;
    float scale;
    float offset; // after the event, from 50
};

TEST(Dispatch, TheWheelScrollsTheOpenPanelBy24PtALineWithinItsRange)
{
    using Unit = WindowEvent::WheelUnit;
    // Each row starts from offset 50, and a positive delta_y lowers it. One line up is 50 - 24 =
    // 26, one line down is 74. Ten lines down, 50 + 240, clamps to max_scroll 100, and ten lines
    // up clamps to 0. With Pixels, -20 at scale 2 moves 10 pt to 60, while scale 0.5 is treated as
    // 1 and moves 20 pt to 70. A move of 0.02 pt applies but 0.01 pt does not.
    const WheelCase cases[] = {
        { "a line up", IslandView::expanded(), true, 100, Unit::Lines, 1, 1, 26 },
        { "a line down", IslandView::expanded(), true, 100, Unit::Lines, -1, 1, 74 },
        { "ten lines down stop at the maximum", IslandView::expanded(), true, 100, Unit::Lines, -10, 1, 100 },
        { "ten lines up stop at 0", IslandView::expanded(), true, 100, Unit::Lines, 10, 1, 0 },
        { "pixels are divided by the scale", IslandView::expanded(), true, 100, Unit::Pixels, -20, 2, 60 },
        { "a scale below 1 counts as 1", IslandView::expanded(), true, 100, Unit::Pixels, -20, 0.5f, 70 },
        { "0.02 pt moves", IslandView::expanded(), true, 100, Unit::Pixels, 0.02, 1, 49.98f },
        { "0.01 pt does not", IslandView::expanded(), true, 100, Unit::Pixels, 0.01, 1, 50 },
        { "the flash view scrolls like the panel", IslandView::flash("x"), true, 100, Unit::Lines, 1, 1, 26 },
        { "the closed island does not scroll", IslandView::closed(), true, 100, Unit::Lines, 1, 1, 50 },
        { "the card does not scroll", IslandView::mini_expanded(), true, 100, Unit::Lines, 1, 1, 50 },
        { "away from the panel nothing scrolls", IslandView::expanded(), false, 100, Unit::Lines, 1, 1, 50 },
        { "nothing to scroll", IslandView::expanded(), true, 0, Unit::Lines, 1, 1, 50 },
    };
    for (const WheelCase& c : cases) {
        Harness h;
        h.screen->screen = FakeScreen::plain(1512, 982);
        h.pass();
        h.window->scale = c.scale;
        IslandState& island = h.app.island;
        island.view = c.view;
        island.max_scroll = c.max_scroll;
        // Fifty lies inside 0..100, so both directions and both clamps show up in the cases.
        island.scroll_offset = 50;
        island.pointer_inside = c.over_panel;
        island.pointer = { 0, 0 }; // outside the panel's body, which starts 20 pt in
        // Cleared so that the check below sees only what the wheel event set.
        h.app.island_needs_redraw = false;
        WindowEvent e;
        e.window = WindowId::Island;
        e.kind = WindowEvent::Kind::Wheel;
        e.wheel_unit = c.unit;
        e.wheel_delta = { 0, c.delta_y };
        dispatch_event(h.app, e, h.now());
        EXPECT_FLOAT_EQ(island.scroll_offset, c.offset) << c.name;
        // A redraw is expected exactly when the offset left 50; every row that stays at 50 must
        // leave the flag false.
        EXPECT_EQ(h.app.island_needs_redraw, island.scroll_offset != 50) << c.name << ": a redraw only for a change";
    }
}

TEST(Dispatch, ALeaveWhileTheShellShrinksAwayFromTheRestingPointerWaitsForTheShrink)
{
    // The window takes the pointer only on the shell, with or without a compositing manager:
    // as the panel shrinks the shell leaves the resting pointer, the leave comes then (and is
    // no leave yet), and no later one comes.
    for (bool cut : { true, false }) {
        SCOPED_TRACE(cut ? "cut to the shell" : "whole under a compositor, taking the pointer on the shell");
        Harness h;
        // Both window modes must give the same deferred-leave behaviour.
        h.window->cut = cut;
        IslandState& island = h.app.island;
        island.view = IslandView::expanded();
        island.auto_opened = true;
        island.pointer_in_window = true;
        island.pointer_inside = true;
        // The spring goes from 600x400 to 500x200 and stands at 0.3 of its 0.5 s, so the shell is
        // mid-shrink and is_shrinking holds.
        island.spring.from = RectF { 500, 0, 600, 400 };
        island.spring.shown = island.spring.from;
        island.spring.to = RectF { 550, 0, 500, 200 };
        island.spring.duration = 0.5f;
        island.spring.progress = 0.3f;
        ASSERT_TRUE(is_shrinking(island));
        WindowEvent left;
        left.window = WindowId::Island;
        left.kind = WindowEvent::Kind::CursorLeft;
        const MonoTime now = h.clock.mono_now();
        dispatch_event(h.app, left, now);
        EXPECT_TRUE(island.pointer_in_window) << "no leave while the panel shrinks";
        // While the spring still runs, applying the deferred leave must change nothing.
        apply_deferred_leave(h.app, now);
        EXPECT_TRUE(island.pointer_in_window) << "still shrinking";

        // Progress 1 with from, shown and to all equal marks the shrink as finished. The next
        // deferred leave then clears pointer_in_window and, because the panel was auto-opened,
        // sets auto_close_deadline.
        island.spring.progress = 1;
        island.spring.from = island.spring.shown = island.spring.to;
        apply_deferred_leave(h.app, now);
        EXPECT_FALSE(island.pointer_in_window) << "the shrink ended: the leave applies";
        EXPECT_TRUE(island.auto_close_deadline.has_value()) << "and the auto-opened panel closes soon";
    }
}

} // namespace
} // namespace havrel
