// The view-mode rules: attention opening and closing the island, expanding on hover, the demo
// setters and the tests that keep the redraw pace.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "island/frame_animation.h"
#include "island/view_modes.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

SessionState session(std::string id, SessionPhase phase, bool unread = false)
{
    SessionState s;
    s.id = std::move(id);
    s.phase = std::move(phase);
    s.is_unread = unread;
    return s;
}

// A closed island whose frame is shown at the notch, with the pointer far from it.
IslandState closed_island()
{
    IslandState island;
    // The closed frame is 340 by 33 at x 586. Setting the spring at that same frame puts the
    // island at rest rather than mid-shrink, so each case starts from a settled closed island.
    island.applied_frame = RectF { 586, 0, 340, 33 };
    island.spring.set_at(*island.applied_frame);
    // The pointer at (5, 5) lies left of the closed frame, so no case opens anything by hover
    // unless its setup moves the pointer.
    island.pointer = { 5, 5 };
    return island;
}

TEST(ViewModes, AttentionOpensTheIsland)
{
    const MonoTime now = ManualClock().mono_now();
    const SessionList unread { session("a", SessionPhase::processing(), true) };
    const SessionList quiet { session("a", SessionPhase::processing()) };
    struct Case {
        const char* name;
        std::function<void(IslandState&)> setup;
        const SessionList* sessions;
        IslandView::Kind want;
        bool redraw;
    };
    // Each case starts closed on the Usage tab with a measurement key set and then applies its
    // setup. The want and redraw fields give the view kind and the return value expected from
    // on_attention_needed.
    const Case cases[] = {
        { "an unread session on a closed island: the attention card", [](IslandState&) {}, &unread,
            IslandView::Kind::MiniExpanded, true },
        { "muted: stays closed", [](IslandState& i) { i.muted = true; }, &unread, IslandView::Kind::Closed, false },
        { "nothing unread or waiting", [](IslandState&) {}, &quiet, IslandView::Kind::Closed, false },
        { "the pointer resting over the panel: open at once",
            [](IslandState& i) {
                // Unlike the next case, only the coordinates are set here, so the position alone
                // has to open the panel.
                i.pointer = { 20 + 100, 16 + 10 };
            },
            &unread, IslandView::Kind::Expanded, true },
        { "the pointer-inside flag: open at once", [](IslandState& i) { i.pointer_inside = true; }, &unread,
            IslandView::Kind::Expanded, true },
        { "over the panel while it shrinks: only the card",
            [](IslandState& i) {
                i.pointer_inside = true;
                // Running the spring from the open frame toward the closed one makes the island
                // shrink. With the pointer inside, only the attention card may appear.
                i.spring.run({ 460, 0, 592, 242 }, { 586, 0, 340, 33 }, 0.5f);
            },
            &unread, IslandView::Kind::MiniExpanded, true },
    };
    for (const auto& c : cases) {
        IslandState island = closed_island();
        island.tab = PanelTab::Usage;
        island.measurement.key = MeasurementKey {};
        c.setup(island);
        EXPECT_EQ(on_attention_needed(island, *c.sessions, now), c.redraw) << c.name;
        EXPECT_EQ(island.view.kind, c.want) << c.name;
        // The card resets the tab from Usage to Sessions and clears the measurement key so that it
        // is measured again. It also arms a deadline ten seconds after now.
        if (c.want == IslandView::Kind::MiniExpanded) {
            EXPECT_EQ(island.mini_deadline, now + 10s) << c.name;
            EXPECT_EQ(island.tab, PanelTab::Sessions) << c.name;
            EXPECT_FALSE(island.measurement.key) << c.name << ": measured again";
        }
        // Opening the full panel directly arms no card deadline and sets both auto_opened and
        // reveal.
        if (c.want == IslandView::Kind::Expanded) {
            EXPECT_FALSE(island.mini_deadline) << c.name;
            EXPECT_TRUE(island.auto_opened && island.reveal) << c.name;
        }
    }
}

TEST(ViewModes, AttentionOnAnOpenPlanTabOnlyMarksIt)
{
    IslandState island = closed_island();
    island.view = IslandView::expanded();
    island.tab = PanelTab::Plan;
    // An unread idle session on an open Plan tab asks for no redraw. It only sets plan_attention,
    // and the panel stays open.
    EXPECT_FALSE(on_attention_needed(island, { session("a", SessionPhase::idle(), true) }, ManualClock().mono_now()));
    EXPECT_TRUE(island.plan_attention);
    EXPECT_TRUE(island.view.is_open());
}

TEST(ViewModes, TheCardClosesWhenNothingWaitsAnyMore)
{
    IslandState island = closed_island();
    island.view = IslandView::mini_expanded();
    island.scroll_offset = 30;
    // A session still waiting for input keeps the card. Once the only session is processing, the
    // card closes and scroll_offset returns to 0. An empty list on an expanded view returns false.
    EXPECT_FALSE(on_attention_cleared(island, { session("a", SessionPhase::waiting_for_input()) }));
    EXPECT_TRUE(island.view.is_mini()) << "a session still waits";
    EXPECT_TRUE(on_attention_cleared(island, { session("a", SessionPhase::processing()) }));
    EXPECT_TRUE(island.view.is_closed());
    EXPECT_EQ(island.scroll_offset, 0);
    island.view = IslandView::expanded();
    EXPECT_FALSE(on_attention_cleared(island, {})) << "only the attention card closes itself";
}

