// Panel interaction on the island's state: hover levels, drag and docking, the edge magnet and
// attachment, resizing, the return to the notch, the focus marker, native frame rounding and the
// note card's place.
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/island_interaction.h"
#include "app/shell_fakes.h"
#include "island/frame_animation.h"
#include "island/panel_geometry.h"
#include "island/panel_interaction.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeWindow;

// A 1512 x 982 pt screen without a camera housing: the notch stands in at (646, 0, 220, 32).
const NotchGeometry screen { 646, 0, 220, 32, 1512, 982, 1 };

// The open panel at the notch: island (474, 0, 564, 242), window frame 14 pt wider each side.
const RectF open_island { 474, 0, 564, 242 };
// The frame is the island grown 14 pt on the left and right: 474 − 14 = 460 and 564 + 2 × 14 =
// 592. The height stays 242.
const RectF open_frame { 460, 0, 592, 242 };

// Starts each case from an expanded island attached at the notch. The applied frame and the spring
// both sit at open_frame, so no animation is running when a test begins.
IslandState open_at_notch()
{
    IslandState island;
    island.view = IslandView::expanded();
    island.applied_frame = open_frame;
    island.spring.set_at(open_frame);
    return island;
}

// Builds a pointer context on the test screen with a screen-space pointer. Tests then reset the
// geometry or the screen pointer to exercise the fallbacks that have neither.
PointerContext at_pointer(double x, double y, std::size_t sessions = 0)
{
    PointerContext context;
    context.geometry = screen;
    context.screen_pointer = PointD { x, y };
    context.session_count = sessions;
    return context;
}

// --- hover

TEST(Hover, TheIntentDelayAndTheFades)
{
    // Only offsets from t0 matter, so the clock's starting value is never asserted.
    const MonoTime t0 = ManualClock().mono_now();
    {
        HoverTrack hover;
        set_hover_row(hover, 7u, t0);
        // The intent delay is 500 ms, and the fade-in after it takes 140 ms. At 570 ms the level
        // is (570 − 500) / 140 = 0.5, and at 640 ms it is 1.
        EXPECT_EQ(hover_level(hover, t0 + 499ms), 0) << "unlit during the intent delay";
        EXPECT_NEAR(hover_level(hover, t0 + 570ms), 0.5f, 1e-4) << "half lit 70 ms after the delay";
        EXPECT_EQ(hover_level(hover, t0 + 640ms), 1);
    }
    {
        // Leaving before the 500 ms delay ends must clear every field, so no fade-out starts for a
        // row that was never lit.
        SCOPED_TRACE("a row hovered for 0.3 s and left: nothing was lit and nothing fades");
        HoverTrack hover;
        set_hover_row(hover, 7u, t0);
        set_hover_row(hover, std::nullopt, t0 + 300ms);
        EXPECT_FALSE(hover.id);
        EXPECT_FALSE(hover.start) << "no hover keeps the pacing's intent timer";
        EXPECT_FALSE(hover.fading_id);
        EXPECT_FALSE(hover.fade_out);
    }
    {
        SCOPED_TRACE("sliding from a lit row to its neighbour");
        HoverTrack hover;
        set_hover_row(hover, 7u, t0);
        const MonoTime slide = t0 + 1s;
        // Moving straight from a lit row hands the old id to fading_id and lights the new row
        // without waiting for the delay.
        set_hover_row(hover, 8u, slide);
        EXPECT_EQ(hover.id, 8u);
        EXPECT_EQ(hover.fading_id, 7u);
        EXPECT_EQ(hover_level(hover, slide), 0);
        EXPECT_NEAR(hover_level(hover, slide + 70ms), 0.5f, 1e-4) << "no second intent delay";
        EXPECT_EQ(hover_level(hover, slide + 140ms), 1) << "the neighbour is fully lit after 0.14 s";
        // The old row fades from 1 to 0 over the same 140 ms, so the two levels cross at 0.5 after
        // 70 ms and the level is clamped at 0 afterwards.
        EXPECT_EQ(fading_hover_level(hover, slide), 1);
        EXPECT_NEAR(fading_hover_level(hover, slide + 70ms), 0.5f, 1e-4);
        EXPECT_EQ(fading_hover_level(hover, slide + 140ms), 0) << "while the first fades over 0.14 s";
        EXPECT_EQ(fading_hover_level(hover, slide + 1s), 0) << "never below 0";
    }
    {
        SCOPED_TRACE("the same id changes nothing");
        HoverTrack hover;
        set_hover_row(hover, 7u, t0);
        // Setting the id that is already hovered must not restart the timer; otherwise pointer
        // jitter inside one row would keep it unlit.
        set_hover_row(hover, 7u, t0 + 2s);
        EXPECT_EQ(hover.start, t0);
    }
}

