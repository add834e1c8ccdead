// The Expanded panel: the top strip, the tab bar's badge, the header buttons, and the Sessions
// tab's rows, groups, card sizes, focus border and selection anchors.
#include <gtest/gtest.h>

#include "island/expanded_panel.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::build_content;
using testing::session;
using testing::view_state;

// The panel is 500 by 400 points; with an 8 pt gap, two cards of (500 - 8) / 2 = 246 pt share a
// row, which the row test checks.
constexpr float panel_width = 500;
constexpr float panel_height = 400;

// Builds the full panel content through build_panels at a fixed 400 pt height; hover defaults to
// none and width to 500, and the narrow-card test passes 300.
std::unique_ptr<testing::BuiltContent> panel(const IslandViewState& state, const IslandSessions& sessions,
    const HoverState& hover = {}, float width = panel_width)
{
    return build_content(state, sessions, width, panel_height, build_panels, hover);
}

// The Sessions tab's badge: the second child of the tab, when there is one.
std::optional<NodeId> sessions_badge(const testing::BuiltContent& built)
{
    // at(0) throws when no node carries the Sessions tab action, so a missing tab fails the test
    // instead of reading as "no badge"; a tab with a single child yields nullopt.
    const NodeId tab = built.with_action(action_tab_sessions).at(0);
    const auto children = built.tree().children(tab);
    return children.size() > 1 ? std::optional(children[1]) : std::nullopt;
}

// An empty snapshot still lays out the strip, both meters, the scroll body and the chevron, but no
// dot grid, badge or approval card; the strip is 52 pt high and the root fills the whole 400 pt
// height.
TEST(ExpandedPanel, WithoutSessionsNoDotGridNoBadgeAndNoSessions)
{
    const auto built = panel(view_state(IslandView::expanded()), testing::snapshot({}));
    EXPECT_FALSE(built->out.anchors.dot_grid);
    EXPECT_FALSE(sessions_badge(*built));
    EXPECT_TRUE(built->find_text("No Sessions"));
    ASSERT_TRUE(built->out.anchors.top_strip && built->out.anchors.first_meter && built->out.anchors.second_meter);
    ASSERT_TRUE(built->out.anchors.scroll_body && built->out.anchors.chevron);
    EXPECT_FALSE(built->out.anchors.approval_card);
    EXPECT_EQ(built->box(*built->out.anchors.top_strip).h, 52);
    EXPECT_EQ(built->box(built->root).h, panel_height);
}

// Without its hook socket the Sessions tab says why above its cards (or "No Sessions").
TEST(ExpandedPanel, WithoutHookIntakeTheSessionsTabSaysWhyAboveItsCards)
{
    // Wraps build_panels so that every build sees one notice; the static array gives the notices
    // view storage that outlives each call of the lambda.
    auto build = [](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        static constexpr std::string_view notices[] = { "Hook events are off: no folder" };
        ContentInputs with_notice = in;
        with_notice.notices = notices;
        return build_panels(scene, with_notice, out);
    };
    // Runs once without and once with a session; SCOPED_TRACE labels any failure with the case.
    for (const bool with_session : { false, true }) {
        SCOPED_TRACE(with_session);
        const IslandSessions sessions = with_session
            ? testing::snapshot({ session("seen", SessionPhase::waiting_for_input()) })
            : testing::snapshot({});
        const auto built
            = build_content(view_state(IslandView::expanded()), sessions, panel_width, panel_height, build);
        const auto notice = built->find_text("Hook events are off: no folder");
        ASSERT_TRUE(notice);
        // Only the case with a session looks up its row; without one, the "No Sessions" text is
        // what the notice must sit above.
        const auto below = with_session ? built->with_action(session_row_action(0)) : std::vector<NodeId> {};
        const auto empty = built->find_text("No Sessions");
        // "No Sessions" appears exactly when there is no session, so the notice does not replace
        // it.
        EXPECT_EQ(empty.has_value(), !with_session);
        const float below_y = with_session ? built->box(below.at(0)).y : built->box(*empty).y;
        EXPECT_LT(built->box(*notice).y, below_y) << "the notice comes first";
    }
}

