// The island scene root: the shell's shapes at the notch and detached, the shadows, the compact
// island's dots and gauges, the drag handle, and the order of the hit regions.
#include <algorithm>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "island/expanded_panel.h"
#include "island/island_scene.h"
#include "island/overlays.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::session;
using testing::view_state;

// The text source is declared before the scene so it is constructed first and can be handed to the
// scene at scale 2; build keeps each Frame behind a unique_ptr, so it is never copied or moved
// once the scene has been made from its text member.
struct Frame {
    testing::StubTextSource text;
    Scene scene { text, 2 };
    SceneFrame frame;
};

// Builds the whole island scene into a new Frame; the frame's instances and regions stay valid for
// as long as the returned pointer lives.
std::unique_ptr<Frame> build(const IslandSceneInputs& in)
{
    auto f = std::make_unique<Frame>();
    f->frame = build_island_scene(f->scene, in);
    return f;
}

// Instances carry their kind as a float, so each one is decoded with kind_from_float before it is
// compared; this counts matches anywhere in the list, whatever their order.
std::size_t count_kind(const std::vector<Instance>& list, InstanceKind kind)
{
    return std::size_t(
        std::count_if(list.begin(), list.end(), [&](const Instance& i) { return kind_from_float(i.kind) == kind; }));
}

// Returns the first region carrying the action, or null. The pointer points into frame.regions, so
// subtracting two such pointers gives their order in the list.
const HitRegion* find_region(const SceneFrame& frame, std::uint32_t action)
{
    for (const HitRegion& r : frame.regions) {
        if (r.action == action)
            return &r;
    }
    return nullptr;
}

// The shell is 340 x 33 at (20, 16). The body is inset by the 8 pt ear on each side: x = 20 + 8 =
// 28 and width = 340 - 16 = 324.
TEST(IslandScene, AClosedIslandHangingFromTheNotchIsSquareAtTheTopWithEars)
{
    const IslandViewState state = view_state(IslandView::closed());
    const IslandSessions sessions = testing::snapshot({});
    const auto f = build(testing::hanging_inputs(state, sessions, testing::closed_window()));
    const SceneFrame& frame = f->frame;
    // Shell (20, 16, 340, 33); the body is inset by the 8 pt top radius on each side.
    ASSERT_EQ(count_kind(frame.outer, InstanceKind::Blur), 2u);
    ASSERT_EQ(count_kind(frame.outer, InstanceKind::Ear), 2u);
    // Two blur shadows lead the outer list, so the body is at index 2 and the left and right ears
    // follow at 3 and 4.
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
    // The right ear starts where the body ends, 28 + 324 = 352, and reaches the shell's right edge
    // at 360. Its radii[3] is 1 where the left ear's is 0.
    EXPECT_EQ(right_ear.pos[0], 28 + 324);
    EXPECT_EQ(right_ear.radii[3], 1);
    // The clip copies the body's rectangle and radii: a square-topped 8 pt inset at the top and 10
    // pt corners at the bottom.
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
    // Clearing the edges and setting top_attachment to 1 detaches the island, so it is drawn as a
    // single pill with no ears.
    in.edges = {};
    in.top_attachment = 1;
    const auto f = build(in);
    const SceneFrame& frame = f->frame;
    // The seven outer instances are two shadows, the shell, the handle's square and its four bars.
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
    // The 22 pt handle is centred in the 33 pt shell: 16 + (33 - 22) / 2 = 21.5.
    EXPECT_EQ(handle->y, 16 + (33 - 22) / 2.0f);
    EXPECT_EQ(area->w, 82);
    EXPECT_EQ(area->x, handle->x - 30);
    // The hover area comes first in the list. Because the dispatcher takes the last region under
    // the pointer, a click on the handle reaches the handle and not the area around it.
    EXPECT_LT(area - frame.regions.data(), handle - frame.regions.data()) << "the handle above its hover area";
    // outer[3] is the handle's square, the first instance after the shell, and it is drawn with
    // alpha 0.
    EXPECT_EQ(frame.outer[3].color[3], 0) << "the handle is hidden until revealed";
}

TEST(IslandScene, GreenScreenDropsTheShadowsSoTheShellStartsTheOuterList)
{
    const IslandViewState state = view_state(IslandView::closed());
    const IslandSessions sessions = testing::snapshot({});
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::closed_window());
    // With green_screen set there are no shadows, so outer[0] is the opaque shell itself.
    in.green_screen = true;
    const auto f = build(in);
    EXPECT_EQ(count_kind(f->frame.outer, InstanceKind::Blur), 0u);
    EXPECT_EQ(kind_from_float(f->frame.outer[0].kind), InstanceKind::RoundedRect);
    EXPECT_EQ(f->frame.outer[0].color[3], 1);
}

