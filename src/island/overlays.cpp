// Scroll cut, edge fades, tooltips and the selection highlight.
#include "island/overlays.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "island/presentation.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// Cuts [y, y + h) to [top, bottom]; false when nothing is left.
bool cut_span(float& y, float& h, float top, float bottom)
{
    // A zero-height quad is kept unchanged only when its y lies within half a point of the
    // viewport. For example, with bottom = 100, a divider at y = 100.3 survives and one at y = 101
    // is dropped.
    if (h <= 0)
        return y >= top - 0.5f && y <= bottom + 0.5f;
    // The span is intersected with [top, bottom], and end <= start means there is no overlap. For
    // example, y = 90, h = 20, top 0, bottom 100 gives start 90, end 100, so y = 90 and h = 10.
    const float start = std::max(y, top);
    const float end = std::min(y + h, bottom);
    if (end <= start)
        return false;
    y = start;
    h = end - start;
    return true;
}

const UsageMeter* meter_of(const UsageSnapshot* usage, bool second)
{
    if (!usage)
        return nullptr;
    // `second` picks codex_limit and otherwise claude_block. The returned pointer points into the
    // snapshot, so it is only valid while `usage` lives.
    const std::optional<UsageMeter>& meter = second ? usage->codex_limit : usage->claude_block;
    return meter ? &*meter : nullptr;
}

// The to marker at the end of a chain of frozen moves.
const FocusMarker& final_marker(const FocusMarker& marker)
{
    // Follows each frozen marker's move to its `to` marker. It stops at the first marker that is
    // not frozen, or at a frozen one whose move is empty.
    const FocusMarker* current = &marker;
    while (const auto* frozen = std::get_if<FocusMarker::Frozen>(&current->value)) {
        if (!frozen->move)
            break;
        current = &frozen->move->to;
    }
    return *current;
}

void push_strokes(std::vector<Instance>& out, QuadRect box, float radius, float stroke, float feather, float a)
{
    // The dark stroke is pushed first: 0.5 pt larger on every side, radius + 0.5, stroke + 1, no
    // feather, 12% alpha. The white stroke follows at 42% alpha with the caller's feather.
    out.push_back(inner_stroke_instance({ box.x - 0.5f, box.y - 0.5f, box.w + 1, box.h + 1 },
        CornerRadii::all(radius + 0.5f), stroke + 1, 0, { 0, 0, 0, 0.12f * a }));
    out.push_back(inner_stroke_instance(box, CornerRadii::all(radius), stroke, feather, { 1, 1, 1, 0.42f * a }));
}

float round_to_pixels(float v, float scale)
{
    // Snaps to device pixels; a scale of 0 or less returns v unchanged. For example, v = 10.3 at
    // scale 2 gives round(20.6) / 2 = 10.5.
    return scale > 0 ? std::round(v * scale) / scale : v;
}

} // namespace

BodyCut cut_scroll_body(
    std::span<const Instance> body, std::span<const HitRegion> regions, float top, float bottom, float stored_offset)
{
    BodyCut cut;
    // Starting at `top` means an empty body gives S = 0.
    float content_bottom = top;
    for (const Instance& instance : body)
        content_bottom = std::max(content_bottom, instance.pos[1] + instance.size[1]);
    // S = content_bottom - bottom, and never below 0. For example, top 40, bottom 240 and a lowest
    // instance ending at 300 give S = 60.
    cut.max_offset = std::max(content_bottom - top - (bottom - top), 0.0f);
    // The stored offset is clamped to 0..S. With S = 60, an offset of -5 gives 0 and 80 gives 60.
    cut.offset = cut.max_offset > 0 ? std::min(cut.max_offset, std::max(stored_offset, 0.0f)) : 0.0f;

    cut.instances.reserve(body.size());
    // Each instance is copied, so shortening it leaves `body` untouched.
    for (Instance instance : body) {
        const float y0 = instance.pos[1] - cut.offset;
        const float h0 = instance.size[1];
        float y = y0;
        float h = h0;
        if (!cut_span(y, h, top, bottom))
            continue;
        // For example, a glyph at y0 = 30 with h0 = 20 against top = 40 is cut to y = 40, h = 10.
        // Its v then moves down by half of dv, and dv is halved.
        if (h0 > 0 && (y != y0 || h != h0) && kind_from_float(instance.kind) == InstanceKind::Glyph) {
            // Keep the part of the atlas rectangle that matches the visible part of the quad.
            const float v = instance.uv_rect[1];
            const float dv = instance.uv_rect[3];
            instance.uv_rect[1] = v + dv * (y - y0) / h0;
            instance.uv_rect[3] = dv * h / h0;
        }
        instance.pos[1] = y;
        instance.size[1] = h;
        cut.instances.push_back(instance);
    }
    cut.regions.reserve(regions.size());
    for (HitRegion region : regions) {
        // Regions move by the same offset as the instances. Unlike instances, zero-height regions
        // are always dropped.
        region.y -= cut.offset;
        if (region.h <= 0 || !cut_span(region.y, region.h, top, bottom))
            continue;
        cut.regions.push_back(region);
    }
    return cut;
}

