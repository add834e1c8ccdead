// The island scene root: the shell's shapes at the notch and detached, the shadows, the compact
// island's dots and gauges, the drag handle, and the order of the hit regions.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "island/island_scene.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::session;
using testing::view_state;

struct Frame {
    testing::StubTextSource text;
    Scene scene { text, 2 };
    SceneFrame frame;
};

std::unique_ptr<Frame> build(const IslandSceneInputs& in)
{
    auto f = std::make_unique<Frame>();
    f->frame = build_island_scene(f->scene, in);
    return f;
}

std::size_t count_kind(const std::vector<Instance>& list, InstanceKind kind)
{
    return std::size_t(
        std::count_if(list.begin(), list.end(), [&](const Instance& i) { return kind_from_float(i.kind) == kind; }));
}

const HitRegion* find_region(const SceneFrame& frame, std::uint32_t action)
{
    for (const HitRegion& r : frame.regions) {
        if (r.action == action)
            return &r;
    }
    return nullptr;
}

TEST(IslandScene, AClosedIslandHangingFromTheNotchIsSquareAtTheTopWithEars)
{
    const IslandViewState state = view_state(IslandView::closed());
    const IslandSessions sessions = testing::snapshot({});
    const auto f = build(testing::hanging_inputs(state, sessions, testing::closed_window()));
    const SceneFrame& frame = f->frame;
    // Shell (20, 16, 340, 33); the body is inset by the 8 pt top radius on each side.
    ASSERT_EQ(count_kind(frame.outer, InstanceKind::Blur), 2u);
    ASSERT_EQ(count_kind(frame.outer, InstanceKind::Ear), 2u);
    const Instance& body = frame.outer[2];
    EXPECT_EQ(kind_from_float(body.kind), InstanceKind::RoundedRect);
    EXPECT_EQ(body.pos[0], 28);
    EXPECT_EQ(body.size[0], 324);
    EXPECT_EQ(body.radii[0], 0) << "square top corners";
    EXPECT_EQ(body.radii[1], 0);
    EXPECT_EQ(body.radii[2], 10);
    EXPECT_EQ(body.radii[3], 10);
    const Instance& left_ear = frame.outer[3];
    const Instance& right_ear = frame.outer[4];
    EXPECT_EQ(left_ear.pos[0], 20);
    EXPECT_EQ(left_ear.size[0], 8);
    EXPECT_EQ(left_ear.radii[0], 8);
    EXPECT_EQ(left_ear.radii[1], 8) << "the first ear carries cx = e";
    EXPECT_EQ(left_ear.radii[3], 0);
    EXPECT_EQ(right_ear.pos[0], 28 + 324);
    EXPECT_EQ(right_ear.radii[3], 1);
    EXPECT_EQ(frame.clip.x, 28);
    EXPECT_EQ(frame.clip.width, 324) << "the clip has the body's inset";
    EXPECT_EQ(frame.clip.top_radius, 8);
    EXPECT_EQ(frame.clip.bottom_radius, 10);
}

TEST(IslandScene, ADetachedClosedIslandFarBelowTheTopIsOnePillWithAHandle)
{
    const IslandViewState state = view_state(IslandView::closed());
    const IslandSessions sessions = testing::snapshot({});
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::closed_window());
    in.edges = {};
    in.top_attachment = 1;
    const auto f = build(in);
    const SceneFrame& frame = f->frame;
    ASSERT_EQ(frame.outer.size(), 2u + 1 + 4) << "shadows, the shell, the handle's square and bars";
    const Instance& shell = frame.outer[2];
    EXPECT_EQ(shell.pos[0], 20);
    EXPECT_EQ(shell.size[0], 340);
    for (float r : shell.radii)
        EXPECT_EQ(r, 16);
    const HitRegion* handle = find_region(frame, action_drag_handle);
    const HitRegion* area = find_region(frame, action_handle_hover_area);
    ASSERT_TRUE(handle && area);
    EXPECT_EQ((QuadRect { handle->x, handle->y, handle->w, handle->h }).x, 28);
    EXPECT_EQ(handle->y, 16 + (33 - 22) / 2.0f);
    EXPECT_EQ(area->w, 82);
    EXPECT_EQ(area->x, handle->x - 30);
    EXPECT_LT(area - frame.regions.data(), handle - frame.regions.data()) << "the handle above its hover area";
    EXPECT_EQ(frame.outer[3].color[3], 0) << "the handle is hidden until revealed";
}

TEST(IslandScene, GreenScreenDropsTheShadowsSoTheShellStartsTheOuterList)
{
    const IslandViewState state = view_state(IslandView::closed());
    const IslandSessions sessions = testing::snapshot({});
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::closed_window());
    in.green_screen = true;
    const auto f = build(in);
    EXPECT_EQ(count_kind(f->frame.outer, InstanceKind::Blur), 0u);
    EXPECT_EQ(kind_from_float(f->frame.outer[0].kind), InstanceKind::RoundedRect);
    EXPECT_EQ(f->frame.outer[0].color[3], 1);
}

