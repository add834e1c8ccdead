// Usage limit meters and gauges.
#include "island/meters.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "island/status_dots.h"

namespace havrel {

namespace {

constexpr float track_width = 36;
constexpr float track_height = 5;
constexpr Rgba accent_bar { 0.25f, 0.6f, 1.0f, 0.92f };
constexpr Rgba red { 1, 0.27f, 0.23f, 1 };
constexpr Rgba orange { 1, 0.62f, 0.04f, 1 };

// Angles are in radians; the needle's tip at 516 adds cos and sin to a y-down centre, so the
// track's start at 135 degrees points down-left and its end, 270 degrees further, points
// down-right.
constexpr float track_start = 2.3561945f; // 135 degrees
constexpr float track_sweep = 4.712389f; // 270 degrees

// A fixed 36 x 5 track whose single child is the bar, `filled` points wide and starting at the
// left; the track node carries `action`, so the whole track is one hit target.
NodeId bar_track(Scene& scene, Rgba track, float filled, Rgba bar, std::optional<std::uint32_t> action)
{
    const NodeId fill = sized_leaf(scene, CornerRadii::all(2.5f), bar, filled, track_height);
    Style style;
    style.width = Dimension::points(track_width);
    style.height = Dimension::points(track_height);
    style.flex_shrink = 0;
    return scene.tree().new_node(
        style, { fill }, NodeContext { action, NodePaint::Fill { CornerRadii::all(2.5f), track } });
}

// An arc of radius r and stroke width w (centred on the radius) around `centre`.
Instance ring_arc(PointF centre, float r, float w, float start, float sweep, Rgba colour)
{
    // The stroke is centred on r: r 9 and w 1.6 give 8.2 to 9.8, and the square box passed on is 2
    // x 10.8 = 21.6 wide.
    const float inner = r - w / 2;
    const float outer = r + w / 2;
    const float half = outer + 1;
    return arc_instance({ centre.x - half, centre.y - half, 2 * half, 2 * half }, inner, outer, start, sweep, colour);
}

Rgba with_alpha(Rgba colour, float a)
{
    colour.a = a;
    return colour;
}

} // namespace

Rgba load_colour(double ratio)
{
    if (ratio < 0.75)
        return { 0.19f, 0.82f, 0.35f, 1 };
    if (ratio < 0.95)
        return { 0.39f, 0.9f, 0.75f, 1 };
    if (ratio < 1.02)
        return { 1, 0.84f, 0.04f, 1 };
    if (ratio < 1.15)
        return orange;
    return red;
}

// With 30 % used at half the window, 0.3 / 0.5 gives 0.6; the 0.01 guard stops a tiny elapsed part
// from inflating the ratio.
double meter_ratio(const UsageMeter& meter)
{
    if (meter.projection)
        return *meter.projection;
    if (meter.progress > 0.01)
        return meter.used / meter.progress;
    return 0;
}

NodeId progress_bar(Scene& scene, std::uint32_t action, float t)
{
    // The segment is 15.12 wide and x runs from -15.12 to 51.12 (66.24 = 36 + 2 x 15.12). Phase 0
    // gives gap 0 and segment 0; phase 0.5 gives x 18, gap 18 and the full 15.12; from x 36 the
    // track stays empty for the rest of the period.
    const float x0 = t * 0.46f;
    const float phase = x0 - std::floor(x0);
    const float x = phase * 66.24f - 15.12f;
    const float gap = std::clamp(x, 0.0f, track_width);
    const float segment = std::max(std::min(15.12f - std::max(-x, 0.0f), track_width - gap), 0.0f);
    const NodeId gap_leaf = sized_leaf(scene, {}, {}, gap, track_height);
    const NodeId segment_leaf = sized_leaf(scene, CornerRadii::all(2.5f), { 1, 1, 1, 0.68f }, segment, track_height);
    Style style;
    style.width = Dimension::points(track_width);
    style.height = Dimension::points(track_height);
    style.flex_shrink = 0;
    return scene.tree().new_node(style, { gap_leaf, segment_leaf },
        NodeContext { action, NodePaint::Fill { CornerRadii::all(2.5f), { 1, 1, 1, 0.13f } } });
}

float progress_step_time(double elapsed)
{
    // The rate 0.46 is the same as in progress_bar's x0, so the steps divide exactly one sweep
    // period.
    return periodic_step_time(elapsed, 0.46, progress_steps);
}

MeterNodes rate_limit_meter(Scene& scene, const PathIcon& logo, const UsageMeter* meter, std::uint32_t action_a,
    std::uint32_t action_b, float t, UtcTime now)
{
    SceneTree& tree = scene.tree();
    // The icon is rasterised at the scene's scale, and its leaf is sized up to whole points so the
    // glyph is not cut.
    const GlyphEntry icon = scene.text().rasterize_path_icon(logo, scene.scale());
    Style icon_style;
    icon_style.width = Dimension::points(std::ceil(icon.width));
    icon_style.height = Dimension::points(std::ceil(icon.height));
    const NodeId icon_leaf
        = tree.new_leaf(icon_style, NodeContext { std::nullopt, NodePaint::Glyph { icon, { 1, 1, 1, 0.9f } } });
    Style box;
    box.width = Dimension::points(36);
    box.height = Dimension::points(36);
    box.flex_shrink = 0;
    box.align_items = AlignItems::Center;
    box.justify_content = JustifyContent::Center;
    const NodeId logo_box = tree.new_node(box, { icon_leaf });

    NodeId reading;
    std::vector<NodeId> bars;
    if (!meter) {
        reading = text_leaf(scene, "—", FontWeight::SemiBold, 12, 0, { 1, 1, 1, 0.55f });
        bars = { progress_bar(scene, action_a, t), progress_bar(scene, action_b, t) };
    } else if (meter->idle) {
        reading = text_leaf(scene, "Idle", FontWeight::SemiBold, 12, 0, { 1, 1, 1, 0.9f });
        bars = { text_leaf(scene, "no active cycle", FontWeight::Medium, 10, 0.05f, { 1, 1, 1, 0.82f }) };
    } else {
        const double ratio = meter_ratio(*meter);
        // The cast truncates: a ratio of 1.234 reads "123%", and anything from 9.99 up reads
        // "999%".
        const double percent = std::min(ratio * 100, 999.0);
        reading = text_leaf(scene, std::to_string(static_cast<long long>(percent)) + "%", FontWeight::SemiBold, 12,
            -0.1f, load_colour(ratio));
        // This bar shows what is left, not what is used: used 0.8 leaves 0.2, which is orange;
        // used 0.5 leaves 0.5, coloured by load_colour(0.5), green.
        const double remaining = std::clamp(1 - meter->used, 0.0, 1.0);
        const Rgba remaining_colour = remaining < 0.1 ? red : remaining < 0.25 ? orange : load_colour(1 - remaining);
        bars.push_back(
            bar_track(scene, { 1, 1, 1, 0.18f }, float(remaining) * track_width, remaining_colour, action_a));
        if (meter->window_seconds > 0 && meter->resets_at) {
            // A reset already past counts as 0 s left; 3600 s left of an 18000 s window gives 0.2,
            // a bar 7.2 wide.
            const auto left_seconds = std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*meter->resets_at - now).count(), 0);
            const double left = std::clamp(double(left_seconds) / double(meter->window_seconds), 0.0, 1.0);
            bars.push_back(bar_track(scene, { 1, 1, 1, 0.14f }, float(left) * track_width, accent_bar, action_b));
        }
    }
    Style bar_row;
    bar_row.gap = 6;
    bar_row.align_items = AlignItems::Center;
    const NodeId bar_nodes = tree.new_node(bar_row, bars);
    Style column;
    column.direction = FlexDirection::Column;
    column.gap = 4;
    const NodeId readings = tree.new_node(column, { reading, bar_nodes });
    Style row;
    row.gap = 10;
    row.align_items = AlignItems::Center;
    return { tree.new_node(row, { logo_box, readings }), logo_box };
}