std::vector<Instance> edge_fade_quads(
    float x, float w, float top, float bottom, float s, float max_s, float a, bool cover)
{
    std::vector<Instance> out;
    const float height = bottom - top;
    // The negated tests also reject NaN.
    if (!(height > 0) || !(a > 0))
        return out;
    // For example, a 24 pt viewport gives a 12 pt fade, and a 200 pt viewport gives 18 pt.
    const float fade = std::min(height / 2, 18.0f);
    if (cover)
        out.push_back(rounded_rect_instance({ x, bottom, w, approval_card_cover }, {}, { 0, 0, 0, a }));
    if (s > 0) {
        // The top fade runs from opaque down to clear. For example, s = 9 gives alpha a * 0.5, and
        // s >= 18 gives a.
        out.push_back(
            gradient_instance({ x, top, w, fade }, { 0, 0, 0, a * std::clamp(s / 18, 0.0f, 1.0f) }, { 0, 0, 0, 0 }));
    }
    if (max_s - s > 0) {
        // max_s - s is how much content is still hidden below, and this fade's strength follows it
        // the same way.
        out.push_back(gradient_instance(
            { x, bottom - fade, w, fade }, { 0, 0, 0, 0 }, { 0, 0, 0, a * std::clamp((max_s - s) / 18, 0.0f, 1.0f) }));
    }
    return out;
}

std::string reset_time_left(std::int64_t seconds)
{
    // Negative values, meaning the reset has passed, also give "now".
    if (seconds < 1)
        return "now";
    // Minutes are rounded up, so 61 s gives 2 minutes and "2m".
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes <= 59)
        return std::to_string(minutes) + "m";
    // 86,340 s is 1439 minutes, so everything up to "23h 59m" uses hours. For example, 3600 s
    // gives "1h" and 5400 s gives "1h 30m".
    if (seconds <= 86'340) {
        const std::string hours = std::to_string(minutes / 60) + "h";
        return minutes % 60 == 0 ? hours : hours + " " + std::to_string(minutes % 60) + "m";
    }
    // For example, 90,000 s gives days = 90,059 / 86,400 = 1 and minutes = 1501, so hours = 25 %
    // 24 = 1 and the text is "1d 1h".
    const std::string days = std::to_string((seconds + 59) / 86'400) + "d";
    const std::int64_t hours = (minutes / 60) % 24;
    return hours == 0 ? days : days + " " + std::to_string(hours) + "h";
}

std::optional<std::string> tooltip_text(std::uint32_t id, const IslandViewState& state, const UsageSnapshot* usage,
    const IslandSessions& sessions, UtcTime now)
{
    switch (id) {
    case action_new_terminal:
        return "New terminal session";
    case action_open_settings:
        return "Open settings";
    case action_toggle_mute:
        return state.muted ? "Unmute notifications" : "Mute notifications";
    case action_toggle_pin:
        return state.pinned ? "Pin island in place" : "Allow island to float";
    case action_toggle_highlight:
        return "Highlight element under cursor";
    case action_toggle_grouping:
        return state.grouped ? "Show notifications ungrouped" : "Group notifications by project";
    default:
        break;
    }
    // Ids 1 and 2 belong to the first meter (Claude) and ids 3 and 4 to the second (Codex). Ids 1
    // and 3 show the remaining share and ids 2 and 4 the reset countdown.
    if (id >= usage_meter_action(1) && id <= usage_meter_action(4)) {
        const bool second = id >= usage_meter_action(3);
        const char* name = second ? "Codex" : "Claude";
        const UsageMeter* meter = meter_of(usage, second);
        if (!meter || meter->idle)
            return std::nullopt;
        if (id == usage_meter_action(1) || id == usage_meter_action(3)) {
            // For example, used = 0.374 gives 62.6, shown as "63% remaining". Use above 1 is
            // clamped to 0%.
            const double remaining = std::clamp(1 - meter->used, 0.0, 1.0) * 100;
            return std::string(name) + " usage: " + std::to_string(static_cast<long long>(std::round(remaining)))
                + "% remaining";
        }
        if (!meter->resets_at)
            return std::nullopt;
        // duration_cast truncates toward zero.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*meter->resets_at - now).count();
        return std::string(name) + " reset: " + reset_time_left(seconds) + " remaining";
    }
    if (id == action_approval_card_dot) {
        // The approval card's dot names the first session awaiting approval.
        const SessionState* waiting = first_awaiting_approval(sessions.list());
        return waiting ? std::optional(phase_title(waiting->phase)) : std::nullopt;
    }
    if (action_in_family(id, ActionFamily::SessionDot)) {
        const std::uint32_t index = action_index(id);
        // The small island's card dot names the card's own session.
        if (state.view.is_mini()) {
            // The small island has only one card, so only index 0 names a session.
            const SessionState* session = index == 0 ? mini_card_session(sessions.list()) : nullptr;
            return session ? std::optional(phase_title(session->phase)) : std::nullopt;
        }
        // The index refers to the list collect_display_sessions builds from the live set and
        // grouping. An index beyond that list gives none.
        const SessionRefs display = collect_display_sessions(sessions.list(), state.live(), state.grouped);
        if (index >= display.size())
            return std::nullopt;
        return phase_title(display[index]->phase);
    }
    return std::nullopt;
}

