// The Expanded panel and its Sessions tab.
#include "island/expanded_panel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "island/cards.h"
#include "island/meters.h"
#include "island/overlays.h"
#include "island/palette.h"
#include "island/planning_panel.h"
#include "island/presentation.h"
#include "island/status_dots.h"
#include "island/usage_panel.h"
#include "island/waveform.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// Used for the count badge's text while the Sessions tab is not current, and for the glyph and
// fill of any header button that is on.
constexpr Rgba accent { 0.25f, 0.6f, 1.0f, 1 };
// Appended by fit_text where a terminal note or a project heading is cut to its width.
constexpr std::string_view ellipsis = "…";
// The notices above the Sessions tab's cards: three notices of a few lines each.
constexpr std::size_t panel_notice_max_lines = 8;

// One tab button: its label, and the action id its node carries so that a click selects the tab.
struct TabEntry {
    PanelTab tab;
    std::string_view label;
    std::uint32_t action;
};
// The array order is the left-to-right order in which header() places the tab buttons.
constexpr std::array<TabEntry, 3> tab_table { {
    { PanelTab::Sessions, "Sessions", action_tab_sessions },
    { PanelTab::Plan, "Planning", action_tab_plan },
    { PanelTab::Usage, "Usage", action_tab_usage },
} };

// One header button: the glyph shown while off and while on (picked by button_on), its font size,
// and the action id its node carries.
struct HeaderButton {
    std::string_view off;
    std::string_view on;
    float size;
    std::uint32_t action;
    bool emoji = false; // drawn in the emoji's own colours; the glyph's alpha only dims them
};
// Placed in this order to the right of the header's spacer. The new-terminal and settings entries
// are never on, because button_on returns false for them.
constexpr std::array<HeaderButton, 6> header_buttons { {
    { "🔔", "🔕", 11, action_toggle_mute, true },
    { "+", "+", 17, action_new_terminal },
    { "📍", "📌", 11, action_toggle_pin, true },
    { "☰", "▦", 13, action_toggle_grouping },
    { "⌖", "⌖", 16, action_toggle_highlight },
    { "⚙", "⚙", 17, action_open_settings },
} };

// Maps a header action to whether its button is drawn on; actions not listed here are always off.
bool button_on(const IslandViewState& state, std::uint32_t action)
{
    switch (action) {
    case action_toggle_mute:
        return state.muted;
    case action_toggle_pin:
        // Inverted: a set pinned flag lets the island float, so the button lights only while the
        // flag is clear.
        return !state.pinned;
    case action_toggle_grouping:
        return state.grouped;
    case action_toggle_highlight:
        return state.highlight_mode;
    default:
        return false;
    }
}

// A column that spans its parent, centres its children across and packs them from the top; the
// body wrapper, the Sessions tab and its empty state start from it.
Style full_width_column(float gap)
{
    Style style;
    style.direction = FlexDirection::Column;
    style.width = Dimension::percent(100);
    style.gap = gap;
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::FlexStart;
    return style;
}

// Builds the top strip: the two rate-limit meters on the left, and a fixed-size empty leaf for the
// dot grid on the right. The meters' logo boxes and the leaf go into out.anchors.
NodeId top_strip(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    SceneTree& tree = scene.tree();
    // A meter gets null when there is no usage snapshot yet or the snapshot lacks that limit;
    // rate_limit_meter receives the null as it is.
    const UsageMeter* first = in.usage && in.usage->claude_block ? &*in.usage->claude_block : nullptr;
    const UsageMeter* second = in.usage && in.usage->codex_limit ? &*in.usage->codex_limit : nullptr;
    // The two meters take usage_meter_action ids 1 and 2 (first) and 3 and 4 (second).
    const MeterNodes claude = rate_limit_meter(
        scene, claude_icon(), first, usage_meter_action(1), usage_meter_action(2), in.clock.progress(), in.clock.now);
    const MeterNodes codex = rate_limit_meter(scene, codex_openai_icon(), second, usage_meter_action(3),
        usage_meter_action(4), in.clock.progress(), in.clock.now);
    out.anchors.first_meter = claude.logo_box;
    out.anchors.second_meter = codex.logo_box;
    Style meters;
    meters.gap = 18;
    meters.flex_grow = 1;
    meters.align_items = AlignItems::Center;
    meters.justify_content = JustifyContent::FlexStart;
    // The meters row grows into all the width the grid leaf leaves over.
    std::vector<NodeId> children { tree.new_node(meters, { claude.meter, codex.meter }) };
    // With no sessions at all, no grid leaf is made and the dot_grid anchor stays absent.
    if (!in.sessions.list().empty()) {
        // As wide as the grid of the visible sessions needs, so dots never reach the meters.
        const std::size_t dots = visible_sessions(in.sessions.list(), in.state.live(), max_session_dots).size();
        Style grid;
        // Never narrower than 36 pt, even for one or two dots.
        grid.width = Dimension::points(std::max(36.0f, panel_dot_grid_width(dots)));
        grid.height = Dimension::points(36);
        grid.flex_shrink = 0;
        const NodeId leaf = tree.new_leaf(grid);
        out.anchors.dot_grid = leaf;
        children.push_back(leaf);
    }
    const NodeId node = tree.new_node(card_row_style(in.width, 52, { 12, 12, 8, 8 }, 12), children);
    out.anchors.top_strip = node;
    return node;
}