TEST(IslandScene, TheClosedIslandDrawsAtMost21DotsInSevenColumnsInsideIt)
{
    const IslandViewState state = view_state(IslandView::closed());
    // The counts 0, 3, 13 and 25 cover an empty island, a part-filled column, several columns, and
    // overflow past the 21-dot cap.
    for (int count : { 0, 3, 13, 25 }) {
        const IslandSessions sessions = testing::snapshot(testing::working_sessions(count));
        const auto f = build(testing::hanging_inputs(state, sessions, testing::closed_window()));
        const std::vector<Instance>& clipped = f->frame.clipped;
        // Two gauges without a meter (three arcs, a needle and a hub each), then one steady dot
        // per session.
        const std::size_t gauges = 2 * 5;
        EXPECT_EQ(count_kind(clipped, InstanceKind::Arc), 6u) << count;
        EXPECT_EQ(count_kind(clipped, InstanceKind::Line), 2u) << count;
        // The gauges' ten instances come first in the clipped list, so everything after them is a
        // dot.
        const std::size_t dots = clipped.size() - gauges;
        EXPECT_EQ(dots, std::size_t(std::min(count, 21))) << count;
        std::set<float> columns;
        for (std::size_t i = gauges; i < clipped.size(); ++i) {
            const Instance& dot = clipped[i];
            columns.insert(dot.pos[0]);
            EXPECT_EQ(dot.size[0], 4);
            EXPECT_GE(dot.pos[0], f->frame.clip.x) << count;
            // The dots stay inside the shell: their right edges end by 20 + 340 - 16 = 344, and
            // vertically they lie within 16 to 49.
            EXPECT_LE(dot.pos[0] + 4, 20 + 340 - 16) << count;
            EXPECT_GE(dot.pos[1], 16) << count;
            EXPECT_LE(dot.pos[1] + 4, 16 + 33) << count;
        }
        // Dots fill columns of three, so there are ceil(min(count, 21) / 3) columns. For 13
        // sessions that is (13 + 2) / 3 = 5, and for 25 it is (21 + 2) / 3 = 7.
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
    // Replaying the dispatcher's rule, the last region containing the point wins, so the allow
    // button must come after the chevron area in the list.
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
    // The handle is 22 pt wide and lies flush against the content's left edge, 30 pt above the
    // content's top.
    EXPECT_EQ(handle->x, frame.content.x - 22);
    EXPECT_EQ(handle->y, frame.content.y - 40 + 10);
    // With no grip mark, the hover area and then the handle are the last two regions.
    EXPECT_EQ(frame.regions[frame.regions.size() - 2].action, action_handle_hover_area);
    EXPECT_EQ(frame.regions.back().action, action_drag_handle) << "no grip: nothing scrolls and no mark";

    in.hover = testing::hovering(action_handle_hover_area);
    const auto revealed = build(in);
    // The revealed handle square is found by its x and its 22 pt width; once hovered, its alpha
    // rises from 0 to 0.16.
    const auto square = std::find_if(revealed->frame.outer.begin(), revealed->frame.outer.end(),
        [&](const Instance& i) { return i.pos[0] == handle->x && i.size[0] == 22; });
    ASSERT_NE(square, revealed->frame.outer.end());
    EXPECT_FLOAT_EQ(square->color[3], 0.16f);

    state.resize_grip_mark = true;
    // The inputs are rebuilt from the changed state, so this frame has no hover.
    const auto gripped = build(testing::hanging_inputs(state, sessions, testing::open_window(320)));
    const HitRegion& grip = gripped->frame.regions.back();
    EXPECT_EQ(grip.action, action_resize_grip);
    EXPECT_EQ(grip.w, 17);
    // The 17 pt grip ends at 20 + 592 - 14 = 598, the body's right edge. The grip mark adds three
    // Line instances to the outer list.
    EXPECT_EQ(grip.x + grip.w, 20 + 592 - 14) << "its corner is the body's bottom-right corner";
    EXPECT_EQ(count_kind(gripped->frame.outer, InstanceKind::Line), 3u);
}

TEST(IslandScene, AnApprovalCardUnderABodyThatFitsLeavesNothingToScroll)
{
    const IslandViewState state = view_state(IslandView::expanded());
    const IslandSessions sessions = testing::snapshot(
        { session("ask", testing::approval("Bash")), session("s01", SessionPhase::processing(), 1) });
    // The content width comes from a frame built at an arbitrary height; the natural layout below
    // is measured at that width.
    const float width = build(testing::hanging_inputs(state, sessions, testing::open_window(320)))->frame.content.w;

    // The panel's natural height, laid out as the measurement lays it out.
    testing::StubTextSource text;
    Scene scene(text, 2);
    ContentInputs natural(state, sessions);
    natural.width = width;
    natural.clock = testing::fixed_clock();
    natural.home = "/home/ann";
    natural.scroll = false;
    ContentOutputs out;
    const NodeId root = build_panels(scene, natural, out);
    // The 10,000 pt height leaves the layout unconstrained, so the root's height is its natural
    // height with scrolling off.
    scene.tree().compute_layout(root, { width, 10'000.0f });
    ASSERT_TRUE(out.anchors.approval_card);
    const PanelInsets insets;
    const float laid_out = scene.tree().layout(root).height;
    // natural_panel_height turns the laid-out height into the body height for a panel that has an
    // approval card under it; adding the insets gives the island height at which everything fits.
    const float island_height = insets.top + natural_panel_height(laid_out, true) + insets.bottom;

    // At the fitted height, max_scroll is 0 and no Gradient (the bottom fade) is drawn.
    const auto fitted = build(testing::hanging_inputs(state, sessions, testing::open_window(island_height)));
    EXPECT_EQ(fitted->frame.max_scroll, 0) << "everything fits: no scroll, no bottom fade, no grip";
    EXPECT_EQ(count_kind(fitted->frame.clipped, InstanceKind::Gradient), 0u);
    const auto tight
        = build(testing::hanging_inputs(state, sessions, testing::open_window(insets.top + laid_out + insets.bottom)));
    // A window sized to the bare layout height leaves the difference between the card cover and
    // the panel gap to scroll.
    EXPECT_EQ(tight->frame.max_scroll, approval_card_cover - panel_gap)
        << "the layout's natural height leaves the body 10 pt above the card, the viewport ends 14 pt above it";
}

TEST(IslandScene, TheApprovalCardsDotHasAnIdOfItsOwn)
{
    // The waiting session is row 0 of the list and has the card under the panel.
    IslandViewState state = view_state(IslandView::expanded());
    const IslandSessions sessions = testing::snapshot(
        { session("ask", testing::approval("Bash")), session("s01", SessionPhase::processing(), 1) });
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::open_window(420));
    const auto f = build(in);
    std::set<std::uint32_t> seen;
    // insert reports false for an action id it has already seen, so any id used by two regions
    // fails the test.
    for (const HitRegion& r : f->frame.regions)
        EXPECT_TRUE(seen.insert(r.action).second) << std::hex << "id 0x" << r.action << " drawn twice";
    const HitRegion* list_dot = find_region(f->frame, session_dot_action(0));
    const HitRegion* card_dot = find_region(f->frame, action_approval_card_dot);
    ASSERT_TRUE(list_dot && card_dot);
    // The card's dot lies more than 60 pt below the list's dot for row 0.
    EXPECT_GT(card_dot->y, list_dot->y + 60) << "the card's dot lies under the list";
    EXPECT_EQ(
        tooltip_text(action_approval_card_dot, state, nullptr, sessions, testing::fixed_clock().now), "Approve Bash");

    // Its tooltip is anchored on the card's dot, not on the list's.
    in.hover = testing::hovering(action_approval_card_dot);
    // Setting the fade target and full alpha makes the tooltip visible in this single frame.
    in.hover.fade_target = action_approval_card_dot;
    in.hover.fade_alpha = 1;
    const auto tip = build(in);
    // The tooltip is drawn last, so the last Glyph in the clipped list is taken as the bubble's
    // text; it must lie within 40 pt of the card dot's y.
    const auto text = std::find_if(tip->frame.clipped.rbegin(), tip->frame.clipped.rend(),
        [](const Instance& i) { return kind_from_float(i.kind) == InstanceKind::Glyph; });
    ASSERT_NE(text, tip->frame.clipped.rend());
    EXPECT_NEAR(text->pos[1], card_dot->y, 40) << "the bubble sits by the card's dot";

    // Each dot lights its own card only.
    const auto fill_alpha = [](const testing::BuiltContent& built, NodeId node) {
        const NodePaint& paint = built.paint(node);
        if (const auto* fill = std::get_if<NodePaint::FillBorder>(&paint.value))
            return fill->fill.a;
        return std::get<NodePaint::Fill>(paint.value).colour.a;
    };
    for (const std::uint32_t dot : { session_dot_action(0), action_approval_card_dot }) {
        const auto built = testing::build_content(state, sessions, 500, 400, build_panels, testing::hovering(dot));
        const NodeId row_card = built->with_action(session_row_action(0)).at(0);
        const NodeId approval = *built->out.anchors.approval_card;
        // An alpha above 0.014 on the row card, or above 0.1 on the approval card, counts as lit.
        const bool row_lit = fill_alpha(*built, row_card) > 0.014f;
        const bool card_lit = fill_alpha(*built, approval) > 0.1f;
        EXPECT_EQ(row_lit, dot == session_dot_action(0)) << std::hex << dot;
        EXPECT_EQ(card_lit, dot == action_approval_card_dot) << std::hex << dot;
    }
}

TEST(IslandScene, WhileItOpensWithoutADotLayoutTheCompactDecorationsAreDrawn)
{
    const IslandViewState state = view_state(IslandView::expanded());
    const IslandSessions sessions = testing::snapshot(testing::working_sessions(3));
    IslandSceneInputs in = testing::hanging_inputs(state, sessions, testing::open_window(320));
    auto dots_of_size = [](const SceneFrame& frame, float size) {
        return std::count_if(frame.clipped.begin(), frame.clipped.end(),
            [&](const Instance& i) { return i.size[0] == size && i.size[1] == size; });
    };
    const auto settled = build(in);
    // The settled open panel draws three dots of panel_dot_size and none of the compact island's 4
    // pt size.
    EXPECT_EQ(dots_of_size(settled->frame, panel_dot_size), 3) << "the open panel's dot grid";
    EXPECT_EQ(dots_of_size(settled->frame, 4), 0);

    ShellGeometry shell;
    // A shell with open_progress set (0.9 here) marks the island as still animating open. Its
    // content is inset 14 + 32 pt at the side and 40 pt at the top.
    shell.shell = { 20, 16, 592, 320 };
    shell.content = { 20 + 14 + 32, 16 + 40, 592 - 28 - 64, 320 - 56 };
    shell.open_progress = 0.9f;
    in.shell = shell;
    const auto opening = build(in);
    EXPECT_EQ(dots_of_size(opening->frame, 4), 3) << "the compact island's dots, where it has them";
    EXPECT_EQ(dots_of_size(opening->frame, panel_dot_size), 0) << "no open overlay while it animates";
    // The gauges' centre lies in the compact strip, at 16 + 2 + 10.5 = 28.5 pt.
    const float centre_y = 16 + 2 + 10.5f;
    const auto gauge = std::find_if(opening->frame.clipped.begin(), opening->frame.clipped.end(),
        [](const Instance& i) { return kind_from_float(i.kind) == InstanceKind::Arc; });
    ASSERT_NE(gauge, opening->frame.clipped.end());
    EXPECT_NEAR(gauge->pos[1] + gauge->size[1] / 2, centre_y, 0.5f) << "the gauges in the compact strip";
}

TEST(IslandScene, EveryRowsActionIdDecodesBackToItsRow)
{
    // Rows, dots and pages carry at most 24 bits of index: whether a reader keeps 24 or 28
    // bits, it finds the element that was drawn; a position beyond gets no id at all.
    for (std::size_t row : { std::size_t(0), std::size_t(4095), std::size_t(max_action_index) }) {
        const std::uint32_t id = *session_row_id(row);
        EXPECT_TRUE(action_in_family(id, ActionFamily::SessionRow));
        // The row index occupies the id's low 24 bits, so masking with 0xFFFFFF recovers it.
        EXPECT_EQ(id & 0xFFFFFF, row);
        EXPECT_EQ(action_index(id), row);
        EXPECT_TRUE(action_in_family(*session_dot_id(row), ActionFamily::SessionDot));
        EXPECT_TRUE(action_in_family(*planning_page_id(row), ActionFamily::PlanningPage));
    }
    EXPECT_EQ(session_row_id(std::size_t(max_action_index) + 1), std::nullopt);
    // 0x10000000 is the first value past 28 bits, so keeping only 28 bits would turn it into 0.
    EXPECT_EQ(session_dot_id(std::size_t(0x10000000)), std::nullopt) << "would wrap onto row 0";
    EXPECT_EQ(planning_page_id(std::size_t(0x30000001)), std::nullopt);
}

bool same_instances(const std::vector<Instance>& a, const std::vector<Instance>& b)
{
    // Compares the raw bytes, so instances must match bit for bit, padding included. An empty pair
    // counts as equal without calling memcmp on data() pointers that may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Instance)) == 0);
}

TEST(IslandScene, AFrameBuiltInTheLastFramesTreeIsTheFrameBuiltAfresh)
{
    // The tree's storage goes from frame to frame as in the agent, and keeps the layouts of the
    // subtrees that did not change; each frame must equal one built in a new tree. Each step
    // changes one input, or none.
    struct Inputs {
        // The defaults here are the first frame's inputs. The last step assigns {} to return to
        // them.
        IslandViewState state = view_state(IslandView::expanded());
        std::vector<SessionState> sessions = testing::working_sessions(7);
        float height = 320;
        float wider = 0;
        FrameClock clock = testing::fixed_clock();
        HoverState hover;
        std::optional<float> open_progress;
    };
    struct Step {
        const char* what;
        // A plain function pointer is enough because none of the step lambdas captures anything.
        void (*change)(Inputs&);
    };
    const Step steps[] = {
        { "the first frame", [](Inputs&) {} },
        { "nothing changes", [](Inputs&) {} },
        { "the pulse moves on", [](Inputs& in) { in.clock.t += 0.37f; } },
        { "a session waits for input", [](Inputs& in) { in.sessions[2].phase = SessionPhase::waiting_for_input(); } },
        { "a session ends", [](Inputs& in) { in.sessions.pop_back(); } },
        { "the panel grows", [](Inputs& in) { in.height = 431; } },
        { "the panel widens", [](Inputs& in) { in.wider = 45; } },
        { "the body scrolls", [](Inputs& in) { in.state.scroll_offset = 37.5f; } },
        { "a card is hovered", [](Inputs& in) { in.hover = testing::hovering(*session_row_id(1)); } },
        { "the Usage tab", [](Inputs& in) { in.state.tab = PanelTab::Usage; } },
        { "back to Sessions", [](Inputs& in) { in.state.tab = PanelTab::Sessions; } },
        { "grouped by project", [](Inputs& in) { in.state.grouped = true; } },
        { "the island opens", [](Inputs& in) { in.open_progress = 0.8f; } },
        { "it has opened", [](Inputs& in) { in.open_progress.reset(); } },
        { "all back to the first frame", [](Inputs& in) { in = {}; } },
    };
    testing::StubTextSource text;
    SceneTree kept;
    SceneFrame storage;
    Inputs inputs;
    // Changes accumulate: each step starts from the inputs left by the step before.
    for (const Step& step : steps) {
        step.change(inputs);
        const IslandSessions sessions = testing::snapshot(inputs.sessions);
        IslandSceneInputs in = testing::hanging_inputs(inputs.state, sessions, testing::open_window(inputs.height));
        in.window_width += inputs.wider;
        in.clock = inputs.clock;
        in.hover = inputs.hover;
        if (inputs.open_progress) {
            ShellGeometry shell;
            // The shell is 40 pt shorter than the window, which has 16 pt above it and 24 below.
            // Widening the window widens the shell and the content by the same amount.
            shell.shell = { 20, 16, 592 + inputs.wider, inputs.height - 40 };
            shell.content = { 20 + 14 + 32, 16 + 40, 592 + inputs.wider - 28 - 64, inputs.height - 40 - 56 };
            shell.open_progress = inputs.open_progress;
            in.shell = shell;
        }
        // The scene takes the previous frame's tree, and the build reuses the previous frame's
        // storage. take_tree then moves the tree out again for the next step.
        Scene scene(text, 2, std::move(kept));
        const SceneFrame reused = build_island_scene(scene, in, std::move(storage));
        kept = scene.take_tree();
        // The reference frame is built in a new scene with no kept tree, so it shows what reuse
        // must reproduce.
        Scene fresh_scene(text, 2);
        const SceneFrame fresh = build_island_scene(fresh_scene, in);

        EXPECT_TRUE(same_instances(reused.outer, fresh.outer)) << step.what;
        EXPECT_TRUE(same_instances(reused.clipped, fresh.clipped)) << step.what;
        EXPECT_TRUE(same_instances(reused.shape, fresh.shape)) << step.what;
        EXPECT_EQ(reused.regions, fresh.regions) << step.what;
        EXPECT_EQ(reused.max_scroll, fresh.max_scroll) << step.what;
        EXPECT_EQ(reused.scroll, fresh.scroll) << step.what;
        EXPECT_EQ(reused.approval_card.has_value(), fresh.approval_card.has_value()) << step.what;
        // reused is const, so it is copied into storage to give the next step's build the previous
        // frame's vectors.
        storage = reused;
    }
}

} // namespace
} // namespace havrel
