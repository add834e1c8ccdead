// The scrolled body's cut, the edge fades, the tooltips and the selection highlight.
#include <gtest/gtest.h>

#include "island/expanded_panel.h"
#include "island/overlays.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::session;

// Builds a 10 pt wide rounded rectangle at x 0 that spans y to y + h. Only the vertical extent and
// the kind vary, because the body cut works on rows alone.
Instance quad(float y, float h, InstanceKind kind = InstanceKind::RoundedRect)
{
    Instance i = rounded_rect_instance({ 0, y, 10, h }, {}, { 1, 1, 1, 1 });
    // The instance keeps its kind as a float, so the tests read it back through kind_from_float.
    i.kind = float(kind);
    return i;
}

// The bottom of the body minus the bottom of the viewport gives the maximum offset, here 400 − 300
// = 100. Stored offsets are clamped into 0..100, so 250 applies as 100 and −20 applies as 0.
TEST(BodyCut, OverflowGivesTheMaximumAndTheStoredOffsetIsClamped)
{
    // A viewport 100..300 and a body reaching 400: S = 100.
    const std::vector<Instance> body { quad(100, 50), quad(350, 50) };
    struct Case {
        float stored;
        float applied;
    };
    for (const Case c : { Case { 0, 0 }, Case { 50, 50 }, Case { 250, 100 }, Case { -20, 0 } }) {
        const BodyCut cut = cut_scroll_body(body, {}, 100, 300, c.stored);
        EXPECT_EQ(cut.max_offset, 100);
        EXPECT_EQ(cut.offset, c.applied) << c.stored;
    }
    // The single quad ends at 150, inside the viewport bottom of 300. The maximum is therefore 0,
    // and a stored offset of 40 is dropped as well.
    const BodyCut none = cut_scroll_body(std::vector<Instance> { quad(100, 50) }, {}, 100, 300, 40);
    EXPECT_EQ(none.max_offset, 0);
    EXPECT_EQ(none.offset, 0) << "nothing overflows: no offset";
}

TEST(BodyCut, QuadsAndRegionsAreCutToTheViewportAndAHalfHiddenGlyphKeepsItsUpperHalf)
{
    Instance glyph = glyph_instance({ 5, 280, 40, 40 }, 0.1f, 0.2f, 0.3f, 0.4f, { 1, 1, 1, 1 });
    // The quad at 50..90 lies wholly above the viewport top of 100 and is dropped. The quad at
    // 90..120 is cut to 100..120. The zero-height quad at 310 lies below 300 and is dropped. The
    // one at 300.4 sits within the tolerance and stays. The quad at 500 is dropped.
    const std::vector<Instance> body { quad(50, 40), quad(90, 30), glyph, quad(310, 0), quad(300.4f, 0),
        quad(500, 10) };
    // Regions read as x, y, w, h, action. The first spans 60..120 and is cut to 100..120 like the
    // quads. The second spans 320..330, which is below the viewport, so it goes.
    const std::vector<HitRegion> regions { { 0, 60, 10, 60, 7 }, { 0, 320, 10, 10, 9 } };
    const BodyCut cut = cut_scroll_body(body, regions, 100, 300, 0);
    // Three survive in body order: the cut quad, the glyph and the zero-height quad at 300.4.
    ASSERT_EQ(cut.instances.size(), 3u) << "above, below and far zero-height quads are dropped";
    EXPECT_EQ(cut.instances[0].pos[1], 100);
    EXPECT_EQ(cut.instances[0].size[1], 20);
    // The glyph spans 280..320, so 20 of its 40 pt lie past the bottom. Its height and the atlas
    // height (0.4 → 0.2) are both halved, while the atlas top stays at 0.2.
    const Instance& half = cut.instances[1];
    EXPECT_EQ(half.pos[1], 280);
    EXPECT_EQ(half.size[1], 20);
    EXPECT_FLOAT_EQ(half.uv_rect[1], 0.2f) << "the upper half of the atlas rectangle";
    EXPECT_FLOAT_EQ(half.uv_rect[3], 0.2f);
    EXPECT_EQ(cut.instances[2].pos[1], 300.4f) << "a zero-height quad within 0.5 pt survives";
    ASSERT_EQ(cut.regions.size(), 1u);
    EXPECT_EQ(cut.regions[0].y, 100);
    EXPECT_EQ(cut.regions[0].h, 20);
}

