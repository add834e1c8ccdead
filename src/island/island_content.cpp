// The content root of each view mode.
#include "island/island_content.h"

#include <algorithm>

#include "island/cards.h"
#include "island/expanded_panel.h"
#include "island/palette.h"
#include "island/presentation.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// As many lines as the small card's height holds.
constexpr std::size_t mini_notice_max_lines = 4;

// Starts every root at exactly in.width by in.height points. Callers add the direction, alignment
// and padding of their own view.
Style root_style(const ContentInputs& in)
{
    Style style;
    style.width = Dimension::points(in.width);
    style.height = Dimension::points(in.height);
    return style;
}

// Builds the card that MiniExpanded stacks above the chevron. It uses the session from
// mini_card_session. Without one, it shows the notices column, or a "No Notifications" label when
// there are no notices either. A session waiting for approval gets the approval card, and that
// card is recorded as an anchor. Any other session gets a notification card.
NodeId mini_card(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    const SessionList& sessions = in.sessions.list();
    // Never narrower than 160 points, so a width of 120 still lays the card out at 160.
    const float width = std::max(in.width, 160.0f);
    const SessionState* session = mini_card_session(sessions);
    if (!session) {
        Style row;
        row.width = Dimension::percent(100);
        row.align_items = AlignItems::Center;
        row.justify_content = JustifyContent::Center;
        // Notices take precedence over the placeholder. They are indented by 12 on each side
        // (width - 24) and cut at four lines.
        if (!in.notices.empty())
            return scene.tree().new_node(
                row, { notice_column(scene, in.notices, 12, width - 24, mini_notice_max_lines) });
        return scene.tree().new_node(
            row, { text_leaf(scene, "No Notifications", FontWeight::SemiBold, 13, 0, island_text(in.dark).primary) });
    }
    if (const PermissionContext* context = session->phase.approval()) {
        // The flag tells the card whether more than one session is waiting for approval.
        const NodeId card = build_approval_card(scene, *session, *context, session_dot_action(0), in.hover, in.dark,
            width, in.clock.pulse(), in.answer_keys, count_awaiting_approval(sessions) > 1,
            in.live_answers.live({ session->id, context->tool_use_id }));
        // The island scene reads this anchor to end the scroll body above the card.
        out.anchors.approval_card = card;
        return card;
    }
    return build_notification_card(scene, *session, notification_sessions(sessions).size(),
        in.sessions.history_for(*session), in.hover, in.dark, width, in.clock, in.home);
}

} // namespace

NodeId build_island_content(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    SceneTree& tree = scene.tree();
    // Closed, Expanded and Flash each return their own root. MiniExpanded leaves the switch and
    // builds its column below.
    switch (in.state.view.kind) {
    case IslandView::Kind::Closed: {
        Style row = root_style(in);
        row.align_items = AlignItems::Center;
        row.justify_content = JustifyContent::FlexStart;
        return tree.new_leaf(row);
    }
    case IslandView::Kind::Expanded:
        return build_panels(scene, in, out);
    case IslandView::Kind::Flash: {
        Style column = root_style(in);
        column.direction = FlexDirection::Column;
        column.align_items = AlignItems::Center;
        column.justify_content = JustifyContent::Center;
        column.padding = { in.insets.side, in.insets.side, in.insets.top, in.insets.bottom };
        return tree.new_node(column,
            { text_leaf(
                scene, in.state.view.flash_text, FontWeight::SemiBold, 13, -0.05f, island_text(in.dark).primary) });
    }
    case IslandView::Kind::MiniExpanded:
        break;
    }
    // The MiniExpanded column: the card, then the chevron, aligned to the top with 8 points above
    // the card and 8 between the two.
    const NodeId card = mini_card(scene, in, out);
    const NodeId chevron = content_chevron(scene, in);
    // collect_regions grows this anchor into the chevron's hover area.
    out.anchors.chevron = chevron;
    Style column = root_style(in);
    column.direction = FlexDirection::Column;
    column.align_items = AlignItems::Center;
    column.justify_content = JustifyContent::FlexStart;
    column.padding.top = 8;
    column.gap = 8;
    return tree.new_node(column, { card, chevron });
}

} // namespace havrel