// One waiting session sets the badge count to 1, and the badge's fill depends on the tab and on
// plan_attention.
TEST(ExpandedPanel, TheBadgeTurnsRedWhileAttentionWaitsOnThePlanTab)
{
    const IslandSessions sessions = testing::snapshot({ session("ask", SessionPhase::waiting_for_input()) });
    struct Case {
        PanelTab tab;
        bool attention;
        Rgba fill;
    };
    // On the Sessions tab the badge is white at 0.18 even with attention; on the Plan tab it is
    // red at 0.85 with attention and blue at 0.22 without it. Only red and alpha are compared.
    const Case cases[] = {
        { PanelTab::Sessions, true, { 1, 1, 1, 0.18f } },
        { PanelTab::Plan, true, { 1.0f, 0.27f, 0.23f, 0.85f } },
        { PanelTab::Plan, false, { 0.25f, 0.6f, 1.0f, 0.22f } },
    };
    for (const Case& c : cases) {
        IslandViewState state = view_state(IslandView::expanded(), c.tab);
        state.plan_attention = c.attention;
        const auto built = panel(state, sessions);
        const auto badge = sessions_badge(*built);
        ASSERT_TRUE(badge);
        const auto& fill = std::get<NodePaint::Fill>(built->paint(*badge).value);
        EXPECT_EQ(fill.colour.r, c.fill.r) << int(c.tab) << c.attention;
        EXPECT_EQ(fill.colour.a, c.fill.a) << int(c.tab) << c.attention;
        // The badge's first child holds the count: one session waits, so "1".
        EXPECT_EQ(built->text_of(built->tree().children(*badge)[0]), "1");
    }
}

// Three working sessions give one dot and one card per index, laid out in two columns.
TEST(SessionsTab, ThreeSessionsMakeTwoRowsWithIndicesInOrder)
{
    const auto built = panel(view_state(IslandView::expanded()), testing::snapshot(testing::working_sessions(3)));
    std::vector<QuadRect> cards;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto found = built->with_action(session_row_action(i));
        ASSERT_EQ(found.size(), 1u) << i;
        cards.push_back(built->box(found[0]));
        EXPECT_EQ(built->with_action(session_dot_action(i)).size(), 1u) << i;
    }
    EXPECT_EQ(cards[0].y, cards[1].y) << "two cards in the first row";
    EXPECT_LT(cards[0].x, cards[1].x);
    EXPECT_EQ(cards[2].x, cards[0].x);
    // The second row starts one card height (60) plus one gap (8) lower, at y + 68.
    EXPECT_EQ(cards[2].y, cards[0].y + 60 + 8) << "the third card starts the second row";
    // (500 - 8) / 2 = 246 pt for each card.
    EXPECT_EQ(cards[0].w, (panel_width - 8) / 2);
    EXPECT_EQ(cards[0].h, 60);
}

// A click that brought no terminal forward says why on that very card, in place of its
// waveform; a status text of any other kind leaves the card as it is.
TEST(SessionsTab, TheCardOfASessionWhoseTerminalWasNotRaisedSaysWhy)
{
    // The first two statuses are the terminal notices; the third is an ordinary streaming status
    // used as a control case.
    auto list = testing::working_sessions(3);
    list[0].status_text = std::string(terminal_not_found_text);
    list[1].status_text = std::string(terminal_windows_match_text);
    list[2].status_text = "Streaming · 1,920 tok";
    const auto built = panel(view_state(IslandView::expanded()), testing::snapshot(list));
    // Only the two terminal notices are checked for placement inside their own card.
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto card = built->with_action(session_row_action(i));
        ASSERT_EQ(card.size(), 1u);
        const auto note = built->find_text(list[i].status_text);
        ASSERT_TRUE(note) << list[i].status_text;
        const QuadRect outer = built->box(card[0]);
        const QuadRect inner = built->box(*note);
        EXPECT_GE(inner.x, outer.x);
        EXPECT_GE(inner.y, outer.y);
        EXPECT_LE(inner.x + inner.w, outer.x + outer.w) << "the note fits its card";
        EXPECT_LE(inner.y + inner.h, outer.y + outer.h);
        // The note replaces the waveform without growing the card past its 60 pt.
        EXPECT_EQ(outer.h, 60) << "the card keeps its height";
    }
    // The plain status text is not drawn anywhere, so only the terminal notices take the
    // waveform's place.
    EXPECT_FALSE(built->find_text("Streaming · 1,920 tok")) << "only the terminal notes replace the waveform";
}

