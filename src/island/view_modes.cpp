// View-mode rules.
#include "island/view_modes.h"

#include <algorithm>

#include "island/frame_animation.h"

namespace havrel {

namespace {

bool is_waiting(const SessionState& s)
{
    return s.phase.is(PhaseKind::WaitingForInput) || s.phase.is(PhaseKind::WaitingForApproval);
}

} // namespace

bool any_session_unread_or_waiting(const SessionList& sessions)
{
    return std::any_of(
        sessions.begin(), sessions.end(), [](const SessionState& s) { return s.is_unread || is_waiting(s); });
}

bool on_attention_needed(IslandState& island, const SessionList& sessions, MonoTime now)
{
    if (island.muted)
        return false;
    if (!any_session_unread_or_waiting(sessions))
        return false;
    // A closed or mini island switches to the Sessions tab and shows the attention card with a
    // fresh 10 s deadline, dropping any flash and auto-close deadlines.
    if (island.view.is_closed() || island.view.is_mini()) {
        island.tab = PanelTab::Sessions;
        island.view = IslandView::mini_expanded();
        island.mini_deadline = now + mini_island_lifetime;
        island.flash_deadline.reset();
        island.auto_close_deadline.reset();
        // While the pointer rests on the request card, the mini deadline is cleared, so the card
        // stays put under the pointer instead of timing out.
        if (pointer_on_request_card(island)) {
            island.mini_deadline.reset();
        } else if ((island.pointer_inside || pointer_over_panel(island)) && !is_shrinking(island)) {
            // With the pointer over the panel and no shrink running, the island skips the card and
            // opens Expanded at once, marked as auto-opened.
            island.reveal = true;
            island.view = IslandView::expanded();
            island.mini_deadline.reset();
            island.auto_opened = true;
        }
        // The view changed, so the stored layout measurement no longer fits the new size.
        island.measurement.invalidate();
        return true;
    }
    // An open panel keeps its view; on the Plan tab only the flag is set, and false reports that
    // no redraw is needed.
    if (island.tab == PanelTab::Plan)
        island.plan_attention = true;
    return false;
}

bool on_attention_cleared(IslandState& island, const SessionList& sessions)
{
    // Only the mini card closes here; an Expanded or Flash panel stays open even after attention
    // clears.
    if (!island.view.is_mini() || any_session_unread_or_waiting(sessions))
        return false;
    island.view = IslandView::closed();
    island.scroll_offset = 0;
    island.mini_deadline.reset();
    island.flash_deadline.reset();
    island.auto_close_deadline.reset();
    island.measurement.invalidate();
    return true;
}

bool pointer_on_request_card(const IslandState& island)
{
    if (!island.view.is_mini() || !island.approval_card)
        return false;
    const RectF& card = *island.approval_card;
    const PointD p = island.pointer;
    // A half-open test: the card's left and top edges count as inside, its right and bottom edges
    // do not.
    return p.x >= card.x && p.y >= card.y && p.x < card.x + card.w && p.y < card.y + card.h;
}

void expand_island(IslandState& island)
{
    if (is_shrinking(island))
        return;
    // The auto-close deadline is dropped even when the view is already open, so hovering keeps an
    // open panel from closing.
    island.auto_close_deadline.reset();
    if (pointer_on_request_card(island)) {
        // It stays while the pointer rests there; leaving the panel gives it a short deadline.
        island.mini_deadline.reset();
        return;
    }
    island.reveal = true;
    // Expanded and Flash keep their view, so a Flash message is not replaced; only reveal is set
    // for them.
    if (island.view.is_closed() || island.view.is_mini()) {
        island.view = IslandView::expanded();
        island.mini_deadline.reset();
        island.flash_deadline.reset();
        island.auto_opened = true;
    }
}

void set_island_expanded(IslandState& island, bool expanded)
{
    if (expanded) {
        island.view = IslandView::expanded();
    } else {
        island.view = IslandView::closed();
        island.scroll_offset = 0;
    }
    island.mini_deadline.reset();
    island.flash_deadline.reset();
}

void show_mini_island(IslandState& island, MonoTime now)
{
    island.tab = PanelTab::Sessions;
    island.view = IslandView::mini_expanded();
    island.mini_deadline = now + demo_mini_island_lifetime;
    island.flash_deadline.reset();
}

void close_island(IslandState& island)
{
    island.view = IslandView::closed();
    island.scroll_offset = 0;
    island.flash_deadline.reset();
    island.mini_deadline.reset();
}

bool any_session_needs_attention(const IslandState& island, const SessionList& sessions)
{
    // False only while the panel is open (Expanded or Flash) on the Plan tab.
    if (!(island.view.is_closed() || island.view.is_mini() || island.tab != PanelTab::Plan))
        return false;
    return std::any_of(sessions.begin(), sessions.end(),
        [](const SessionState& s) { return s.phase.is(PhaseKind::Idle) || is_waiting(s); });
}

bool selection_highlight_pending(const IslandState& island, const SessionList& focusable)
{
    if (!island.view.is_open() || island.tab != PanelTab::Sessions || !island.focus_target_id)
        return false;
    // A target that is already focused needs no highlight.
    if (island.focused_session_id == island.focus_target_id)
        return false;
    return std::any_of(
        focusable.begin(), focusable.end(), [&](const SessionState& s) { return s.id == *island.focus_target_id; });
}

bool usage_data_incomplete(const IslandState& island, bool usage_complete)
{
    return island.view.is_open() && !usage_complete;
}

} // namespace havrel
