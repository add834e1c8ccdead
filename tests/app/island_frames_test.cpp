// The island's frames pass by pass with a manual clock: attention opening the card and its
// deadline closing it, hover opening the panel and the auto-close, and the gestures of the
// window events (drag and dock, the double press back to the notch, resize) as the tick applies
// them.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/island_interaction.h"
#include "app/tick_harness.h"
#include "island/frame_animation.h"
#include "session/settings_files.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;
using havrel::testing::Harness;
using havrel::testing::TempHome;

// The 1512 x 982 screen without a notch: the closed island's frame, the attention card's and
// the open panel's (the first estimate for no sessions).
const RectF closed_frame { 586, 0, 340, 33 };
const RectF mini_frame { 520, 0, 472, 157 };
const RectF open_frame { 460, 0, 592, 242 };

// One refresh of a screen that names no rate (60 Hz): a moving frame's passes.
constexpr std::chrono::nanoseconds pass_step { 16'666'667 };

// A harness on that screen after its first pass, which places the closed island.
struct Screen : Harness {
    Screen()
    {
        screen->screen = FakeScreen::plain(1512, 982);
        pass();
    }

    void pass_after(std::chrono::nanoseconds d)
    {
        advance(d);
        pass();
    }

    WindowEvent event(WindowEvent::Kind kind) const
    {
        WindowEvent e;
        e.window = WindowId::Island;
        e.kind = kind;
        return e;
    }
    // The pointer at a screen point: the platform reports it, and the window sees it relative to
    // its origin (the native window starts 20 pt left of and 16 pt above the held frame).
    void move_pointer(double x, double y)
    {
        screen->pointer = PointD { x, y };
        const RectF origin = *window_origin_frame(app.island);
        WindowEvent e = event(WindowEvent::Kind::CursorMoved);
        e.position = { x - origin.x + 20, y - origin.y + 16 };
        dispatch_event(app, e, now());
    }
    void button(bool pressed)
    {
        WindowEvent e = event(WindowEvent::Kind::MouseButton);
        e.pressed = pressed;
        dispatch_event(app, e, now());
    }
    // Passes a refresh apart until the frame animation and a held final frame are done; their
    // count.
    int settle()
    {
        int passes = 0;
        do {
            pass_after(pass_step);
            ++passes;
        } while ((app.island.spring.is_moving() || app.island.deferred_frame) && passes < 2000);
        return passes;
    }
    RectF native() const { return window->frames.back(); }
};

// One animation of the frame, pass by pass, against the curve computed here in doubles: the
// progress grows by a refresh / 0.5 s a pass (summed in f32, as the tick does) and the shown
// rectangle is from + g(0.5 p) (to - from), g(e) = 1 - e^(-20e)(1 + 20e). The native window holds
// the union of both ends until the third pass after the animation ended.
// The first step covers `first_step` seconds: the time since the pass before the one that
// started the animation.
void expect_animation(Screen& h, const RectF& from, const RectF& to, const char* what,
    float first_step = std::chrono::duration<float>(pass_step).count())
{
    SCOPED_TRACE(what);
    const RectF held = union_rect(from, to);
    float p = 0;
    int pass = 0;
    auto value = [](const RectF& r, int i) { return i == 0 ? r.x : i == 1 ? r.y : i == 2 ? r.w : r.h; };
    const float step = std::chrono::duration<float>(pass_step).count();
    while (p < 1) {
        p = std::min(p + (pass == 0 ? first_step : step) / 0.5f, 1.0f);
        if (pass > 0)
            h.pass_after(pass_step);
        ++pass;
        const double e = 0.5 * double(p);
        const double g = p >= 1 ? 1 : 1 - std::exp(-20 * e) * (1 + 20 * e);
        const RectF& shown = *h.app.island.spring.shown;
        for (int i = 0; i < 4; ++i) {
            const double a = value(from, i);
            const double b = value(to, i);
            EXPECT_NEAR(value(shown, i), a + g * (b - a), 1e-3) << "pass " << pass << " value " << i;
            EXPECT_GE(value(shown, i), std::min(a, b) - 1e-4) << "pass " << pass << ": no overshoot";
            EXPECT_LE(value(shown, i), std::max(a, b) + 1e-4) << "pass " << pass << ": no overshoot";
        }
        EXPECT_EQ(h.native(), native_window_frame(held)) << "pass " << pass << ": one native size all along";
        EXPECT_NEAR(h.wait_ms(), 1000.0 / 60, 1e-3) << "pass " << pass << ": a moving frame wakes every refresh";
    }
    EXPECT_EQ(*h.app.island.spring.shown, to);
    EXPECT_FALSE(h.app.island.spring.is_moving());
    EXPECT_NEAR(pass, 30, 1) << "0.5 s of passes a refresh apart";
    h.pass_after(pass_step);
    h.pass_after(pass_step);
    EXPECT_EQ(h.native(), native_window_frame(held)) << "the larger window stays two more passes";
    EXPECT_TRUE(h.app.island.deferred_frame);
    h.pass_after(pass_step);
    EXPECT_EQ(h.native(), native_window_frame(to)) << "the third pass applies the final frame";
    EXPECT_FALSE(h.app.island.deferred_frame);
    const auto slot = h.app.window_frame->get();
    ASSERT_TRUE(slot);
    EXPECT_EQ((RectF { slot->x, slot->y, slot->w, slot->h }), to) << "GET /window-frame reads the final frame";
}

