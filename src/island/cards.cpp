// Notification and approval cards and the collapse chevron.
#include "island/cards.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "island/palette.h"
#include "island/presentation.h"
#include "island/status_dots.h"
#include "island/waveform.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// The ellipsis is the single character U+2026, stored as its UTF-8 bytes.
constexpr std::string_view ellipsis = "…";
constexpr float card_height = 72;
// This alpha factor dims the answer buttons of a card that does not take clicks yet. For example,
// an allow fill of 0.9 becomes 0.315.
constexpr float not_live_strength = 0.35f;

// Builds a fixed-size box that centres its children on both axes. It is shared by the dot box, the
// buttons and the chevron.
Style centred_box(float w, float h)
{
    Style style;
    style.width = Dimension::points(w);
    style.height = Dimension::points(h);
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::Center;
    return style;
}

// The 10 x 10 box of the card's status dot.
NodeId dot_box(Scene& scene, PhaseKind phase, std::optional<std::uint32_t> action, float t,
    std::optional<ActionTarget> target = std::nullopt)
{
    // The size-9 status dot is centred in a 10 x 10 box. The box, not the dot, carries the action
    // and the request target, so the whole box takes the hover and the click.
    const NodeId dot = status_dot_node(scene, phase, 9, t);
    return scene.tree().new_node(
        centred_box(10, 10), { dot }, NodeContext { action, NodePaint::None {}, std::move(target) });
}

// flex_grow 1 lets the text column take whatever width the row leaves between the dot and the
// buttons or badge.
NodeId text_column(Scene& scene, const std::vector<NodeId>& children, float gap = 4)
{
    Style style;
    style.direction = FlexDirection::Column;
    style.gap = gap;
    style.flex_grow = 1;
    style.align_items = AlignItems::FlexStart;
    style.justify_content = JustifyContent::FlexStart;
    return scene.tree().new_node(style, children);
}

Style card_row(float width)
{
    // Both kinds of session card use the same 72 pt row, with a 10 pt gap between its children.
    return card_row_style(width, card_height, { 12, 12, 10, 10 }, 10);
}

constexpr float mark_size = 8.5f;
constexpr float button_min_width = 48;
constexpr float button_max_width = 96;
constexpr float mark_padding = 6; // each side of the keys under a button's label

// A button's width: room for its keys, from 48 to 96 pt.
float answer_button_width(Scene& scene, std::string_view mark)
{
    const float keys = scene.text().measure_text_width(mark, FontWeight::Regular, mark_size, 0);
    // The measured width of the keys is rounded up and gets 6 pt on each side, then clamped. For
    // example, keys of 30.2 pt give 31 + 12 = 43, which is raised to 48. Keys of 70 pt give 82,
    // and keys of 90 pt give 102, which is capped at 96.
    return std::clamp(std::ceil(keys) + 2 * mark_padding, button_min_width, button_max_width);
}

NodeId answer_button(Scene& scene, std::string_view label, Rgba label_colour, std::string_view mark, Rgba mark_colour,
    Rgba fill, std::uint32_t action, float width, const ActionTarget& request)
{
    const NodeId text = text_leaf(scene, label, FontWeight::SemiBold, 11, 0, label_colour);
    // The keys are cut to the button's width less both paddings. A mark that was capped at 96 pt
    // therefore ends in the ellipsis instead of overflowing the button.
    const std::string keys = fit_text(scene.text(), mark, false, ellipsis, mark_size, width - 2 * mark_padding);
    const NodeId shortcut = text_leaf(scene, keys, FontWeight::Regular, mark_size, 0, mark_colour);
    Style style = centred_box(width, 30);
    style.direction = FlexDirection::Column;
    style.gap = 1;
    return scene.tree().new_node(
        style, { text, shortcut }, NodeContext { action, NodePaint::Fill { CornerRadii::all(9), fill }, request });
}

// "Approve {tool}?" with the tool's name whole; when even that is too wide, "{tool}?", and only
// past that its middle cut out.
std::string approval_question(Scene& scene, const PermissionContext& context, float m)
{
    TextSource& text = scene.text();
    const std::string question = "Approve " + context.tool_name + "?";
    // The full question is kept only when it fits in m. Otherwise the "Approve " prefix goes, and
    // fit_text_middle shortens "{tool}?" only if that is still too wide.
    if (text.measure_text_width(question, FontWeight::SemiBold, 14, 0) <= m)
        return question;
    return fit_text_middle(text, context.tool_name + "?", FontWeight::SemiBold, 14, m, 0.5f);
}