// Builds one tab button: its label plus, for the Sessions tab, a count badge. The width is derived
// from the measured text, so the button never shrinks.
NodeId tab_button(Scene& scene, const ContentInputs& in, const TabEntry& entry, std::size_t session_count)
{
    SceneTree& tree = scene.tree();
    const bool current = in.state.tab == entry.tab;
    // Measured at SemiBold even when the label is drawn Medium, so a tab keeps the same width
    // whether or not it is current.
    const float w = scene.text().measure_text_width(entry.label, FontWeight::SemiBold, 11, 0.1f);
    const NodeId label = text_leaf(scene, entry.label, current ? FontWeight::SemiBold : FontWeight::Medium, 11, 0.1f,
        { 1, 1, 1, current ? 1.0f : 0.55f });
    std::vector<NodeId> children { label };
    float badge_width = 0;
    // The badge shows only on the Sessions tab and only with a nonzero count.
    if (entry.tab == PanelTab::Sessions && session_count > 0) {
        const std::string count = std::to_string(session_count);
        Rgba fill { 0.25f, 0.6f, 1.0f, 0.22f };
        Rgba text = accent;
        // Colour precedence: current tab → white; otherwise plan_attention → red; otherwise the
        // blue accent.
        if (current) {
            fill = { 1, 1, 1, 0.18f };
            text = { 1, 1, 1, 0.9f };
        } else if (in.state.plan_attention) {
            fill = { 1.0f, 0.27f, 0.23f, 0.85f };
            text = { 1, 1, 1, 1 };
        }
        // 8 is the pill's 4 + 4 side padding and 6 is the row gap. Example: a count 6.2 pt wide
        // gives ceil 7 + 14 = 21.
        badge_width = std::ceil(scene.text().measure_text_width(count, FontWeight::SemiBold, 9, 0)) + 8 + 6;
        Style pill;
        pill.padding = { 4, 4, 0, 0 };
        pill.align_items = AlignItems::Center;
        pill.justify_content = JustifyContent::Center;
        children.push_back(tree.new_node(pill, { text_leaf(scene, count, FontWeight::SemiBold, 9, 0, text) },
            NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(6), fill } }));
    }
    Style style;
    // 24 pt of room around the label. With a 50 pt label and that 21 pt badge the button is 95 pt
    // wide.
    style.width = Dimension::points(std::ceil(w) + 24 + badge_width);
    style.height = Dimension::points(22);
    style.gap = 6;
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::Center;
    style.flex_shrink = 0;
    NodePaint paint;
    // Only the current tab gets a fill; the others draw on the header's own fill.
    if (current)
        paint = NodePaint::Fill { CornerRadii::all(7), { 1, 1, 1, 0.12f } };
    return tree.new_node(style, children, NodeContext { entry.action, paint });
}