TEST(IslandScene, TheClosedIslandDrawsAtMost21DotsInSevenColumnsInsideIt)
{
    const IslandViewState state = view_state(IslandView::closed());
    for (int count : { 0, 3, 13, 25 }) {
        const IslandSessions sessions = testing::snapshot(testing::working_sessions(count));
        const auto f = build(testing::hanging_inputs(state, sessions, testing::closed_window()));
        const std::vector<Instance>& clipped = f->frame.clipped;
        // Two gauges without a meter (three arcs, a needle and a hub each), then one steady dot
        // per session.
        const std::size_t gauges = 2 * 5;
        EXPECT_EQ(count_kind(clipped, InstanceKind::Arc), 6u) << count;
        EXPECT_EQ(count_kind(clipped, InstanceKind::Line), 2u) << count;
        const std::size_t dots = clipped.size() - gauges;
        EXPECT_EQ(dots, std::size_t(std::min(count, 21))) << count;
        std::set<float> columns;
        for (std::size_t i = gauges; i < clipped.size(); ++i) {
            const Instance& dot = clipped[i];
            columns.insert(dot.pos[0]);
            EXPECT_EQ(dot.size[0], 4);
            EXPECT_GE(dot.pos[0], f->frame.clip.x) << count;
            EXPECT_LE(dot.pos[0] + 4, 20 + 340 - 16) << count;
            EXPECT_GE(dot.pos[1], 16) << count;
            EXPECT_LE(dot.pos[1] + 4, 16 + 33) << count;
        }
        EXPECT_EQ(columns.size(), std::size_t(count == 0 ? 0 : (std::min(count, 21) + 2) / 3)) << count;
    }
}

TEST(IslandScene, TheChevronsHoverAreaLiesUnderEveryContentRegion)
{
    // In MiniExpanded the card fills the content; the id-8 area around the chevron reaches into
    // it, and a click there must still reach the card.
    const IslandViewState state = view_state(IslandView::mini_expanded());
    const IslandSessions sessions = testing::snapshot({ session("ask", testing::approval("Bash")) });
    const auto f = build(testing::hanging_inputs(state, sessions, testing::mini_window()));
    const SceneFrame& frame = f->frame;
    ASSERT_FALSE(frame.regions.empty());
    EXPECT_EQ(frame.regions[0].action, action_chevron_hover_area);
    const HitRegion* allow = find_region(frame, action_approval_allow);
    ASSERT_TRUE(allow);
    const HitRegion& area = frame.regions[0];
    EXPECT_LT(area.y, allow->y + allow->h) << "the areas overlap";
    // The dispatcher takes the last region under the pointer.
    const float px = allow->x + 2;
    const float py = allow->y + allow->h - 2;
    std::uint32_t hit = 0;
    for (const HitRegion& r : frame.regions) {
        if (px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h)
            hit = r.action;
    }
    EXPECT_EQ(hit, action_approval_allow);
}

TEST(IslandScene, TheOpenPanelsHandleSitsInTheLeftMarginAndItsAreaRevealsIt)
{
    IslandViewState state = view_state(IslandView::expanded());
    const IslandSessions sessions = testing::snapshot(testing::working_sessions(3));
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::open_window(320));
    const auto hidden = build(in);
    const SceneFrame& frame = hidden->frame;
    const HitRegion* handle = find_region(frame, action_drag_handle);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->x, frame.content.x - 22);
    EXPECT_EQ(handle->y, frame.content.y - 40 + 10);
    EXPECT_EQ(frame.regions[frame.regions.size() - 2].action, action_handle_hover_area);
    EXPECT_EQ(frame.regions.back().action, action_drag_handle) << "no grip: nothing scrolls and no mark";

    in.hover = testing::hovering(action_handle_hover_area);
    const auto revealed = build(in);
    const auto square = std::find_if(revealed->frame.outer.begin(), revealed->frame.outer.end(),
        [&](const Instance& i) { return i.pos[0] == handle->x && i.size[0] == 22; });
    ASSERT_NE(square, revealed->frame.outer.end());
    EXPECT_FLOAT_EQ(square->color[3], 0.16f);

    state.resize_grip_mark = true;
    const auto gripped = build(testing::hanging_inputs(state, sessions, testing::open_window(320)));
    const HitRegion& grip = gripped->frame.regions.back();
    EXPECT_EQ(grip.action, action_resize_grip);
    EXPECT_EQ(grip.w, 17);
    EXPECT_EQ(grip.x + grip.w, 20 + 592 - 14) << "its corner is the body's bottom-right corner";
    EXPECT_EQ(count_kind(gripped->frame.outer, InstanceKind::Line), 3u);
}

TEST(IslandScene, EveryRowsActionIdDecodesBackToItsRow)
{
    // Rows, dots and pages carry at most 24 bits of index: whether a reader keeps 24 or 28
    // bits, it finds the element that was drawn; a position beyond gets no id at all.
    for (std::size_t row : { std::size_t(0), std::size_t(4095), std::size_t(max_action_index) }) {
        const std::uint32_t id = *session_row_id(row);
        EXPECT_TRUE(action_in_family(id, ActionFamily::SessionRow));
        EXPECT_EQ(id & 0xFFFFFF, row);
        EXPECT_EQ(action_index(id), row);
        EXPECT_TRUE(action_in_family(*session_dot_id(row), ActionFamily::SessionDot));
        EXPECT_TRUE(action_in_family(*planning_page_id(row), ActionFamily::PlanningPage));
    }
    EXPECT_EQ(session_row_id(std::size_t(max_action_index) + 1), std::nullopt);
    EXPECT_EQ(session_dot_id(std::size_t(0x10000000)), std::nullopt) << "would wrap onto row 0";
    EXPECT_EQ(planning_page_id(std::size_t(0x30000001)), std::nullopt);
}

} // namespace
} // namespace havrel