// In grouped mode, cards sit under project headings, and row indices count in grouped order, not
// snapshot order.
TEST(SessionsTab, GroupsSitUnderTheirHeadingsAndIndicesFollowTheGroupedOrder)
{
    IslandViewState state = view_state(IslandView::expanded());
    state.grouped = true;
    // The test expects this session, whose label is "/", to land under "Unknown Project".
    SessionState orphan = session("n1", SessionPhase::processing(), 2, "/");
    const auto built = panel(state,
        testing::snapshot({ session("a1", SessionPhase::processing(), 1, "api"), orphan,
            session("a2", SessionPhase::processing(), 3, "api · fix") }));
    const auto api = built->find_text("api");
    const auto unknown = built->find_text("Unknown Project");
    ASSERT_TRUE(api && unknown);
    // a2 is third in the snapshot, but it takes row index 1 because it groups with a1; n1 moves to
    // index 2.
    const QuadRect a1 = built->box(built->with_action(session_row_action(0)).at(0));
    const QuadRect a2 = built->box(built->with_action(session_row_action(1)).at(0));
    const QuadRect n1 = built->box(built->with_action(session_row_action(2)).at(0));
    EXPECT_EQ(a1.y, a2.y) << "the two api sessions share a row";
    EXPECT_LT(built->box(*api).y, a1.y);
    EXPECT_GT(built->box(*unknown).y, a1.y);
    EXPECT_GT(n1.y, built->box(*unknown).y) << "the session without a project label sits under Unknown Project";
}

// At 300 pt, two cards keep a fixed 160 pt width, and the second runs past the panel's right edge.
TEST(SessionsTab, CardsKeep160PointsInANarrowPanel)
{
    const auto built
        = panel(view_state(IslandView::expanded()), testing::snapshot(testing::working_sessions(2)), {}, 300);
    const QuadRect first = built->box(built->with_action(session_row_action(0)).at(0));
    const QuadRect second = built->box(built->with_action(session_row_action(1)).at(0));
    EXPECT_EQ(first.w, 160);
    EXPECT_EQ(second.w, 160);
    EXPECT_GT(second.x + second.w, 300) << "they overflow rather than shrink";
}

// A border (1 pt wide, alpha 0.72) marks the focused card only while no focus target is pending
// and no focus move is running.
TEST(SessionsTab, TheFocusedCardHasABorderOnlyWithoutATargetOrAMove)
{
    IslandViewState state = view_state(IslandView::expanded());
    state.focused_session_id = "s01";
    const IslandSessions sessions = testing::snapshot(testing::working_sessions(2));
    const auto focused = panel(state, sessions);
    const NodeId card = focused->with_action(session_row_action(0)).at(0);
    const auto* border = std::get_if<NodePaint::FillBorder>(&focused->paint(card).value);
    ASSERT_TRUE(border);
    EXPECT_EQ(border->border_width, 1);
    EXPECT_EQ(border->border.a, 0.72f);
    // With focus alone, one selection anchor is reported, named after the focused session.
    ASSERT_EQ(focused->out.selection.size(), 1u);
    EXPECT_EQ(focused->out.selection[0].name, "s01");

    // A pending target drops the border back to a plain Fill and adds a second selection anchor.
    state.focus_target_id = "s02";
    const auto pending = panel(state, sessions);
    EXPECT_TRUE(std::holds_alternative<NodePaint::Fill>(
        pending->paint(pending->with_action(session_row_action(0)).at(0)).value))
        << "a pending target is marked by the highlight instead";
    EXPECT_EQ(pending->out.selection.size(), 2u);

    // Clearing the target but starting a focus move from s01 to s02 also keeps the plain Fill.
    state.focus_target_id.reset();
    state.focus_move = FocusMove { { FocusMarker::Target { "s02" } }, { FocusMarker::Focused { "s01" } }, {}, {} };
    const auto moving = panel(state, sessions);
    EXPECT_TRUE(
        std::holds_alternative<NodePaint::Fill>(moving->paint(moving->with_action(session_row_action(0)).at(0)).value));
}