// Builds one header button 26 × 22 pt. Every alpha is scaled by the clamped reveal progress r, so
// glyph and fill fade in with the panel.
NodeId header_button(Scene& scene, const ContentInputs& in, const HeaderButton& button)
{
    const float r = std::clamp(in.reveal, 0.0f, 1.0f);
    const bool on = button_on(in.state, button.action);
    const bool hovered = in.hover.is(button.action);
    // An emoji keeps its own colours, which are darker than the white glyphs: dimmed like
    // them, the red pin falls below 3:1 on the header.
    const float rest = button.emoji ? 0.9f : 0.55f;
    const float raised = button.emoji ? 1.0f : 0.82f;
    // Example: a white glyph at r = 0.5 has alpha 0.275 at rest and 0.41 when hovered; an emoji
    // has 0.45 and 0.5.
    Rgba glyph_colour { 1, 1, 1, r * (hovered ? raised : rest) };
    Rgba fill {};
    // On takes precedence over hover: an on button stays accent-coloured at full r, and hovering
    // it changes nothing.
    if (on) {
        glyph_colour = { accent.r, accent.g, accent.b, r };
        fill = { accent.r, accent.g, accent.b, 0.18f * r };
    } else if (hovered) {
        fill = { 1, 1, 1, 0.12f * r };
    }
    // The pin button is on, "📌", while the pin toggle is clear (pinned in place).
    const NodeId glyph
        = text_leaf(scene, on ? button.on : button.off, FontWeight::SemiBold, button.size, 0, glyph_colour);
    Style style;
    style.width = Dimension::points(26);
    style.height = Dimension::points(22);
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::Center;
    style.flex_shrink = 0;
    return scene.tree().new_node(
        style, { glyph }, NodeContext { button.action, NodePaint::Fill { CornerRadii::all(7), fill } });
}

// Builds the header: the three tabs, a spacer that grows and shrinks to take up the spare width,
// then the six buttons pushed to the right edge.
NodeId header(Scene& scene, const ContentInputs& in, std::size_t session_count)
{
    SceneTree& tree = scene.tree();
    std::vector<NodeId> children;
    for (const TabEntry& entry : tab_table)
        children.push_back(tab_button(scene, in, entry, session_count));
    Style spacer;
    spacer.flex_grow = 1;
    spacer.flex_shrink = 1;
    children.push_back(tree.new_leaf(spacer));
    for (const HeaderButton& button : header_buttons)
        children.push_back(header_button(scene, in, button));
    return tree.new_node(card_row_style(in.width, 30, Edges::all(4), 4), children,
        NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(9), { 1, 1, 1, 0.014f } } });
}

// Builds one session card: a status dot beside a column holding the fitted title and a second
// line. `index` numbers the card across the whole tab; the row and dot ids come from it.
NodeId session_card(Scene& scene, const ContentInputs& in, ContentOutputs& out, const SessionState& session,
    std::size_t index, float card_width, float title_width)
{
    SceneTree& tree = scene.tree();
    // Either id may be absent; a missing id neither takes clicks nor counts towards hover.
    const std::optional<std::uint32_t> card_action = session_row_id(index);
    const std::optional<std::uint32_t> dot_action = session_dot_id(index);
    const bool hovered = (card_action && in.hover.is(*card_action)) || (dot_action && in.hover.is(*dot_action));

    const std::string title
        = fit_session_label(scene.text(), session_title(session), FontWeight::SemiBold, 12, title_width);
    Style column;
    column.direction = FlexDirection::Column;
    column.gap = 5;
    column.flex_grow = 1;
    column.align_items = AlignItems::FlexStart;
    // A click that brought no terminal forward says why on the card it was made on, in place
    // of the waveform, until a later click succeeds.
    NodeId second;
    if (is_terminal_note(session.status_text)) {
        const std::string note = fit_text(scene.text(), session.status_text, false, ellipsis, 11, title_width);
        second = text_leaf(scene, note, FontWeight::Medium, 11, 0, terminal_note_colour);
    } else {
        // The waveform is at least 80 pt wide and otherwise 2 pt narrower than the title.
        second = build_waveform(
            scene, session, in.sessions.history_for(session), hovered, std::max(title_width - 2, 80.0f), in.clock);
    }
    const NodeId text = tree.new_node(column,
        { text_leaf(scene, title, FontWeight::SemiBold, 12, -0.1f, { 1, 1, 1, hovered ? 1.0f : 0.86f }), second });

    Style dot_style;
    dot_style.width = Dimension::points(8);
    dot_style.height = Dimension::points(8);
    dot_style.align_items = AlignItems::Center;
    dot_style.justify_content = JustifyContent::Center;
    const NodeId dot = tree.new_node(dot_style, { status_dot_node(scene, session.phase.kind(), 8, in.clock.pulse()) },
        NodeContext { dot_action, NodePaint::None {} });

    const IslandViewState& state = in.state;
    // False when no session is focused, since an empty optional never equals an id.
    const bool focused = state.focused_session_id == session.id;
    const bool moving_through = state.focus_move && focus_move_contains(*state.focus_move, session.id);
    const float c = island_ink(in.dark);
    const Rgba fill { c, c, c, hovered ? (in.dark ? 0.03f : 0.09f) : (in.dark ? 0.014f : 0.05f) };
    NodePaint paint = NodePaint::Fill { CornerRadii::all(10), fill };
    // The border marks only a settled focus: it is not drawn while a focus request is pending or
    // while a highlight move runs through this session.
    if (focused && !state.focus_target_id && !moving_through)
        paint = NodePaint::FillBorder { 1, CornerRadii::all(10), fill, { 1, 1, 1, 0.72f } };

    const NodeId node = tree.new_node(
        card_row_style(card_width, 60, { 12, 12, 10, 10 }, 10), { dot, text }, NodeContext { card_action, paint });
    // Unlike the border, the selection takes in the focused card, the requested target and every
    // card a running move passes through.
    if (focused || state.focus_target_id == session.id || moving_through)
        out.selection.push_back({ session.id, node });
    return node;
}