TEST(IslandFrames, AttentionOpensTheCardAndItsDeadlineClosesIt)
{
    Screen h;
    ASSERT_EQ(h.app.island.applied_frame, closed_frame);
    ASSERT_EQ(h.native(), (RectF { 566, -16, 380, 73 }));

    h.app.events->send({ "abc", "waiting_for_input" });
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.view.is_mini());
    const MonoTime opened = h.now();
    expect_animation(h, closed_frame, mini_frame, "closed to the attention card");

    // Resting until the card's deadline, 10 s after it opened; the last pass before it a refresh
    // early.
    const MonoTime deadline = opened + 10s;
    while (h.now() + 33ms < deadline - pass_step)
        h.pass_after(33ms);
    h.pass_after(deadline - pass_step - h.now());
    EXPECT_TRUE(h.app.island.view.is_mini());
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.view.is_closed()) << "closed on the pass at its deadline";
    expect_animation(h, mini_frame, closed_frame, "the card back to the closed island");
    EXPECT_EQ(h.native(), (RectF { 566, -16, 380, 73 }));
}

// A session that flips between waiting for input and processing every 0.1-0.4 s (fast turns)
// sends the island between the attention card and the closed island before either animation
// ends. Whatever the gaps (and with slow motion switched on and off between them), the window
// holds no more than the two frames it moves between, and nothing leaves the screen.
TEST(IslandFrames, CardAndClosedIslandFlippingFastNeverGrowTheWindow)
{
    const RectF both = union_rect(closed_frame, mini_frame);
    const RectF screen { 0, 0, 1512, 982 };
    auto inside = [](const RectF& r, const RectF& bound) {
        return r.x >= bound.x - 0.5f && r.y >= bound.y - 0.5f && r.x + r.w <= bound.x + bound.w + 0.5f
            && r.y + r.h <= bound.y + bound.h + 0.5f;
    };
    const int gaps_ms[] = { 100, 150, 200, 250, 300, 400, 120, 40, 330, 8, 260, 180, 90, 400, 60, 210 };
    Screen h;
    int flips = 0;
    bool waiting = false;
    for (int round = 0; round < 3; ++round) {
        for (int gap : gaps_ms) {
            waiting = !waiting;
            h.app.events->send({ "flip", waiting ? "waiting_for_input" : "processing" });
            if (round == 1 && gap % 3 == 0)
                h.app.island.slow_motion = !h.app.island.slow_motion;
            const bool mini_before = h.app.island.view.is_mini();
            for (int t = 0; t < gap; t += 4) {
                h.pass_after(pass_step);
                const std::string at = "round " + std::to_string(round) + ", gap " + std::to_string(gap) + " ms";
                ASSERT_TRUE(inside(*h.app.island.applied_frame, both)) << at;
                ASSERT_TRUE(inside(h.native(), native_window_frame(both))) << at << ": the X window";
                ASSERT_TRUE(inside(*h.app.island.spring.shown, both)) << at << ": the shown rectangle";
                const auto slot = h.app.window_frame->get();
                ASSERT_TRUE(slot && inside({ slot->x, slot->y, slot->w, slot->h }, screen)) << at;
            }
            flips += h.app.island.view.is_mini() != mini_before;
        }
    }
    EXPECT_GT(flips, 30) << "the island went back and forth with the events";
    h.app.island.slow_motion = false;
    h.settle();
    EXPECT_TRUE(inside(h.native(), native_window_frame(both)));
}