std::vector<Instance> tooltip_bubble(
    TextSource& text, std::string_view value, const HitRegion& anchor, const ShellClip& inside, float scale, float f)
{
    std::vector<Instance> out;
    if (value.empty() || !(f > 0))
        return out;
    const GlyphEntry line = text.rasterize_text_line(value, FontWeight::Medium, 10, 0.05f, scale);
    if (!(line.width > 0) || !(line.height > 0))
        return out;
    // The width adds 7 pt on each side and the height 4 pt above and below, matching the glyph's
    // offset further down.
    const float width = std::ceil(line.width) + 14;
    const float height = std::ceil(line.height) + 8;
    constexpr float margin = 4;
    const float left = inside.x;
    const float right = inside.x + inside.width;
    const float top = inside.y;
    const float bottom = inside.y + inside.height;
    // The clip's corners as the shader rounds them: each radius at most half the smaller side.
    const float half = std::min(inside.width, inside.height) / 2;
    const float top_radius = std::clamp(inside.top_radius, 0.0f, half);
    const float bottom_radius = std::clamp(inside.bottom_radius, 0.0f, half);

    // The bubble goes 6 pt above the anchor, or 6 pt below it when that would cross the top
    // margin. The later max means the top bound wins when the bubble is taller than the clip.
    float y = anchor.y - height - 6;
    if (y < top + margin)
        y = anchor.y + anchor.h + 6;
    y = std::max(std::min(y, bottom - height - margin), top + margin);
    // Along a corner's rows the side moves in by up to the corner's radius.
    float side = margin;
    if (y < top + top_radius)
        side = std::max(side, top_radius);
    if (y + height > bottom - bottom_radius)
        side = std::max(side, bottom_radius);
    // The max keeps the clamp's upper bound at or above its lower bound. A bubble wider than the
    // clip therefore sits at left + side.
    float x = std::clamp(anchor.x + anchor.w / 2 - width / 2, left + side, std::max(right - width - side, left + side));
    // Rounding after clamping can move the bubble by up to half a device pixel.
    x = round_to_pixels(x, scale);
    y = round_to_pixels(y, scale);

    const QuadRect bubble { x, y, width, height };
    out.push_back(rounded_rect_instance(bubble, CornerRadii::all(7), { 0.04f, 0.04f, 0.05f, 0.86f * f }));
    out.push_back(inner_stroke_instance(bubble, CornerRadii::all(7), 1, 0, { 1, 1, 1, 0.18f * f }));
    out.push_back(glyph_instance({ x + 7, y + 4, line.width, line.height }, line, { 1, 1, 1, 0.92f * f }));
    return out;
}

std::vector<Instance> selection_highlight(const IslandViewState& state, std::span<const NamedNode> selection,
    const SceneTree& tree, NodeId root, PointF origin, float s, MonoTime now, float a)
{
    std::vector<Instance> out;
    std::optional<HighlightRect> rect;
    float feather = 3;
    if (state.focus_move) {
        rect = animated_highlight_rect(tree, root, selection, *state.focus_move, now);
        // The feather eases from 3 down to 0 over the move, but only when the chain of moves ends
        // on a Focused marker. Otherwise it stays 3.
        if (std::holds_alternative<FocusMarker::Focused>(final_marker(state.focus_move->to).value))
            feather = std::clamp(3 * (1 - focus_ease(focus_move_progress(*state.focus_move, now))), 0.0f, 3.0f);
    } else if (state.focus_target_id && state.focus_target_id != state.focused_session_id) {
        rect = animated_highlight_rect(
            tree, root, selection, FocusMarker { FocusMarker::Target { *state.focus_target_id } });
        // A pending target that differs from the focused session gets a static, sharp-edged
        // highlight.
        feather = 0;
    }
    if (!rect)
        return out;
    // The rectangle is offset by the root's origin and moved up by the scroll offset.
    const QuadRect box { rect->x + origin.x, rect->y + origin.y - s, rect->w, rect->h };
    push_strokes(out, box, rect->corner_radius, rect->stroke_width, feather, a);
    return out;
}

} // namespace havrel