float needle_wobble(float t)
{
    // The two amplitudes add up to at most 0.028 of the sweep on either side.
    return 0.018f * std::sin(1.55f * t) + 0.01f * std::sin(2.37f * t + 0.9f);
}

void usage_ring(
    std::vector<Instance>& out, PointF centre, float e, float t, float w, float tip_step, const UsageMeter* meter)
{
    e = std::clamp(e, 0.0f, 1.0f);
    w = std::clamp(w, 0.0f, 1.0f);
    // Without a meter the whole gauge is drawn at 0.55 alpha, an idle one at 0.45.
    const float a = !meter ? 0.55f : meter->idle ? 0.45f : 1.0f;

    const float outer_r = 9 + 3 * e;
    const float outer_w = 1.6f + 0.6f * e;
    out.push_back(ring_arc(centre, outer_r, outer_w, track_start, track_sweep, { 1, 1, 1, 0.12f * a }));
    if (meter) {
        // The outer value arc shows `used` itself and is coloured by it, while the needle below
        // shows meter_ratio.
        const float sweep = float(std::clamp(meter->used, 0.0, 1.0)) * track_sweep;
        // A near-empty value arc is skipped rather than drawn as a sliver.
        if (sweep > 0.001f)
            out.push_back(
                ring_arc(centre, outer_r, outer_w, track_start, sweep, with_alpha(load_colour(meter->used), a)));
    }
    const float inner_r = 5.25f + 1.75f * e;
    const float inner_w = 1.6f + 0.5f * e;
    out.push_back(ring_arc(centre, inner_r, inner_w, track_start, track_sweep, { 1, 1, 1, 0.1f * a }));
    // This zone starts at 6.0318575 and ends at 7.0685833, the track's end; its 1.0367258 rad is
    // 0.22 of the sweep. Because the needle maps a ratio of 1.5 to the full sweep, the zone covers
    // ratios above about 1.17.
    out.push_back(ring_arc(centre, inner_r, inner_w, 6.0318575f, 1.0367258f, { 1, 0, 0, 0.65f * a }));

    // A ratio of 0.75 becomes 0.5, which puts the needle at 270 degrees, straight up; ratios above
    // 1.5 pin it at the end.
    const double ratio = meter ? std::min(std::max(meter_ratio(*meter), 0.0), 1.5) / 1.5 : 0.0;
    const float length = 2 * e + 5;
    float wobble = w * needle_wobble(t);
    if (tip_step > 0 && std::isfinite(tip_step)) {
        // The step in sweep units is tip_step divided by the arc the tip travels, length x sweep.
        // With e 0 that arc is 5 x 4.712 = 23.56, so a tip_step of 1/16 gives a step of about
        // 0.0027.
        const float step = tip_step / (length * track_sweep);
        wobble = std::round(wobble / step) * step;
    }
    const float p = std::clamp(float(ratio) + wobble, 0.0f, 1.0f);
    const float angle = track_start + p * track_sweep;
    const PointF tip { centre.x + std::cos(angle) * length, centre.y + std::sin(angle) * length };
    const float half_width = (1.1f + 0.3f * e) / 2;
    const float pad = half_width + 1;
    // The box encloses the segment from the centre to the tip with half the stroke plus 1 of
    // padding on each side; the line's ends are then given relative to the box.
    const QuadRect box { std::min(centre.x, tip.x) - pad, std::min(centre.y, tip.y) - pad,
        std::fabs(tip.x - centre.x) + 2 * pad, std::fabs(tip.y - centre.y) + 2 * pad };
    out.push_back(line_instance(
        box, centre.x - box.x, centre.y - box.y, tip.x - box.x, tip.y - box.y, half_width, { 1, 1, 1, 0.85f * a }));

    // The hub is a circle 2 wide at e 0 and 3 wide at e 1.
    const float hub = e + 2;
    out.push_back(rounded_rect_instance(
        { centre.x - hub / 2, centre.y - hub / 2, hub, hub }, CornerRadii::all(hub / 2), { 1, 1, 1, 0.55f * a }));
}

} // namespace havrel