constexpr Rgba question_colour { 1, 1, 1, 0.92f };
constexpr Rgba label_colour { 1, 1, 1, 0.62f };
constexpr float label_gap = 6;

// The lines of the card's text column: the question, the session's label when the card names
// its session (beside the question when both fit whole, else on a line of its own, cut to keep
// what tells sessions apart), and the summary with its end in view.
std::vector<NodeId> approval_lines(
    Scene& scene, const SessionState& session, const PermissionContext& context, bool name_session, float m)
{
    TextSource& text = scene.text();
    const std::string question = approval_question(scene, context, m);
    const NodeId question_leaf = text_leaf(scene, question, FontWeight::SemiBold, 14, 0, question_colour);
    // A summary that is missing or empty falls back to the session title.
    const std::string summary_source
        = context.summary && !context.summary->empty() ? *context.summary : session_title(session);
    const NodeId summary = text_leaf(scene, fit_text_middle(text, summary_source, FontWeight::Regular, 12, m),
        FontWeight::Regular, 12, 0, { 1, 1, 1, 0.7f });
    if (!name_session)
        return { question_leaf, summary };
    // The label is trimmed of Unicode whitespace before it is measured, so padding in a title
    // cannot push it onto a line of its own.
    const std::string label = std::string(trim_unicode_whitespace(session_title(session)));
    const float question_width = text.measure_text_width(question, FontWeight::SemiBold, 14, 0);
    // The label sits beside the question only if both fit whole with the 6 pt gap. For example,
    // with m = 198, a 120 pt question and a 60 pt label total 186 and share a row, while an 80 pt
    // label totals 206 and moves to its own line.
    if (question_width + label_gap + text.measure_text_width(label, FontWeight::Medium, 12, 0) <= m) {
        Style row;
        row.gap = label_gap;
        row.align_items = AlignItems::Center;
        return { scene.tree().new_node(
                     row, { question_leaf, text_leaf(scene, label, FontWeight::Medium, 12, 0, label_colour) }),
            summary };
    }
    // Here the card has three lines, which text_column spaces 2 pt apart instead of 4.
    const std::string fitted = fit_session_label(text, label, FontWeight::Medium, 12, m);
    return { question_leaf, text_leaf(scene, fitted, FontWeight::Medium, 12, 0, label_colour), summary };
}

} // namespace

Style card_row_style(float width, float height, Edges padding, float gap)
{
    Style style;
    style.width = Dimension::points(width);
    style.height = Dimension::points(height);
    style.padding = padding;
    style.gap = gap;
    style.align_items = AlignItems::Center;
    style.justify_content = JustifyContent::FlexStart;
    // flex_shrink 0 keeps a card at its given size when its parent runs out of room.
    style.flex_shrink = 0;
    return style;
}

NodeId content_chevron(Scene& scene, const ContentInputs& in)
{
    const bool revealing = in.hover.is(action_collapse) || in.hover.is(action_chevron_hover_area);
    // The glyph is revealed by the hover progress only while the pointer is over the chevron or
    // its hover area. Elsewhere the progress passed is 0, so the chevron is invisible and, through
    // collapse_button, cannot be clicked.
    return collapse_button(scene, in.dark, in.hover.is(action_collapse), revealing ? in.hover.progress : 0);
}

float smoothstep01(float x)
{
    x = std::clamp(x, 0.0f, 1.0f);
    // Maps progress to an eased value: inputs are clamped to [0, 1], and the curve is 0 at 0, 0.5
    // at 0.5 and 1 at 1. For example, 0.25 gives 0.15625.
    return x * x * (3 - 2 * x);
}