TEST(IslandFrames, HoverOpensThePanelAndLeavingClosesItAfter240ms)
{
    Screen h;
    h.move_pointer(756, 20);
    ASSERT_TRUE(h.app.island.view.is_open()) << "the pointer over the closed island opens it";
    EXPECT_TRUE(h.app.island.auto_opened);
    h.pass_after(pass_step);
    expect_animation(h, closed_frame, open_frame, "closed to open");

    h.move_pointer(756, 600);
    ASSERT_TRUE(h.app.island.auto_close_deadline);
    const MonoTime left = h.now();
    h.pass_after(236ms);
    EXPECT_TRUE(h.app.island.view.is_open()) << "236 ms after leaving";
    h.pass_after(left + 240ms - h.now());
    ASSERT_TRUE(h.app.island.view.is_closed()) << "240 ms after leaving";
    expect_animation(h, open_frame, closed_frame, "open back to closed", 0.004f);
}

// The window moves under a pointer that rests on it (it opens, grows to the union of its two
// frames and shrinks to the final one): no pointer event comes, and the pointer's window
// coordinates must still name the screen point it rests on, or a click there lands elsewhere.
TEST(IslandFrames, ARestingPointerKeepsItsPlaceOnTheScreenAsTheWindowMovesUnderIt)
{
    Screen h;
    h.move_pointer(756, 20);
    ASSERT_TRUE(h.app.island.view.is_open());
    auto on_screen = [&] {
        const RectF origin = *h.app.island.applied_frame;
        return PointD { h.app.island.pointer.x + origin.x - 20, h.app.island.pointer.y + origin.y - 16 };
    };
    for (int pass = 0; pass < 60; ++pass) {
        h.pass_after(pass_step);
        const PointD p = on_screen();
        ASSERT_NEAR(p.x, 756, 1e-3) << "pass " << pass;
        ASSERT_NEAR(p.y, 20, 1e-3) << "pass " << pass;
    }
    EXPECT_EQ(*h.app.island.applied_frame, open_frame) << "the window moved from the closed frame to the open one";
}

// The open panel's drag handle in window points for the island's top-left in screen points: the
// panel's content starts 32 pt inside the island, the handle 22 pt left of it, 10 pt below the
// island's top.
HitRegion drag_handle(const Screen& h, float island_x = 474, float island_y = 0)
{
    const RectF origin = *window_origin_frame(h.app.island);
    return { island_x + 32 - 22 - (origin.x - 20), island_y + 10 - (origin.y - 16), 22, 22, 0 };
}

// Closes the island as the tray's "Dismiss all panels" does.
void dismiss(Screen& h)
{
    h.app.menu_actions->send(MenuAction::DismissAll);
    h.pass_after(pass_step);
}

TEST(IslandFrames, ThePointerOnTheAttentionCardsRequestKeepsItInPlace)
{
    Screen h;
    h.app.events->send({ "abc", "waiting_for_approval", "toolu_1", {}, {}, {}, "Bash" });
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.view.is_mini());
    h.settle();
    ASSERT_EQ(h.app.island.applied_frame, mini_frame);
    // The card as its frame drew it (window points): 380 x 72 under the top inset.
    const RectF origin = *window_origin_frame(h.app.island);
    const RectF card { 520 + 46 - origin.x + 20, 48 - origin.y + 16, 380, 72 };
    h.app.island.approval_card = card;

    h.move_pointer(520 + 46 + 350, 48 + 36); // where Allow is drawn
    EXPECT_TRUE(h.app.island.pointer_inside);
    EXPECT_TRUE(h.app.island.view.is_mini()) << "the card does not move away from the pointer";
    h.advance(30s);
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_mini()) << "however long the pointer rests there";
    EXPECT_EQ(h.app.island.applied_frame, mini_frame);

    h.move_pointer(520 + 46 + 10, 48 + 36);
    EXPECT_TRUE(h.app.island.view.is_mini()) << "still on the card";
    h.move_pointer(756, 48 + 72 + 20);
    EXPECT_TRUE(h.app.island.view.is_open()) << "off the card, the panel opens as it did";

    // Back to the card on a fresh attention card, then away from the island: it closes like an
    // island that opened under the pointer.
    dismiss(h);
    h.settle();
    h.move_pointer(756, 900);
    h.app.events->send({ "abc", "waiting_for_approval", "toolu_2", {}, {}, {}, "Bash" });
    h.pass_after(pass_step);
    h.settle();
    ASSERT_TRUE(h.app.island.view.is_mini());
    h.app.island.approval_card = card;
    h.move_pointer(520 + 46 + 350, 48 + 36);
    ASSERT_TRUE(h.app.island.view.is_mini());
    h.move_pointer(756, 900);
    const MonoTime left = h.now();
    h.pass_after(236ms);
    EXPECT_TRUE(h.app.island.view.is_mini()) << "236 ms after leaving";
    h.pass_after(left + 240ms - h.now());
    EXPECT_TRUE(h.app.island.view.is_closed()) << "240 ms after leaving";
}