TEST(Hover, TheLaterOfTwoOverlappingRegionsWins)
{
    // Regions are x, y, w, h and an id. The first spans x 0 to 100 and the second 50 to 150, so x
    // = 60 lies in both.
    const std::vector<HitRegion> regions { { 0, 0, 100, 40, 1 }, { 50, 0, 100, 40, 2 } };
    EXPECT_EQ(hit_region_at(regions, { 60, 10 }), 2u) << "drawn later, lies on top";
    EXPECT_EQ(hit_region_at(regions, { 10, 10 }), 1u);
    // Hit testing is half-open: x = 150, the second region's right edge, misses, while 149.9 still
    // hits.
    EXPECT_EQ(hit_region_at(regions, { 150, 10 }), std::nullopt) << "the right edge is outside";
    EXPECT_EQ(hit_region_at(regions, { 149.9, 39.9 }), 2u);
}

// --- drag, snapping and docking

TEST(Drag, WhereADropEnds)
{
    struct Case {
        const char* name;
        PointD drop; // the panel's top-left where the pointer lets go
        std::optional<RectF> docked;
    };
    // Distances of 15, 19 and 20 pt from an edge dock, while 25 and 30 pt do not. The last case is
    // first clamped to (0, 982 − 242 = 740), which touches the left and bottom edges, and then
    // docks there.
    const Case cases[] = {
        { "15 pt from the left edge docks at x = 0", { 15, 200 }, RectF { 0, 200, 564, 242 } },
        { "25 pt from every edge stays floating", { 25, 200 }, std::nullopt },
        { "30 pt from every edge does not snap", { 30, 300 }, std::nullopt },
        { "near the left and the top: the corner", { 10, 12 }, RectF { 0, 0, 564, 242 } },
        { "near the right edge", { 1512 - 564 - 19, 300 }, RectF { 1512 - 564, 300, 564, 242 } },
        { "near the bottom edge", { 600, 982 - 242 - 20 }, RectF { 600, 982 - 242, 564, 242 } },
        { "past the screen: clamped, then docked", { -300, 5000 }, RectF { 0, 982 - 242, 564, 242 } },
    };
    for (const auto& c : cases) {
        IslandState island = open_at_notch();
        // Pressed on the open panel's drag handle, 10 pt into the content's top-left corner.
        ASSERT_TRUE(begin_panel_drag(island, at_pointer(474 + 21, 21))) << c.name;
        EXPECT_EQ(island.drag, DragMode::OffNotch) << c.name;
        EXPECT_TRUE(island.floating) << c.name;
        // floating_position holds the content's top-left, (474, 0), and not the window frame's
        // 460.
        EXPECT_EQ(island.floating_position, (PointD { 474, 0 })) << c.name << ": at the content's top-left";
        drag_panel_to_pointer(island, at_pointer(c.drop.x + 21, c.drop.y + 21));
        ASSERT_TRUE(island.drag_placement) << c.name;
        EXPECT_TRUE(end_panel_drag(island, at_pointer(c.drop.x + 21, c.drop.y + 21))) << c.name;
        EXPECT_FALSE(island.is_dragging()) << c.name;
        // end_panel_drag must clear drag_placement. A leftover placement would be applied by the
        // next tick and would undo the docking.
        EXPECT_FALSE(island.drag_placement) << c.name << ": the tick applies no stale placement";
        EXPECT_TRUE(island.floating) << c.name;
        EXPECT_EQ(island.edge_docked, c.docked) << c.name;
        if (c.docked) {
            EXPECT_EQ(island.floating_position, (PointD { c.docked->x, c.docked->y })) << c.name;
            // The spring animates into the docked rect grown by 14 pt on the sides that touch the
            // screen, over 0.12 s.
            EXPECT_EQ(island.spring.to, grow_on_touched_sides(*c.docked, 14, screen))
                << c.name << ": animates into the docked frame";
            EXPECT_NEAR(island.spring.duration, 0.12f, 1e-6) << c.name;
        }
    }
}