NodeId build_approval_card(Scene& scene, const SessionState& session, const PermissionContext& context,
    std::optional<std::uint32_t> dot_action, const HoverState& hover, bool dark, float width, float t,
    const AnswerKeys& keys, bool name_session, bool live)
{
    const bool allow_hovered = hover.is(action_approval_allow);
    const bool deny_hovered = hover.is(action_approval_deny);
    // Hovering the dot lights the card only when the dot carries an action.
    const bool card_hovered = allow_hovered || deny_hovered || (dot_action && hover.is(*dot_action));
    const bool resolvable = context.resolvable;
    // The session id and the tool-use id go on the dot and on every button, so a click names the
    // exact request it answers.
    const ActionTarget request { session.id, context.tool_use_id };

    // The buttons take what their keys need; the text column the rest (104 and 54 pt beside
    // buttons of 48).
    const float allow_width = answer_button_width(scene, keys.allow);
    // A card that cannot be resolved shows the single "Open" button, sized by the allow keys, so
    // no deny width is reserved.
    const float deny_width = resolvable ? answer_button_width(scene, keys.deny) : 0;
    const float buttons = resolvable ? deny_width + allow_width + 8 : allow_width + 6;
    // For example, a 360 pt card with two 48 pt buttons gives m = 360 - 46 - 104 - 12 = 198. The
    // same card with "Open" gives 248. No width goes below 120.
    const float m = std::max(width - 46 - buttons - 12, 120.0f);
    const std::vector<NodeId> lines = approval_lines(scene, session, context, name_session, m);
    // Three lines fill the card's 52 pt between its paddings with 2 pt between them.
    const NodeId column = text_column(scene, lines, lines.size() > 2 ? 2.0f : 4.0f);

    // Buttons that take no clicks yet are drawn at a third of their strength and never lit.
    const float strength = live ? 1.0f : not_live_strength;
    auto dimmed = [strength](Rgba c) {
        c.a *= strength;
        return c;
    };
    // Hover brightens a button only on a live card. The dimmed factor then scales every alpha,
    // including that of the label and the keys.
    const Rgba allow_fill = dimmed({ 1, 1, 1, allow_hovered && live ? 1.0f : 0.9f });
    const Rgba allow_label = dimmed(allow_label_colour);
    const Rgba allow_mark = dimmed({ allow_label_colour.r, allow_label_colour.g, allow_label_colour.b, 0.86f });
    NodeId buttons_node;
    if (resolvable) {
        const float b = island_ink(dark);
        const Rgba deny_fill = dimmed({ b, b, b, deny_hovered && live ? (dark ? 0.18f : 0.16f) : 0.1f });
        const NodeId deny = answer_button(scene, "Deny", dimmed({ 1, 1, 1, 0.92f }), keys.deny,
            dimmed({ 1, 1, 1, 0.68f }), deny_fill, action_approval_deny, deny_width, request);
        const NodeId allow = answer_button(scene, "Allow", allow_label, keys.allow, allow_mark, allow_fill,
            action_approval_allow, allow_width, request);
        Style row;
        row.gap = 6;
        row.flex_shrink = 0;
        buttons_node = scene.tree().new_node(row, { deny, allow });
    } else {
        buttons_node = answer_button(scene, "Open", allow_label, keys.allow, allow_mark, allow_fill,
            action_approval_allow, allow_width, request);
    }

    // Red starts at alpha 0. The fill and the border each set their own alpha, for dark or light
    // and for hovered or not.
    const Rgba red { 1.0f, 0.27f, 0.23f, 0 };
    Rgba fill = red;
    fill.a = dark ? (card_hovered ? 0.18f : 0.1f) : (card_hovered ? 0.16f : 0.08f);
    Rgba border = red;
    border.a = card_hovered ? 0.85f : 0.55f;
    return scene.tree().new_node(card_row(width),
        { dot_box(scene, session.phase.kind(), dot_action, t, request), column, buttons_node },
        NodeContext { std::nullopt, NodePaint::FillBorder { 1, CornerRadii::all(12), fill, border } });
}