TEST(EdgeFades, FollowTheHiddenContentOnEachSide)
{
    // Alpha −1 marks a fade the case expects to be absent, so it is never compared. The top fade
    // keeps its alpha in color[3], and the bottom fade keeps its alpha in radii[3].
    struct Case {
        float s;
        std::size_t fades;
        float top_alpha;
        float bottom_alpha;
    };
    // S = 100 in a 200 pt viewport: H = 18.
    const Case cases[] = { { 0, 1, -1, 1 }, { 100, 1, 1, -1 }, { 50, 2, 1, 1 }, { 9, 2, 0.5f, 1 } };
    for (const Case& c : cases) {
        // The viewport is 100..300 and the maximum offset is 100. At s = 0 nothing is hidden
        // above, so only the bottom fade appears. At s = 100 only the top fade appears. At s = 9
        // the top alpha is 9 / 18 = 0.5 of the fade height.
        const std::vector<Instance> fades = edge_fade_quads(20, 300, 100, 300, c.s, 100, 1, false);
        ASSERT_EQ(fades.size(), c.fades) << c.s;
        for (const Instance& fade : fades) {
            EXPECT_EQ(kind_from_float(fade.kind), InstanceKind::Gradient);
            EXPECT_EQ(fade.size[1], 18);
            // The two fades are told apart by position: only the top fade starts at the viewport
            // top of 100.
            if (fade.pos[1] == 100)
                EXPECT_FLOAT_EQ(fade.color[3], c.top_alpha) << "top fade at s = " << c.s;
            else
                EXPECT_FLOAT_EQ(fade.radii[3], c.bottom_alpha) << "bottom fade at s = " << c.s;
        }
    }
    // Even with no overflow, setting the last flag yields a single 14 pt quad at the viewport
    // bottom. It carries the alpha passed in, 0.5.
    const std::vector<Instance> covered = edge_fade_quads(20, 300, 100, 300, 0, 0, 0.5f, true);
    ASSERT_EQ(covered.size(), 1u);
    EXPECT_EQ(covered[0].pos[1], 300);
    EXPECT_EQ(covered[0].size[1], 14);
    EXPECT_EQ(covered[0].color[3], 0.5f);
    // A viewport whose top equals its bottom produces no fades, whatever the flag or the maximum.
    EXPECT_TRUE(edge_fade_quads(20, 300, 100, 100, 0, 50, 1, true).empty()) << "no viewport";
}