TEST(IslandFrames, ADragToTheLeftEdgeDocksThereAndIsRemembered)
{
    TempHome home;
    Screen h;
    h.move_pointer(756, 20);
    h.settle();
    ASSERT_EQ(h.app.island.applied_frame, open_frame);
    h.app.hit_regions = { drag_handle(h) };

    h.move_pointer(495, 21);
    h.button(true);
    ASSERT_EQ(h.app.island.drag, DragMode::OffNotch);
    // Dragged to 15 pt from the left edge, 200 pt down.
    h.move_pointer(15 + 21, 200 + 21);
    h.pass_after(pass_step);
    const float pull = 15 * (1 - std::exp(-1.0f) * 2); // p = 0.25 at 15 pt
    const RectF dragged { 15 - pull, 200 - 14, 564 + pull, 242 + 28 };
    EXPECT_TRUE(rect_near(*h.app.island.spring.shown, dragged, 0.01f)) << "the magnet pulls it towards the edge";
    EXPECT_TRUE(h.app.island.view.is_open()) << "a drag does not close the panel";

    h.button(false);
    EXPECT_EQ(h.app.island.edge_docked, (RectF { 0, 200, 564, 242 }));
    EXPECT_EQ(load_notch_position(), (StoredRect { 0, 200, 564, 242, 1512, 982 }))
        << "the docked rectangle is saved with the screen size";
    h.settle();
    EXPECT_EQ(h.app.island.applied_frame, (RectF { 0, 186, 564, 270 }));
    EXPECT_EQ(h.native(), (RectF { -20, 170, 604, 310 }));

    // A dragged panel no longer closes by itself; closed, it becomes the strip at the edge.
    h.move_pointer(800, 800);
    h.pass_after(300ms);
    EXPECT_TRUE(h.app.island.view.is_open());
    dismiss(h);
    ASSERT_TRUE(h.app.island.view.is_closed());
    h.settle();
    EXPECT_EQ(h.app.island.applied_frame, (RectF { 0, 192, 33, 94 })) << "33 pt wide, 78 long, 8 pt margins";
}

TEST(IslandFrames, AFreeDropStaysFloatingAndIsNotRemembered)
{
    TempHome home;
    Screen h;
    h.move_pointer(756, 20);
    h.settle();
    h.app.hit_regions = { drag_handle(h) };
    h.move_pointer(495, 21);
    h.button(true);
    h.move_pointer(25 + 21, 300 + 21);
    h.pass_after(pass_step);
    h.button(false);
    EXPECT_TRUE(h.app.island.floating);
    EXPECT_FALSE(h.app.island.edge_docked);
    EXPECT_EQ(home.read(".havrel/notch-position.json"), "{\n  \"body\": null\n}");
    EXPECT_FALSE(load_notch_position());
    h.settle();
    EXPECT_EQ(h.app.island.applied_frame, (RectF { 25, 300, 564, 242 })) << "where it was dropped";
}

TEST(IslandFrames, ADoublePressOnTheHandleReturnsToTheNotch)
{
    TempHome home;
    Screen h;
    h.app.island.floating = true;
    h.app.island.floating_position = { 0, 200 };
    h.app.island.edge_docked = RectF { 0, 200, 564, 242 };
    h.move_pointer(30, 210);
    h.app.island.view = IslandView::expanded();
    h.settle();
    ASSERT_EQ(h.app.island.applied_frame, (RectF { 0, 186, 564, 270 }));
    h.app.hit_regions = { drag_handle(h, 0, 200) };
    const HitRegion handle = h.app.hit_regions[0];
    const RectF origin = *window_origin_frame(h.app.island);
    const double hx = origin.x - 20 + handle.x + 5;
    const double hy = origin.y - 16 + handle.y + 5;

    h.move_pointer(hx, hy);
    h.button(true);
    h.button(false);
    h.advance(300ms);
    h.button(true);
    EXPECT_TRUE(h.app.island.redock_pending) << "a second press within 320 ms";
    EXPECT_FALSE(h.app.island.is_dragging());
    h.button(false);
    h.pass_after(pass_step);
    EXPECT_TRUE(h.app.island.floating) << "floating until it is back";
    h.settle();
    EXPECT_FALSE(h.app.island.floating);
    EXPECT_FALSE(h.app.island.redock_pending);
    EXPECT_EQ(h.app.island.applied_frame, open_frame);
    EXPECT_FALSE(load_notch_position()) << "an empty island position is written";
    EXPECT_EQ(home.read(".havrel/notch-position.json"), "{\n  \"body\": null\n}");
}