// Picks the body of the selected tab.
NodeId tab_body(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    switch (in.state.tab) {
    case PanelTab::Sessions:
        return build_sessions_tab(scene, in, out);
    case PanelTab::Plan: {
        // Built once and shared by every frame that has no planning state, so the tab always gets
        // a model to read.
        static const PlanningState no_model;
        return build_planning_tab(
            scene, in.planning ? *in.planning : no_model, in.state.planning_page, in.width, in.dark);
    }
    case PanelTab::Usage:
        // The Usage tab falls through to the final return.
        break;
    }
    return build_usage_panel(scene, in.usage, in.state.usage_section, in.dark, in.width, in.clock.now);
}

} // namespace

// The notices come first when there are any. After them comes either the "No Sessions" text or
// rows of session cards, with a project heading before each group when grouping is on.
NodeId build_sessions_tab(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    SceneTree& tree = scene.tree();
    const SessionRefs display = collect_display_sessions(in.sessions.list(), in.state.live(), in.state.grouped);
    std::vector<NodeId> children;
    if (!in.notices.empty()) {
        Style row;
        row.width = Dimension::percent(100);
        row.min_height = Dimension::points(20);
        row.align_items = AlignItems::Center;
        row.justify_content = JustifyContent::Center;
        row.flex_shrink = 0;
        children.push_back(tree.new_node(
            row, { notice_column(scene, in.notices, 11.5f, std::max(in.width - 20, 80.0f), panel_notice_max_lines) }));
    }
    if (display.empty()) {
        // The 8 pt gap matters only when the notice row sits above the text.
        Style column = full_width_column(children.empty() ? 0 : 8);
        column.padding = { 0, 0, 20, 20 };
        column.justify_content = JustifyContent::Center;
        // The island is black in both appearances, so the grey stays light.
        children.push_back(text_leaf(scene, "No Sessions", FontWeight::Regular, 13, 0, island_text(in.dark).secondary));
        return tree.new_node(column, children);
    }

    std::vector<ProjectGroup> groups;
    if (in.state.grouped)
        groups = group_sessions_by_project(display);
    else
        groups.push_back({ {}, display });

    // Two cards and the 8 pt gap share the width, with a floor of 160 pt. Example: width 500 gives
    // cards of 246 and titles of 200; width 300 gives 160 and 114.
    const float card_width = std::max((in.width - 8) * 0.5f, 160.0f);
    const float title_width = std::max(card_width - 46, 90.0f);
    // Runs on across groups, so every card in the tab gets its own row and dot ids.
    std::size_t index = 0;
    for (const ProjectGroup& group : groups) {
        if (in.state.grouped) {
            // A group without a label is headed "Unknown Project".
            const std::string label = fit_text(scene.text(), group.label.empty() ? "Unknown Project" : group.label,
                true, ellipsis, 11.5f, std::max(in.width - 20, 80.0f));
            Style row;
            row.width = Dimension::percent(100);
            row.min_height = Dimension::points(20);
            row.align_items = AlignItems::Center;
            row.flex_shrink = 0;
            const float ink = island_ink(in.dark);
            children.push_back(tree.new_node(
                row, { text_leaf(scene, label, FontWeight::SemiBold, 11.5f, 0, { ink, ink, ink, 0.72f }) }));
        }
        // Two cards per row; an odd group ends with a row of one card.
        for (std::size_t k = 0; k < group.sessions.size(); k += 2) {
            std::vector<NodeId> cards;
            for (std::size_t j = k; j < std::min(k + 2, group.sessions.size()); ++j)
                cards.push_back(session_card(scene, in, out, *group.sessions[j], index++, card_width, title_width));
            Style row;
            row.width = Dimension::percent(100);
            row.gap = 8;
            row.align_items = AlignItems::FlexStart;
            row.flex_shrink = 0;
            children.push_back(tree.new_node(row, cards));
        }
    }
    Style content = full_width_column(8);
    content.flex_grow = 1;
    return tree.new_node(content, children);
}