TEST(Drag, APressWithoutAMoveLeavesAnAttachedIslandAttached)
{
    IslandState island = open_at_notch();
    // A press and release at the same point returns true but leaves the island attached. A second
    // release returns false because no drag is active.
    ASSERT_TRUE(begin_panel_drag(island, at_pointer(495, 21)));
    EXPECT_TRUE(end_panel_drag(island, at_pointer(495, 21)));
    EXPECT_FALSE(island.floating);
    EXPECT_FALSE(island.edge_docked);
    EXPECT_FALSE(end_panel_drag(island, at_pointer(495, 21))) << "a release without a drag does nothing";
}

TEST(Drag, APressWithoutAMoveDocksAFloatingIslandAtTheEdgeItIsNear)
{
    // The island floats 12 pt from the left edge, inside the docking distance, so a release
    // without any move still docks it at x = 0.
    IslandState island = open_at_notch();
    island.floating = true;
    island.floating_position = { 12, 300 };
    island.applied_frame = RectF { 12, 300, 564, 242 };
    island.spring.set_at(*island.applied_frame);
    ASSERT_TRUE(begin_panel_drag(island, at_pointer(30, 320)));
    EXPECT_EQ(island.drag, DragMode::Floating);
    EXPECT_TRUE(end_panel_drag(island, at_pointer(30, 320)));
    EXPECT_EQ(island.edge_docked, (RectF { 0, 300, 564, 242 }));
}