TEST(IslandFrames, AResizedPanelKeepsItsHeightUntilItCloses)
{
    Screen h;
    h.move_pointer(756, 20);
    h.settle();
    ASSERT_EQ(h.app.island.applied_frame, open_frame);
    // The grip: a square at the body's bottom-right corner.
    h.app.hit_regions = { { 20 + 592 - 14 - 17, 16 + 242 - 17, 17, 17, 14 } };
    h.move_pointer(460 + 592 - 14 - 8, 242 - 8);
    h.button(true);
    ASSERT_TRUE(h.app.island.resizing);
    h.move_pointer(460 + 592 - 14 - 8, 242 - 8 + 100);
    h.pass_after(pass_step);
    EXPECT_EQ(h.app.island.applied_frame, (RectF { 460, 0, 592, 342 })) << "applied at once";
    h.button(false);
    for (int i = 0; i < 200; ++i)
        h.pass_after(pass_step);
    EXPECT_EQ(h.app.island.applied_frame, (RectF { 460, 0, 592, 342 })) << "the layout keeps the chosen height";
    EXPECT_FALSE(h.app.island.resize_grip_mark);

    h.move_pointer(756, 900);
    dismiss(h);
    h.settle();
    h.move_pointer(756, 20);
    h.settle();
    EXPECT_EQ(h.app.island.applied_frame, open_frame) << "opened again, the panel has its own height";
}

TEST(IslandFrames, NewPlanningContentIsMeasuredAgainOnlyWhenItChanged)
{
    Screen h;
    h.app.island.view = IslandView::expanded();
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.measurement.key);
    PlanningState first;
    first.pages.push_back({ "alpha", "/p/alpha", "/p/alpha/TODO.toml", {}, "Alpha", std::nullopt, true });
    set_planning_content(h.app, first);
    EXPECT_EQ(h.app.island.planning_page_count, 1u);
    EXPECT_FALSE(h.app.island.measurement.key) << "a new model is measured again";
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.measurement.key);
    set_planning_content(h.app, first);
    EXPECT_TRUE(h.app.island.measurement.key) << "the same signature keeps the measurement";

    PlanningState second = first;
    second.pages[0].title = "Beta";
    h.app.island.tab = PanelTab::Plan;
    set_planning_content(h.app, second);
    ASSERT_TRUE(h.app.island.measurement.key) << "the open Plan tab is laid out at once";
    EXPECT_EQ(h.app.island.measurement.key->planning_page_signature, planning_page_signature(second, 0));
}

TEST(IslandFrames, TheUsageTabIsMeasuredAgainWhenItsDataArrives)
{
    Screen h;
    h.app.island.view = IslandView::expanded();
    h.app.island.tab = PanelTab::Usage;
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.measurement.key);
    EXPECT_EQ(h.app.island.measurement.key->usage_layout, 0u) << "no data yet";

    UsageSnapshot usage;
    usage.summary = UsageSummary {};
    usage.summary->providers = { { "Claude", 0, 3, 10, 0, 0, 0 } };
    h.app.usage_slot->store(usage);
    h.pass_after(pass_step);
    ASSERT_TRUE(h.app.island.measurement.key);
    const std::uint64_t first = h.app.island.measurement.key->usage_layout;
    EXPECT_NE(first, 0u) << "the panel with data is measured again";

    usage.summary->providers[0].input_tokens = 20; // same rows, same height
    h.app.usage_slot->store(usage);
    h.pass_after(pass_step);
    EXPECT_EQ(h.app.island.measurement.key->usage_layout, first);

    h.app.island.tab = PanelTab::Sessions;
    h.pass_after(pass_step);
    EXPECT_EQ(h.app.island.measurement.key->usage_layout, 0u) << "other tabs do not depend on it";
}

} // namespace
} // namespace havrel