TEST(ViewModes, HoverExpandsUnlessTheIslandShrinks)
{
    IslandState island = closed_island();
    island.auto_close_deadline = ManualClock().mono_now();
    // Halfway through a shrink, expand_island leaves the island closed. Once the spring is set at
    // the closed frame, the island opens and the auto_close_deadline armed above is cleared.
    island.spring.run({ 460, 0, 592, 242 }, { 586, 0, 340, 33 }, 0.5f);
    expand_island(island);
    EXPECT_TRUE(island.view.is_closed()) << "a shrinking island does not open under the pointer";
    island.spring.set_at({ 586, 0, 340, 33 });
    expand_island(island);
    EXPECT_TRUE(island.view.is_open());
    EXPECT_TRUE(island.auto_opened && island.reveal);
    EXPECT_FALSE(island.auto_close_deadline);
}

TEST(ViewModes, TheSmallIslandStaysUnderAPointerRestingOnItsRequestCard)
{
    const MonoTime now = ManualClock().mono_now();
    const SessionList asking { session("a", SessionPhase::waiting_for_approval({ "t", "Bash", std::nullopt, true })) };
    IslandState island = closed_island();
    ASSERT_TRUE(on_attention_needed(island, asking, now));
    ASSERT_TRUE(island.view.is_mini());
    // The card spans x 52 to 432 and y 28 to 100, so the pointer at (400, 60) lies on it. The
    // later point (240, 120) lies below y 100 and is off it.
    island.approval_card = RectF { 52, 28, 380, 72 }; // as its frame drew it
    island.pointer = { 400, 60 }; // on its Allow button
    island.pointer_inside = true;

    expand_island(island);
    EXPECT_TRUE(island.view.is_mini()) << "the card, and its buttons, stay under the pointer";
    EXPECT_FALSE(island.mini_deadline) << "nor does it close while the pointer rests there";
    EXPECT_TRUE(pointer_on_request_card(island));

    // A new attention event while the pointer rests on the card keeps the mini view and clears the
    // deadline just set, so the card cannot time out under the pointer.
    island.mini_deadline = now + 10s;
    EXPECT_TRUE(on_attention_needed(island, asking, now)) << "another event meanwhile";
    EXPECT_TRUE(island.view.is_mini());
    EXPECT_FALSE(island.mini_deadline);

    island.pointer = { 240, 120 }; // the chevron, below the card
    EXPECT_FALSE(pointer_on_request_card(island));
    expand_island(island);
    EXPECT_TRUE(island.view.is_open()) << "off the card the panel opens as before";
    EXPECT_FALSE(pointer_on_request_card(island)) << "only the small island keeps its card in place";
}

TEST(ViewModes, TheDemoSetters)
{
    const MonoTime now = ManualClock().mono_now();
    IslandState island;
    island.tab = PanelTab::Plan;
    // The demo card also switches to the Sessions tab, but its deadline is sixty seconds instead
    // of the attention card's ten.
    show_mini_island(island, now);
    EXPECT_TRUE(island.view.is_mini());
    EXPECT_EQ(island.tab, PanelTab::Sessions);
    EXPECT_EQ(island.mini_deadline, now + 60s);
    // Expanding clears the demo card's deadline. Collapsing afterwards closes the island and
    // resets the scroll offset of 12 to 0.
    set_island_expanded(island, true);
    EXPECT_TRUE(island.view.is_open());
    EXPECT_FALSE(island.mini_deadline);
    island.scroll_offset = 12;
    set_island_expanded(island, false);
    EXPECT_TRUE(island.view.is_closed());
    EXPECT_EQ(island.scroll_offset, 0);
}

TEST(ViewModes, WhatKeepsTheRedrawPace)
{
    IslandState island;
    const SessionList idle { session("a", SessionPhase::idle()) };
    // An idle session counts as needing attention on the default island. It does not while the
    // Plan tab is open, and a processing session does not on the Sessions tab.
    EXPECT_TRUE(any_session_needs_attention(island, idle));
    island.view = IslandView::expanded();
    island.tab = PanelTab::Plan;
    EXPECT_FALSE(any_session_needs_attention(island, idle)) << "not while the plan is read";
    island.tab = PanelTab::Sessions;
    EXPECT_FALSE(any_session_needs_attention(island, { session("a", SessionPhase::processing()) }));

    // selection_highlight_pending holds while the focus target is among the listed sessions and is
    // not yet the focused id. Either missing from the list or already confirmed ends it.
    island.focus_target_id = "b";
    EXPECT_TRUE(selection_highlight_pending(island, { session("b", SessionPhase::idle()) }));
    EXPECT_FALSE(selection_highlight_pending(island, { session("c", SessionPhase::idle()) })) << "not shown";
    island.focused_session_id = "b";
    EXPECT_FALSE(selection_highlight_pending(island, { session("b", SessionPhase::idle()) })) << "confirmed";

    // With false passed, usage_data_incomplete holds on an expanded island but not in the mini
    // view.
    EXPECT_TRUE(usage_data_incomplete(island, false));
    island.view = IslandView::mini_expanded();
    EXPECT_FALSE(usage_data_incomplete(island, false)) << "no meters in the compact views";
}

} // namespace
} // namespace havrel