// Builds the panel column: top strip, header, body, an optional approval card and the chevron.
// Every node that the scene root needs is recorded in `out`.
NodeId build_panels(Scene& scene, const ContentInputs& in, ContentOutputs& out)
{
    SceneTree& tree = scene.tree();
    const SessionList& sessions = in.sessions.list();
    // Counted from the same collection the Sessions tab displays, so the badge number matches the
    // cards shown.
    const std::size_t session_count = collect_display_sessions(sessions, in.state.live(), in.state.grouped).size();

    std::vector<NodeId> children { top_strip(scene, in, out), header(scene, in, session_count) };

    Style wrapper = full_width_column(10);
    // When scrolling, the body grows and may shrink to zero so that it scrolls inside the fixed
    // root height. When measuring, it keeps its full height so the natural size comes out.
    if (in.scroll) {
        wrapper.flex_grow = 1;
        wrapper.min_height = Dimension::points(0);
    } else {
        wrapper.flex_shrink = 0;
    }
    // While consent is asked, the consent card replaces the selected tab's body entirely.
    const NodeId body = tree.new_node(wrapper,
        { in.state.accessibility_consent ? build_accessibility_consent_card(scene, in.hover, in.dark, in.width)
                                         : tab_body(scene, in, out) });
    if (in.scroll)
        out.anchors.scroll_body = body;
    children.push_back(body);

    // Only the first waiting request gets a card. The session is named on it when more than one
    // waits.
    if (const SessionState* waiting = first_awaiting_approval(sessions)) {
        const PermissionContext& context = *waiting->phase.approval();
        const NodeId card = build_approval_card(scene, *waiting, context, action_approval_card_dot, in.hover, in.dark,
            in.width, in.clock.pulse(), in.answer_keys, count_awaiting_approval(sessions) > 1,
            in.live_answers.live({ waiting->id, context.tool_use_id }));
        out.anchors.approval_card = card;
        children.push_back(card);
    }

    const NodeId chevron = content_chevron(scene, in);
    out.anchors.chevron = chevron;
    children.push_back(chevron);

    Style root;
    root.direction = FlexDirection::Column;
    root.width = Dimension::points(in.width);
    // Without scroll the root takes whatever height its children need.
    if (in.scroll)
        root.height = Dimension::points(in.height);
    root.gap = panel_gap;
    root.align_items = AlignItems::Center;
    root.justify_content = JustifyContent::FlexStart;
    return tree.new_node(root, children);
}

// With an approval card, adds approval_card_cover minus the 10 pt panel_gap; without one, the
// laid-out height is returned unchanged.
float natural_panel_height(float laid_out, bool approval_card)
{
    return laid_out + (approval_card ? approval_card_cover - panel_gap : 0);
}

} // namespace havrel