namespace {

constexpr std::string_view consent_title = "Switch on the desktop's accessibility?";
constexpr std::string_view consent_lines[] = {
    "Highlight mode reads the element under the pointer from other programs;",
    "many publish it only while the desktop's accessibility is switched on.",
    "That is a lasting desktop setting (toolkit-accessibility): switch it off",
    "when highlighting ends, or later in the settings' Data & Privacy tab.",
};

struct ConsentAnswer {
    std::string_view label;
    std::uint32_t action;
    bool primary;
};
// The answers are laid out left to right. Since the button row packs to its end, the primary "Keep
// On" sits rightmost.
constexpr ConsentAnswer consent_answers[] = {
    { "Not Now", action_accessibility_not_now, false },
    { "While Highlighting", action_accessibility_while_highlighting, false },
    { "Keep On", action_accessibility_keep_on, true },
};

NodeId consent_button(Scene& scene, const ConsentAnswer& answer, const HoverState& hover, bool dark)
{
    const bool hovered = hover.is(answer.action);
    // The label width is rounded up, plus 24 pt. For example, a 40.3 pt label gives a 65 pt
    // button. The button does not shrink, so long labels can widen the row past the card.
    const float w = std::ceil(scene.text().measure_text_width(answer.label, FontWeight::SemiBold, 11, 0)) + 24;
    const float b = island_ink(dark);
    const Rgba fill = answer.primary ? Rgba { 1, 1, 1, hovered ? 1.0f : 0.9f }
                                     : Rgba { b, b, b, hovered ? (dark ? 0.18f : 0.16f) : 0.1f };
    const Rgba label = answer.primary ? allow_label_colour : Rgba { 1, 1, 1, 0.92f };
    Style style = centred_box(w, 26);
    style.flex_shrink = 0;
    return scene.tree().new_node(style, { text_leaf(scene, answer.label, FontWeight::SemiBold, 11, 0, label) },
        NodeContext { answer.action, NodePaint::Fill { CornerRadii::all(9), fill } });
}

} // namespace

NodeId build_accessibility_consent_card(Scene& scene, const HoverState& hover, bool dark, float width)
{
    SceneTree& tree = scene.tree();
    // The title and each text line are fitted to the card's width less 24 pt, but never below 120
    // pt.
    const float m = std::max(width - 24, 120.0f);
    std::vector<NodeId> children { text_leaf(scene, fit_text(scene.text(), consent_title, true, ellipsis, 14, m),
        FontWeight::SemiBold, 14, 0, { 1, 1, 1, 0.92f }) };
    for (std::string_view line : consent_lines)
        children.push_back(text_leaf(scene, fit_text(scene.text(), line, false, ellipsis, 11, m), FontWeight::Regular,
            11, 0, { 1, 1, 1, 0.7f }));
    std::vector<NodeId> buttons;
    for (const ConsentAnswer& answer : consent_answers)
        buttons.push_back(consent_button(scene, answer, hover, dark));
    Style row;
    // The full-width row with FlexEnd pushes the buttons to the right edge of the column. The 6 pt
    // top padding separates them from the text.
    row.width = Dimension::percent(100);
    row.gap = 6;
    row.padding.top = 6;
    row.justify_content = JustifyContent::FlexEnd;
    row.flex_shrink = 0;
    children.push_back(tree.new_node(row, buttons));

    Style column;
    column.direction = FlexDirection::Column;
    column.width = Dimension::points(width);
    column.padding = { 12, 12, 10, 10 };
    column.gap = 3;
    column.align_items = AlignItems::FlexStart;
    column.justify_content = JustifyContent::FlexStart;
    column.flex_shrink = 0;
    const Rgba blue { 0.25f, 0.6f, 1.0f, 0 };
    Rgba fill = blue;
    fill.a = dark ? 0.1f : 0.08f;
    Rgba border = blue;
    border.a = 0.55f;
    return tree.new_node(column, children,
        NodeContext { std::nullopt, NodePaint::FillBorder { 1, CornerRadii::all(12), fill, border } });
}