// A reveal of 0.8 scales every header glyph's alpha; muting swaps in the bell-off glyph in the
// blue accent.
TEST(Header, MutedShowsTheBellOffInBlueAndHoverRaisesAButtonsGlyph)
{
    IslandViewState state = view_state(IslandView::expanded());
    state.muted = true;
    const float reveal = 0.8f;
    const auto built = build_content(state, testing::snapshot({}), panel_width, panel_height, build_panels,
        testing::hovering(action_open_settings), reveal);
    const auto bell = built->find_text("🔕");
    ASSERT_TRUE(bell);
    const Rgba blue = built->text_colour(*bell);
    EXPECT_EQ(blue.r, 0.25f);
    EXPECT_EQ(blue.b, 1.0f);
    EXPECT_FLOAT_EQ(blue.a, reveal);
    const auto gear = built->find_text("⚙");
    ASSERT_TRUE(gear);
    // The hovered settings glyph reaches 0.82 × reveal, while the unhovered "+" stays at the
    // resting 0.55 × reveal.
    EXPECT_FLOAT_EQ(built->text_colour(*gear).a, 0.82f * reveal);
    const auto plus = built->find_text("+");
    ASSERT_TRUE(plus);
    EXPECT_FLOAT_EQ(built->text_colour(*plus).a, 0.55f * reveal);
    EXPECT_TRUE(built->find_text("☰"));
}

TEST(Header, ThePinButtonStartsUnlitAndLightsOnceTheIslandIsPinned)
{
    IslandViewState state = view_state(IslandView::expanded());
    // view_state starts with pinned set, which here means the island may float, so the round pin
    // shows.
    ASSERT_TRUE(state.pinned) << "the pin toggle starts set: the island may float";
    const auto floating = panel(state, testing::snapshot({}));
    const auto may_float = floating->find_text("📍");
    ASSERT_TRUE(may_float) << "the unpinned island shows the round pin";
    EXPECT_FALSE(floating->find_text("📌"));
    const Rgba off = floating->text_colour(*may_float);
    // Off is white (red channel 1) rather than the accent (red 0.25).
    EXPECT_EQ(off.r, 1) << "off: white, not the accent";
    // An emoji is drawn in its own colours, which the glyph's alpha only dims: at the 0.55 of
    // the white glyphs the red pin drew 2.3:1 at scale 1.
    EXPECT_FLOAT_EQ(off.a, 0.9f);
    EXPECT_FLOAT_EQ(floating->text_colour(*floating->find_text("☰")).a, 0.55f) << "a white glyph stays at 0.55";
    const NodeId button = floating->with_action(action_toggle_pin).at(0);
    // The unlit pin button has a fully transparent fill.
    EXPECT_EQ(std::get<NodePaint::Fill>(floating->paint(button).value).colour.a, 0) << "off: no fill";

    // Clearing pinned fixes the island in place, which swaps in the push pin in the accent colour
    // at full alpha.
    state.pinned = false;
    const auto pinned = panel(state, testing::snapshot({}));
    const auto pin = pinned->find_text("📌");
    ASSERT_TRUE(pin) << "pinned in place shows the push pin";
    const Rgba on = pinned->text_colour(*pin);
    EXPECT_EQ(on.r, 0.25f) << "on: the accent";
    EXPECT_EQ(on.b, 1.0f);
    EXPECT_EQ(on.a, 1.0f);
}