TEST(Drag, AClosedIslandDroppedNearASideBecomesAStripCentredWhereItWasDropped)
{
    // A detached closed island, 324 x 33, with 7 sessions, dropped 10 pt from the right edge.
    const RectF dropped { 1512 - 324 - 10, 400, 324, 33 };
    // With 7 sessions the strip is 33 pt wide and 6 × 3 + 84 = 102 pt long. Its top is 400 + 16.5
    // − 51 = 365.5, so its centre, 416.5, matches the dropped island's centre.
    const auto snapped = snap_to_edges(IslandView::closed(), 7, dropped, screen);
    ASSERT_TRUE(snapped);
    EXPECT_EQ(*snapped, (RectF { 1512 - 33, 400 + 16.5f - 51, 33, 6 * 3 + 84 }));
    EXPECT_EQ(snapped->y + snapped->h / 2, dropped.y + dropped.h / 2) << "same vertical centre";

    struct Case {
        const char* name;
        RectF dropped;
        std::optional<RectF> want;
    };
    // Near the top, the strip is pinned at y = 0. Near the right and bottom, the island keeps its
    // 324 × 33 shape and moves into the corner. Near the bottom, a strip that would overhang is
    // moved up to 982 − 102 = 880.
    const Case cases[] = {
        { "left edge", { 8, 400, 324, 33 }, RectF { 0, 400 + 16.5f - 51, 33, 102 } },
        { "right and top: a strip at the top", { 1512 - 330, 5, 324, 33 }, RectF { 1512 - 33, 0, 33, 102 } },
        { "right and bottom: no strip", { 1512 - 330, 982 - 40, 324, 33 }, RectF { 1512 - 324, 982 - 33, 324, 33 } },
        { "near the bottom of the screen: kept on it", { 5, 982 - 60, 324, 33 }, RectF { 0, 982 - 102, 33, 102 } },
        { "30 pt from every edge", { 30, 400, 324, 33 }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(snap_to_edges(IslandView::closed(), 7, c.dropped, screen), c.want) << c.name;
    // With no sessions the strip is 78 pt long instead of 102.
    EXPECT_EQ(snap_to_edges(IslandView::closed(), 0, { 8, 400, 324, 33 }, screen)->h, 78) << "no sessions: 78 long";
    EXPECT_EQ(snap_to_edges(IslandView::expanded(), 7, { 8, 400, 564, 242 }, screen), (RectF { 0, 400, 564, 242 }))
        << "only a closed island becomes a strip";
    // Without screen geometry there are no edges to measure, so snap_to_edges returns nullopt.
    EXPECT_FALSE(snap_to_edges(IslandView::closed(), 0, { 8, 400, 324, 33 }, std::nullopt)) << "no screen, no snap";
}

TEST(Drag, TheDragFollowsThePointerWithinTheScreen)
{
    IslandState island = open_at_notch();
    ASSERT_TRUE(begin_panel_drag(island, at_pointer(495, 21)));
    // The return value says whether to redraw. At 39 pt from the top the corner shape changes, but
    // far from every edge nothing changes, so it returns false.
    EXPECT_TRUE(drag_panel_to_pointer(island, at_pointer(495, 60))) << "39 pt from the top: the corners reshape";
    EXPECT_FALSE(drag_panel_to_pointer(island, at_pointer(600, 400))) << "far from every edge: nothing to redraw";
    // The pointer moved from (495, 21) to (600, 400), a delta of (105, 379), so the content moves
    // from (474, 0) to (579, 379).
    EXPECT_EQ(island.floating_position, (PointD { 579, 379 }));
    EXPECT_EQ(island.drag_placement->rect, (RectF { 579, 379, 564, 242 }));
    EXPECT_EQ(island.drag_placement->attachment, EdgeAttachment {});
    // The x is clamped to 1512 − 564 = 948 and the y to 0. Reaching the top edge previews the dock
    // in edge_docked during the drag.
    drag_panel_to_pointer(island, at_pointer(5000, -100));
    EXPECT_EQ(island.floating_position, (PointD { 1512 - 564, 0 })) << "clamped to the screen";
    EXPECT_TRUE(island.edge_docked) << "the snap is previewed while dragging";
}

TEST(Drag, TheWindowLocalPointerStandsInForTheScreenPointer)
{
    IslandState island = open_at_notch();
    // The window-local point minus the margins, 55 − 20 = 35 and 37 − 16 = 21, added to the
    // frame's origin (460, 0), gives the screen point (495, 21) when no screen pointer is given.
    island.pointer = { 20 + 14 + 21, 16 + 21 }; // the handle, in window points
    PointerContext context = at_pointer(0, 0);
    context.screen_pointer.reset();
    EXPECT_EQ(pointer_on_screen(island, context), (PointD { 495, 21 }));
}

TEST(EdgeMagnet, PullAndStrengthByDistance)
{
    struct Case {
        const char* name;
        RectF r;
        float pull_left;
        float strength;
        bool left;
    };
    // This is the expected strength at 10 pt, halfway into the 20 pt range. The expected pull is
    // that strength times the 10 pt gap.
    const float half = 1 - std::exp(-2.0f) * 3; // p = 0.5
    const Case cases[] = {
        { "touching: full strength, nothing left to pull", { 0, 300, 100, 40 }, 0, 1, true },
        { "10 pt away: half way in", { 10, 300, 100, 40 }, 10 * half, half, true },
        { "20 pt away: attached without pull", { 20, 300, 100, 40 }, 0, 0, true },
        { "21 pt away: free", { 21, 300, 100, 40 }, 0, 0, false },
    };
    for (const auto& c : cases) {
        const EdgeAttachment a = edge_magnet(c.r, screen);
        EXPECT_NEAR(a.pull_left, c.pull_left, 1e-4) << c.name;
        EXPECT_NEAR(a.strength, c.strength, 1e-4) << c.name;
        EXPECT_EQ(a.left, c.left) << c.name;
        EXPECT_FALSE(a.top || a.right || a.bottom) << c.name;
    }
    // The rect touches the right edge (1412 + 100 = 1512) and is 5 pt above the bottom (937 + 40 =
    // 977), so both flags are set and the expected bottom pull scales with that 5 pt gap.
    const EdgeAttachment corner = edge_magnet({ 1512 - 100, 982 - 45, 100, 40 }, screen);
    EXPECT_TRUE(corner.right && corner.bottom);
    EXPECT_NEAR(corner.pull_bottom, 5 * (1 - std::exp(-3.0f) * 4), 1e-4);
    const EdgeAttachment blind = edge_magnet({ 1512 - 100, 982 - 45, 100, 40 }, std::nullopt);
    EXPECT_FALSE(blind.right || blind.bottom) << "without geometry only the top and the left are measured";
}

TEST(EdgeAttachment, PerPlacement)
{
    struct Case {
        const char* name;
        std::function<void(IslandState&)> setup;
        EdgeAttachment want;
    };
    // Expected values per placement. Both the notch and the top-edge magnet give top with full
    // strength. The docked strip uses 33 × 78 because floating_placement below is given 0
    // sessions.
    EdgeAttachment top;
    top.top = true;
    top.strength = 1;
    EdgeAttachment docked_left = top;
    docked_left.top = false;
    docked_left.left = true;
    docked_left.width = 33;
    docked_left.height = 78;
    EdgeAttachment snapped_right;
    snapped_right.right = true;
    snapped_right.strength = 1;
    snapped_right.width = 564;
    snapped_right.height = 242;
    EdgeAttachment magnet;
    magnet.top = true;
    magnet.strength = 1;
    const Case cases[] = {
        { "attached to the notch", [](IslandState&) {}, top },
        { "returning to the notch",
            [](IslandState& i) {
                i.floating = true;
                i.redock_pending = true;
            },
            top },
        { "closed and docked at the left: the strip's size",
            [](IslandState& i) {
                i.view = IslandView::closed();
                i.floating = true;
                i.edge_docked = RectF { 0, 300, 564, 242 };
            },
            docked_left },
        { "resizing a free-floating island",
            [](IslandState& i) {
                // While resizing, a free-floating island reports no attachment, even though it is
                // 10 pt from the right edge.
                i.floating = true;
                i.floating_position = { 1512 - 564 - 10, 300 };
                i.resizing = true;
            },
            {} },
        { "free-floating near the right edge: what it would snap to",
            [](IslandState& i) {
                i.floating = true;
                i.floating_position = { 1512 - 564 - 10, 300 };
                // The spring sits 10 pt from the right edge, so the expected attachment is the
                // right-edge snap at the full 564 × 242 size.
                i.spring.set_at({ 1512 - 564 - 10, 300, 564, 242 });
            },
            snapped_right },
        { "free-floating far from the edges",
            [](IslandState& i) {
                i.floating = true;
                i.floating_position = { 300, 300 };
            },
            {} },
        { "dragging at the top: the magnet",
            [](IslandState& i) {
                i.floating = true;
                i.floating_position = { 300, 0 };
                i.drag = DragMode::Floating;
                i.drag_width = 564;
                i.drag_height = 242;
            },
            magnet },
    };
    for (const auto& c : cases) {
        IslandState island = open_at_notch();
        c.setup(island);
        // The 324 × 33 rect has its centre at 594 + 162 = 756, the notch's centre, 646 + 110.
        EXPECT_EQ(floating_placement(island, screen, 0, RectF { 594, 0, 324, 33 }), c.want) << c.name;
    }
}

// --- resize

TEST(Resize, GrowsWithThePointerWithinItsLimits)
{
    struct Case {
        const char* name;
        RectF start;
        double travel; // pointer travel downwards
        bool geometry;
        RectF want;
    };
    // Screen height is 900 here. The side inset is 32 pt up to half that height and then falls to
    // 5 pt at the full height, while the content width, w − 2 × inset = 592 − 64 = 528, stays
    // fixed.
    const NotchGeometry tall { 646, 0, 220, 32, 1512, 900, 1 };
    const Case cases[] = {
        { "100 pt down from 300 pt", { 460, 0, 592, 300 }, 100, true, { 460, 0, 592, 400 } },
        { "upwards never shrinks it", { 460, 0, 592, 300 }, -50, true, { 460, 0, 592, 300 } },
        { "to the screen's bottom, the side inset from 32 to 5 pt", { 460, 0, 592, 300 }, 700, true,
            { 487, 0, 538, 900 } },
        { "a floating panel stops at the bottom", { 460, 100, 592, 300 }, 700, true, { 481, 100, 550, 800 } },
        { "past half the screen the content keeps its width", { 460, 0, 592, 300 }, 300, true, { 469, 0, 574, 600 } },
        { "without geometry it only grows", { 460, 0, 592, 300 }, 1000, false, { 460, 0, 592, 1300 } },
    };
    for (const auto& c : cases) {
        IslandState island = open_at_notch();
        island.spring.set_at(c.start);
        // The pointer starts 5 pt above the frame's bottom edge, which is where begin_resize
        // accepts a grab.
        PointerContext context = at_pointer(700, c.start.y + c.start.h - 5);
        if (!c.geometry)
            context.geometry.reset();
        ASSERT_TRUE(begin_resize(island, context)) << c.name;
        EXPECT_TRUE(island.resize_grip_mark) << c.name;
        context.screen_pointer->y += c.travel;
        // The grab is found on the 982 pt screen, while the limits come from the 900 pt screen
        // given to update_resize.
        if (c.geometry)
            context.geometry = tall;
        update_resize(island, context);
        ASSERT_TRUE(island.resize_frame) << c.name;
        EXPECT_NEAR(island.resize_frame->x, c.want.x, 1e-3) << c.name;
        EXPECT_NEAR(island.resize_frame->y, c.want.y, 1e-3) << c.name;
        EXPECT_NEAR(island.resize_frame->w, c.want.w, 1e-3) << c.name;
        EXPECT_NEAR(island.resize_frame->h, c.want.h, 1e-3) << c.name;
    }
    EXPECT_EQ(resize_side_inset(450, 900), 32);
    EXPECT_EQ(resize_side_inset(900, 900), 5);
}

TEST(Resize, TheChosenHeightStaysAndTheEndAnimatesOnlyWhenNeeded)
{
    IslandState island = open_at_notch();
    island.measurement.key = MeasurementKey {};
    island.measurement.rect = open_island;
    ASSERT_TRUE(begin_resize(island, at_pointer(700, 237)));
    update_resize(island, at_pointer(700, 337));
    // The tick applied the resize frame: it is what is shown.
    island.spring.set_at(*std::exchange(island.resize_frame, std::nullopt));
    EXPECT_FALSE(end_resize(island)) << "already there: nothing to animate";
    EXPECT_FALSE(island.resizing);
    EXPECT_FALSE(island.resize_grip_mark);
    // 242 + 100 pt of pointer travel gives 342. This height is kept after the resize ends.
    EXPECT_EQ(island.resized_height, 342) << "the panel keeps the height it was given";

    IslandState moving = open_at_notch();
    ASSERT_TRUE(begin_resize(moving, at_pointer(700, 237)));
    update_resize(moving, at_pointer(700, 337));
    // This time the spring never reached the resize frame, so end_resize animates to it over 0.5 s
    // and leaves the grip mark for the tick to clear.
    EXPECT_TRUE(end_resize(moving)) << "the frame never got there";
    EXPECT_EQ(moving.spring.to, (RectF { 460, 0, 592, 342 }));
    EXPECT_NEAR(moving.spring.duration, 0.5f, 1e-6);
    EXPECT_TRUE(moving.resize_grip_mark) << "the tick clears it once the animation stops";
    EXPECT_FALSE(end_resize(moving)) << "nothing unless resizing";
}

// --- the return to the notch, the focus marker

TEST(Redock, AnimatesBackAndWaitsForTheTick)
{
    IslandState attached = open_at_notch();
    // Returns false when the frame is already at the notch, so no animation starts.
    EXPECT_FALSE(redock_to_notch(attached, open_frame)) << "already at the notch";

    IslandState island = open_at_notch();
    island.floating = true;
    island.edge_docked = RectF { 0, 200, 564, 242 };
    // The spring sits at the docked rect grown on its touched sides. The animation starts from
    // that position, not from edge_docked.
    island.spring.set_at({ 0, 186, 564, 270 });
    island.slow_motion = true;
    ASSERT_TRUE(redock_to_notch(island, open_frame));
    EXPECT_TRUE(island.redock_pending);
    // The island stays floating and redock_pending stays set until the tick sees the animation
    // end, while edge_docked is cleared at once.
    EXPECT_TRUE(island.floating) << "floating until the animation ends";
    EXPECT_FALSE(island.edge_docked);
    EXPECT_EQ(island.spring.from, (RectF { 0, 186, 564, 270 }));
    EXPECT_EQ(island.spring.to, open_frame);
    EXPECT_NEAR(island.spring.duration, 2.0f, 1e-6) << "slow motion";
}

TEST(FocusMarker, AMoveThenTheTargetThenTheFocusedSession)
{
    const MonoTime now = ManualClock().mono_now();
    IslandState island;
    // Priority rises from none to the focused session to the focus target. A move in progress
    // outranks them all.
    EXPECT_TRUE(std::holds_alternative<FocusMarker::None>(focus_marker(island, now).value));
    island.focused_session_id = "a";
    EXPECT_EQ(std::get<FocusMarker::Focused>(focus_marker(island, now).value).session_id, "a");
    island.focus_target_id = "b";
    EXPECT_EQ(std::get<FocusMarker::Target>(focus_marker(island, now).value).session_id, "b");
    // A 280 ms move from the focused "a" to the target "b", starting at now.
    island.focus_move = FocusMove { { FocusMarker::Focused { "a" } }, { FocusMarker::Target { "b" } }, now, 280ms };
    const FocusMarker frozen = focus_marker(island, now + 100ms);
    const auto& f = std::get<FocusMarker::Frozen>(frozen.value);
    // The frozen marker records the time it was taken, so a new move can start from the in-between
    // position.
    EXPECT_EQ(f.at, now + 100ms) << "an interrupted move continues from where it was";
    EXPECT_EQ(f.move->duration, 280ms);
    EXPECT_TRUE(island.has_focus_marker());
}

// --- native frames

TEST(NativeFrame, RoundedToDevicePixelsAndPlacedWithItsMargins)
{
    struct Case {
        const char* name;
        bool floating;
        RectF applied;
        RectF native;
    };
    // At scale 2, 10.26 rounds to 10.5 and 200.1 rounds to 200. An attached island keeps y = 0,
    // and a floating one keeps 5. The native frame extends 20 pt left, 16 pt up and 40 pt in each
    // dimension.
    const Case cases[] = {
        { "attached", false, { 10.5f, 0, 200, 100 }, { -9.5f, -16, 240, 140 } },
        { "floating", true, { 10.5f, 5, 200, 100 }, { -9.5f, -11, 240, 140 } },
    };
    for (const auto& c : cases) {
        IslandState island;
        island.floating = c.floating;
        FakeWindow window;
        window.scale = 2;
        WindowFrameSlot slot;
        IslandSurface surface { &window, nullptr, &slot };
        apply_native(island, surface, { 10.26f, 5.0f, 200.1f, 100.0f });
        EXPECT_EQ(island.applied_frame, c.applied) << c.name;
        ASSERT_EQ(window.frames.size(), 1u) << c.name;
        EXPECT_EQ(window.frames[0], c.native) << c.name;
        EXPECT_EQ(slot.get()->scale, 2) << c.name;
        EXPECT_EQ(window.redraws, 1) << c.name << ": a new size redraws";
        // At scale 2 these values round to the same pixels as before (10.3 → 10.5, 5.1 → 5, 200.05
        // → 200, 100.1 → 100), so no second frame is sent.
        apply_native(island, surface, { 10.3f, 5.1f, 200.05f, 100.1f });
        EXPECT_EQ(window.frames.size(), 1u) << c.name << ": the same pixels are not applied twice";
    }
}

// --- the highlight window's note card

TEST(NoteCard, PlacedAboveOrBelowTheElementWithinTheScreen)
{
    struct Case {
        const char* name;
        RectF element;
        bool note;
        float screen_w;
        std::optional<RectF> card;
        RectF window;
    };
    // The 380 × 46 card sits 8 pt above the element (400 − 46 − 8 = 346), centred at 650 − 190 =
    // 460. The window spans from the card's top to the element's bottom: 346 to 420, which is 74.
    const Case cases[] = {
        { "no note: the element alone", { 600, 400, 100, 20 }, false, 1512, std::nullopt, { 600, 400, 100, 20 } },
        { "room above", { 600, 400, 100, 20 }, true, 1512, RectF { 460, 346, 380, 46 }, { 460, 346, 380, 74 } },
        { "near the top: below", { 600, 5, 100, 20 }, true, 1512, RectF { 460, 33, 380, 46 }, { 460, 5, 380, 74 } },
        { "a screen 150 pt wide: 180 pt wide", { 20, 400, 100, 20 }, true, 150, RectF { 10, 346, 180, 46 },
            { 10, 346, 180, 74 } },
        { "at the right edge: 10 pt inside", { 1500, 400, 10, 20 }, true, 1512, RectF { 1122, 346, 380, 46 },
            { 1122, 346, 388, 74 } },
    };
    for (const auto& c : cases) {
        const HighlightPlacement p = highlight_window_placement(c.element, c.note, c.screen_w, 982);
        EXPECT_EQ(p.card, c.card) << c.name;
        EXPECT_EQ(p.window, c.window) << c.name;
    }
}

} // namespace
} // namespace havrel