NodeId build_notification_card(Scene& scene, const SessionState& session, std::size_t notification_count,
    const TokenHistory* history, const HoverState& hover, bool dark, float width, const FrameClock& clock,
    std::string_view home)
{
    // Index 0 is used for both actions, so clicks on this card and its dot resolve to the first
    // session slot.
    const std::uint32_t card_action = session_row_action(0);
    const std::uint32_t dot_action = session_dot_action(0);
    const bool hovered = hover.is(card_action) || hover.is(dot_action);
    // The badge shows only the others. For example, 3 notifications give "+2", and a single one
    // gives no badge.
    const bool badge = notification_count >= 2;
    // The badge takes 40 pt from the text width. For example, a 360 pt card has 314 pt without a
    // badge and 274 pt with one, never below 120.
    const float text_width = std::max(width - 46 - (badge ? 40 : 0), 120.0f);

    const std::string title
        = fit_session_label(scene.text(), session_title(session), FontWeight::SemiBold, 14, text_width);
    // The second line uses the first non-empty source in order: status text, excerpt, the working
    // folder shortened by tilde_path, and finally the phase label.
    std::string second_source;
    if (!session.status_text.empty())
        second_source = session.status_text;
    else if (!session.excerpt.empty())
        second_source = session.excerpt;
    else if (std::string path = tilde_path(session.cwd, home); !path.empty())
        second_source = std::move(path);
    else
        second_source = phase_label(session.phase);
    const std::string second = fit_text(scene.text(), second_source, false, ellipsis, 12, text_width);

    const NodeId column = text_column(scene,
        { text_leaf(scene, title, FontWeight::SemiBold, 14, 0, { 1, 1, 1, 0.9f }),
            text_leaf(scene, second, FontWeight::Regular, 12, 0,
                is_terminal_note(second_source) ? terminal_note_colour : Rgba { 1, 1, 1, 0.68f }),
            build_waveform(scene, session, history, hovered, std::max(text_width - 2, 80.0f), clock) });

    std::vector<NodeId> children { dot_box(scene, session.phase.kind(), dot_action, clock.pulse()), column };
    if (badge) {
        const NodeId count = text_leaf(
            scene, "+" + std::to_string(notification_count - 1), FontWeight::SemiBold, 11, 0, { 1, 1, 1, 0.72f });
        Style pill;
        pill.padding = { 8, 8, 4, 4 };
        pill.align_items = AlignItems::Center;
        pill.justify_content = JustifyContent::Center;
        children.push_back(scene.tree().new_node(pill, { count },
            NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(10), { 1, 1, 1, 0.1f } } }));
    }
    const float c = island_ink(dark);
    // Each alpha is fixed by whether the card is dark or light and whether it is hovered. The
    // action on the whole card makes every part of the row a hover and click target.
    const float a = hovered ? (dark ? 0.03f : 0.09f) : (dark ? 0.014f : 0.05f);
    return scene.tree().new_node(card_row(width), children,
        NodeContext { card_action, NodePaint::Fill { CornerRadii::all(12), { c, c, c, a } } });
}

NodeId notice_column(
    Scene& scene, std::span<const std::string_view> notices, float size, float max_width, std::size_t max_lines)
{
    std::vector<std::string> lines;
    for (std::string_view notice : notices) {
        // Each notice is wrapped on its own, so a notice always starts on a new line. The
        // resulting lines are then treated as one list for the limit below.
        for (std::string& line : wrap_text(scene.text(), notice, FontWeight::SemiBold, size, max_width))
            lines.push_back(std::move(line));
    }
    // A max_lines of 0 means no limit. Otherwise the last kept line is refitted to leave room for
    // the ellipsis, which is then appended. For example, with a limit of 2, five wrapped lines
    // become two, the second ending in "…".
    if (lines.size() > max_lines && max_lines > 0) {
        lines.resize(max_lines);
        const float room = max_width - scene.text().measure_text_width(ellipsis, FontWeight::SemiBold, size, 0);
        lines.back() = fit_text(scene.text(), lines.back(), true, std::nullopt, size, room) + std::string(ellipsis);
    }
    std::vector<NodeId> leaves;
    for (const std::string& line : lines)
        leaves.push_back(
            text_leaf(scene, line, FontWeight::SemiBold, size, 0, phase_colour(PhaseKind::WaitingForApproval)));
    Style column;
    column.direction = FlexDirection::Column;
    column.align_items = AlignItems::Center;
    column.flex_shrink = 0;
    return scene.tree().new_node(column, leaves);
}

NodeId collapse_button(Scene& scene, bool dark, bool hovered_exactly, float progress)
{
    // The glyph and the fill fade in together by x. At progress 0 both are fully transparent.
    const float x = smoothstep01(progress);
    const NodeId glyph
        = text_leaf(scene, "⌃", FontWeight::SemiBold, 10, 0, { 1, 1, 1, x * (hovered_exactly ? 0.92f : 0.7f) });
    const float b = island_ink(dark);
    const float k = hovered_exactly ? (dark ? 0.18f : 0.16f) : (dark ? 0.1f : 0.12f);
    std::optional<std::uint32_t> action;
    // The chevron takes clicks only when more than half revealed. Since smoothstep01(0.5) is
    // exactly 0.5, this means a progress above 0.5.
    if (x > 0.5f)
        action = action_collapse;
    return scene.tree().new_node(centred_box(32, 14), { glyph },
        NodeContext { action, NodePaint::Fill { CornerRadii::all(7), { b, b, b, x * k } } });
}

} // namespace havrel