// Across small and large session counts, the grid width follows panel_dot_grid_width but never
// drops below 36 pt.
TEST(TopStrip, TheDotGridPlaceGrowsWithItsDotsAndNeverReachesTheMeters)
{
    for (int count : { 1, 12, 13, 25 }) {
        const auto built
            = panel(view_state(IslandView::expanded()), testing::snapshot(testing::working_sessions(count)));
        ASSERT_TRUE(built->out.anchors.dot_grid) << count;
        const QuadRect grid = built->box(*built->out.anchors.dot_grid);
        const float needed = panel_dot_grid_width(std::size_t(count));
        EXPECT_EQ(grid.w, std::max(36.0f, needed)) << count;
        // The meters are the top strip's first child; their right edge must stay at or left of the
        // grid's left edge.
        const QuadRect meters = built->box(built->tree().children(*built->out.anchors.top_strip)[0]);
        EXPECT_LE(meters.x + meters.w, grid.x) << count << " sessions";
    }
}

// The approval card's dot uses its own action id, so each session_dot_action still matches exactly
// one node, the row's own dot.
TEST(ExpandedPanel, TheApprovalCardsDotSharesNoIdWithARowsDot)
{
    // The card's session is row 1 here; row 0 is another session.
    const IslandSessions sessions = testing::snapshot(
        { session("busy", SessionPhase::processing(), 0), session("ask", testing::approval("Edit"), 5) });
    const auto built = panel(view_state(IslandView::expanded()), sessions);
    ASSERT_TRUE(built->out.anchors.approval_card);
    const NodeId card = *built->out.anchors.approval_card;
    // The card's first child is its dot box; its hit action must be action_approval_card_dot, not
    // a row's dot action.
    const NodeId dot_box = built->tree().children(card)[0];
    EXPECT_EQ(built->tree().context(dot_box)->hit, action_approval_card_dot);
    EXPECT_EQ(built->with_action(session_dot_action(1)).size(), 1u) << "only the row's own dot";
    EXPECT_EQ(built->with_action(session_dot_action(0)).size(), 1u) << "only row 0's dot";
}

TEST(ExpandedPanel, WithTwoRequestsTheCardNamesItsSessionAndItsButtonsCarryTheRequest)
{
    // Runs with one approval request and then with a second one from another session.
    for (const bool two : { false, true }) {
        std::vector<SessionState> list { session("ask", testing::approval("Bash"), 1, "web/site · redesign"),
            session("busy", SessionPhase::processing(), 0, "docs") };
        if (two)
            list.push_back(session("other", testing::approval("Edit"), 9, "atlas-api · fix-auth"));
        const auto built = panel(view_state(IslandView::expanded()), testing::snapshot(list));
        ASSERT_TRUE(built->out.anchors.approval_card);
        const NodeId card = *built->out.anchors.approval_card;
        // The title is the first child of the card's second child; with two requests it holds two
        // text leaves.
        const NodeId title = built->tree().children(built->tree().children(card)[1])[0];
        EXPECT_TRUE(built->find_text("web/site · redesign")) << "the session's own card in the list is titled so";
        std::vector<std::string> texts;
        for (NodeId leaf : built->tree().children(title))
            texts.push_back(built->text_of(leaf));
        if (two)
            EXPECT_EQ(texts, (std::vector<std::string> { "Approve Bash?", "web/site · redesign" }))
                << "two sessions wait: the card says which one it is";
        else
            EXPECT_EQ(built->text_of(title), "Approve Bash?") << "one waits: the title alone";
        for (std::uint32_t action : { action_approval_allow, action_approval_deny }) {
            const NodeId button = built->with_action(action).at(0);
            // Both buttons target the first asking session, "ask", and its request "toolu_Bash",
            // even when a second request waits.
            EXPECT_EQ(built->tree().context(button)->target, (ActionTarget { "ask", "toolu_Bash" }));
        }
    }
}

} // namespace
} // namespace havrel