TEST(Tooltips, ResetTimesAndRemainingUsage)
{
    // Zero units are omitted ("3h", "2d"). Rounding goes up: 90 s shows as "2m". Zero and negative
    // times read "now". At most two units show, such as "1d 1h" or "23h 59m".
    EXPECT_EQ(reset_time_left(3 * 3600), "3h");
    EXPECT_EQ(reset_time_left(90), "2m");
    EXPECT_EQ(reset_time_left(25 * 3600), "1d 1h");
    EXPECT_EQ(reset_time_left(-5), "now");
    EXPECT_EQ(reset_time_left(0), "now");
    EXPECT_EQ(reset_time_left(3600 + 60), "1h 1m");
    EXPECT_EQ(reset_time_left(86'340), "23h 59m");
    EXPECT_EQ(reset_time_left(2 * 86'400), "2d");

    const FrameClock clock = testing::fixed_clock();
    UsageSnapshot usage;
    // The third field is the used fraction. 1 − 0.374 = 0.626, shown rounded as 63% remaining. The
    // reset lies three hours after the clock, which gives "3h remaining".
    usage.claude_block = UsageMeter { 18'000, std::nullopt, 0.374, 0.5, clock.now + std::chrono::hours(3), false };
    usage.codex_limit = UsageMeter { 0, std::nullopt, 0.2, 0.5, std::nullopt, true };
    const IslandViewState state = testing::view_state(IslandView::expanded());
    const IslandSessions none = testing::snapshot({});
    EXPECT_EQ(tooltip_text(usage_meter_action(1), state, &usage, none, clock.now), "Claude usage: 63% remaining");
    EXPECT_EQ(tooltip_text(usage_meter_action(2), state, &usage, none, clock.now), "Claude reset: 3h remaining");
    EXPECT_EQ(tooltip_text(usage_meter_action(3), state, &usage, none, clock.now), std::nullopt) << "idle meter";
    // Without a usage snapshot, no meter has a tooltip.
    EXPECT_EQ(tooltip_text(usage_meter_action(1), state, nullptr, none, clock.now), std::nullopt) << "no snapshot";
}

TEST(Tooltips, ButtonTextsFollowTheirStateAndDotsNameTheirSessionsPhase)
{
    IslandViewState state = testing::view_state(IslandView::expanded());
    const IslandSessions sessions = testing::snapshot(
        { session("busy", SessionPhase::processing(), 0), session("ask", testing::approval("Bash"), 1) });
    const UtcTime now = testing::fixed_clock().now;
    // The mute button's text names what a click will do, so it flips with state.muted.
    EXPECT_EQ(tooltip_text(action_toggle_mute, state, nullptr, sessions, now), "Mute notifications");
    state.muted = true;
    EXPECT_EQ(tooltip_text(action_toggle_mute, state, nullptr, sessions, now), "Unmute notifications");
    EXPECT_EQ(tooltip_text(action_toggle_pin, state, nullptr, sessions, now), "Pin island in place")
        << "the pin toggle starts set: the island may float";
    state.pinned = false;
    EXPECT_EQ(tooltip_text(action_toggle_pin, state, nullptr, sessions, now), "Allow island to float");
    EXPECT_EQ(tooltip_text(action_toggle_grouping, state, nullptr, sessions, now), "Group notifications by project");
    EXPECT_EQ(tooltip_text(action_new_terminal, state, nullptr, sessions, now), "New terminal session");
    // Dot 1 resolves to the session waiting for approval, and its tooltip is that phase's title.
    // Dot 2 matches no session and yields nothing.
    EXPECT_EQ(tooltip_text(session_dot_action(1), state, nullptr, sessions, now), "Approve Bash");
    EXPECT_EQ(tooltip_text(session_dot_action(2), state, nullptr, sessions, now), std::nullopt);
    // Not every action has a tooltip; collapse returns none.
    EXPECT_EQ(tooltip_text(action_collapse, state, nullptr, sessions, now), std::nullopt);

    // The small island's card dot names the card's session, not the first listed one.
    state.view = IslandView::mini_expanded();
    // This matches mini_card_session, which prefers the session waiting for approval over the busy
    // one listed first.
    EXPECT_EQ(tooltip_text(session_dot_action(0), state, nullptr, sessions, now), "Approve Bash");
}

TEST(Tooltips, TheBubbleSitsAboveItsRegionOrBelowWithoutRoomAndStaysInsideTheShellClip)
{
    testing::StubTextSource text;
    // "Unmute notifications": 20 characters x (6 + 0.05) = 121 pt wide, 13 pt high.
    const float width = std::ceil(20 * 6.05f) + 14;
    // An open panel hanging at the top of a 632 x 400 window: its clip is the shell inset by the
    // top radius at the sides, square at the top, with 17 pt bottom corners.
    const ShellClip panel { 34, 16, 564, 360, 0, 17, 0 };
    // The stub advances 6.05 pt per character here, so the width is ceil(20 × 6.05) + 14 = 135:
    // the text plus 7 pt of padding on each side.
    const HitRegion low { 300, 100, 26, 22, action_toggle_mute };
    // The arguments after the clip are the scale (2) and an opacity multiplier (1).
    std::vector<Instance> bubble = tooltip_bubble(text, "Unmute notifications", low, panel, 2, 1);
    ASSERT_EQ(bubble.size(), 3u);
    EXPECT_EQ(bubble[0].size[0], width);
    // The 13 pt text line plus 8 pt of vertical padding.
    EXPECT_EQ(bubble[0].size[1], 13 + 8);
    // The bubble is 21 pt high and sits 6 pt above the region top: 100 − 21 − 6 = 73.
    EXPECT_EQ(bubble[0].pos[1], 100 - 21 - 6) << "above the button";
    // The bubble is centred on the region, 300 + 13 = 313, so x = 313 − 67.5 = 245.5. That value
    // is snapped to the half-point grid of scale 2.
    EXPECT_EQ(bubble[0].pos[0], std::round((313 - width / 2) * 2) / 2);
    // The instances are the fill, an inner stroke outline, and the text inset by the 7 pt side
    // padding.
    EXPECT_EQ(kind_from_float(bubble[1].kind), InstanceKind::InnerStroke);
    EXPECT_EQ(bubble[2].pos[0], bubble[0].pos[0] + 7);

    // The highlight button near the panel's right edge: the window had room for the bubble, the
    // clip has not, so the bubble stops 4 pt inside the clip (it was drawn into the margin and
    // cut there: "Highlight element under curs...").
    const HitRegion top_right { 570, 20, 26, 22, action_toggle_highlight };
    // Above would start at 20 − 21 − 6 = −7, outside the clip top of 16, so the bubble goes below.
    // Centred, it would end at 650.5, past the clip's right edge of 598.
    bubble = tooltip_bubble(text, "Unmute notifications", top_right, panel, 2, 0.5f);
    EXPECT_EQ(bubble[0].pos[1], 20 + 22 + 6) << "no room above inside the clip: below";
    // 34 + 564 − 135 − 4 = 459.
    EXPECT_EQ(bubble[0].pos[0], 34 + 564 - width - 4) << "kept 4 pt inside the clip's right side";
    // The fill's own 0.86 opacity is multiplied by the alpha passed in.
    EXPECT_FLOAT_EQ(bubble[0].color[3], 0.86f * 0.5f);

    // A bubble that reaches into a rounded corner's rows keeps the corner's radius from the side.
    const ShellClip small { 0, 0, 300, 40, 14, 17, 0 };
    // Neither above (−17) nor below (36..57) fits in a 40 pt clip. The bubble is pushed up to
    // 15..36, which reaches into the bottom corner's rows from 23 to 40.
    bubble = tooltip_bubble(text, "Unmute notifications", { 280, 10, 20, 20, action_toggle_mute }, small, 2, 1);
    EXPECT_EQ(bubble[0].pos[1], 40 - 21 - 4) << "kept 4 pt above the clip's bottom";
    EXPECT_EQ(bubble[0].pos[0], 300 - width - 17) << "clear of the bottom-right corner";
    // Empty text yields no bubble at all.
    EXPECT_TRUE(tooltip_bubble(text, "", low, panel, 2, 1).empty());
}

TEST(SelectionHighlight, APendingTargetGetsTheInsetHighlightTheFocusedCardAloneNone)
{
    IslandViewState state = testing::view_state(IslandView::expanded());
    state.focused_session_id = "s01";
    const IslandSessions sessions = testing::snapshot(testing::working_sessions(2));
    const auto focused = testing::build_content(state, sessions, 500, 400, build_panels);
    // With the focused card and no pending target, nothing is drawn.
    EXPECT_TRUE(selection_highlight(
        state, focused->out.selection, focused->tree(), focused->root, { 10, 20 }, 0, testing::fixed_clock().mono, 1)
                    .empty());

    state.focus_target_id = "s02";
    const auto pending = testing::build_content(state, sessions, 500, 400, build_panels);
    // The box of the row for session index 1, the pending target, is what the highlight must hug.
    const QuadRect card = pending->box(pending->with_action(session_row_action(1)).at(0));
    // The origin {10, 20} moves the strokes, and the scroll offset 5 moves them up.
    const std::vector<Instance> strokes = selection_highlight(
        state, pending->out.selection, pending->tree(), pending->root, { 10, 20 }, 5, testing::fixed_clock().mono, 1);
    ASSERT_EQ(strokes.size(), 2u);
    // The inner stroke sits 3 pt inside the card on every side, so its width is card.w − 6. It
    // uses radius 7, while the outer stroke uses 7.5 and a fainter alpha.
    const Instance& inner = strokes[1];
    EXPECT_EQ(inner.pos[0], card.x + 3 + 10);
    EXPECT_EQ(inner.pos[1], card.y + 3 + 20 - 5) << "moved by the origin and up by the scroll";
    EXPECT_EQ(inner.size[0], card.w - 6);
    EXPECT_EQ(inner.radii[0], 7);
    EXPECT_EQ(inner.uv_rect[0], 1) << "stroke 1";
    EXPECT_EQ(inner.uv_rect[1], 0) << "no feather";
    EXPECT_FLOAT_EQ(inner.color[3], 0.42f);
    EXPECT_EQ(strokes[0].radii[0], 7.5f);
    EXPECT_FLOAT_EQ(strokes[0].color[3], 0.12f);
}

} // namespace
} // namespace havrel
