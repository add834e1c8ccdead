// Glows and perimeter trails as instance records.
#include "ui/paint_shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace havrel {

namespace {

// Float constants keep every angle computation in float; half_pi is the sweep of one
// quarter-circle corner arc.
constexpr float pi = std::numbers::pi_v<float>;
constexpr float half_pi = pi / 2;

// The corner radius of a dot and of its glow's source shape.
float dot_radius(float side)
{
    // 42 % of the side, kept within 1.1..2.8: a side of 4 gives 1.68, a side of 10 gives 4.2 cut
    // to 2.8, and a side of 2 gives 0.84 raised to 1.1.
    return std::clamp(0.42f * side, 1.1f, 2.8f);
}

// No clamping: t = 0 yields a, t = 1 yields b, and values outside 0..1 extrapolate.
PointF lerp(PointF a, PointF b, float t)
{
    return { a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t };
}

// With y growing downwards, a growing angle turns clockwise on screen: -half_pi is the top of the
// circle, 0 its right and half_pi its bottom.
PointF on_arc(float cx, float cy, float r, float angle)
{
    return { cx + r * std::cos(angle), cy + r * std::sin(angle) };
}

} // namespace

void push_glow(
    std::vector<Instance>& out, float x, float y, Rgba colour, float dot_size, float glow_size, float glow_alpha)
{
    // The negated comparison also returns on a NaN alpha, which `glow_alpha <= 0` would let
    // through.
    if (!(glow_alpha > 0))
        return;
    // Worked numbers: dot 4 and glow 10 give margin 3, sigma 1 and extent ceil(3) = 3, so the quad
    // starts 3 points up and left of the dot and is 10 by 10.
    const float margin = std::max((glow_size - dot_size) / 2, 0.0f);
    if (!(margin > 0))
        return;
    // The 0.001 floor keeps sigma positive for margins just above zero.
    const float sigma = std::max(margin / 3, 0.001f);
    const float extent = std::ceil(3 * sigma);
    colour.a = glow_alpha;
    // The blur's source shape is the dot's own square with the same corner radius that the Dot
    // paint uses for the dot drawn on top of it.
    out.push_back(blur_instance({ x - extent, y - extent, dot_size + 2 * extent, dot_size + 2 * extent },
        CornerRadii::all(dot_radius(dot_size)), dot_size, dot_size, sigma, extent, colour));
}

// Each straight is its side minus both neighbouring radii, floored at 0 when they overlap; each
// arc is a quarter circle, r·π/2. For a 100 by 40 box with all radii 8: top and bottom 84, sides
// 24, arcs about 12.57.
PerimeterSegments perimeter_segments(QuadRect box, CornerRadii r)
{
    return {
        std::max(box.w - r.top_left - r.top_right, 0.0f),
        r.top_right * half_pi,
        std::max(box.h - r.top_right - r.bottom_right, 0.0f),
        r.bottom_right * half_pi,
        std::max(box.w - r.bottom_right - r.bottom_left, 0.0f),
        r.bottom_left * half_pi,
        std::max(box.h - r.bottom_left - r.top_left, 0.0f),
        r.top_left * half_pi,
    };
}

// Subtracts segment lengths in perimeter_segments order until the remaining distance falls inside
// one, then maps the fraction t onto that straight or arc.
PointF rounded_rect_point_at(PointF origin, float width, float height, CornerRadii r, const PerimeterSegments& segments,
    float perimeter, float distance)
{
    const float x = origin.x;
    const float y = origin.y;
    const PointF start { x + r.top_left, y };
    // Negated, so a zero, negative or NaN perimeter returns the start point.
    if (!(perimeter > 0))
        return start;
    // fmod keeps the sign of distance: -10 with a perimeter of 200 stays -10 and becomes 190
    // below.
    float d = std::fmod(distance, perimeter);
    if (d < 0)
        d += perimeter;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const float length = segments[i];
        // A radius of 0 or a straight fully taken up by radii has length 0; skipping it keeps `d /
        // length` from dividing by zero.
        if (!(length > 0))
            continue;
        // Strict comparison: a distance exactly at a segment's end lands there with t = 1 rather
        // than on the next segment.
        if (d > length) {
            d -= length;
            continue;
        }
        const float t = d / length;
        switch (i) {
        case 0:
            return lerp(start, { x + width - r.top_right, y }, t);
        case 1:
            // The top-right arc runs from -π/2 (its circle's top) to 0 (its right), joining the
            // top edge to the right side.
            return on_arc(x + width - r.top_right, y + r.top_right, r.top_right, -half_pi + t * half_pi);
        case 2:
            return lerp({ x + width, y + r.top_right }, { x + width, y + height - r.bottom_right }, t);
        case 3:
            return on_arc(x + width - r.bottom_right, y + height - r.bottom_right, r.bottom_right, t * half_pi);
        case 4:
            return lerp({ x + width - r.bottom_right, y + height }, { x + r.bottom_left, y + height }, t);
        case 5:
            // The bottom-left arc runs from π/2 (bottom) to π (left).
            return on_arc(x + r.bottom_left, y + height - r.bottom_left, r.bottom_left, half_pi + t * half_pi);
        case 6:
            return lerp({ x, y + height - r.bottom_left }, { x, y + r.top_left }, t);
        default:
            // The top-left arc, from π to 3π/2, ends at the start point and closes the loop.
            return on_arc(x + r.top_left, y + r.top_left, r.top_left, pi + t * half_pi);
        }
    }
    // Reached when float rounding leaves d just above the sum of the positive segments, or when no
    // segment is positive.
    return start;
}

namespace {

// Holds the inset geometry so each at() call in a trail reuses the segments and perimeter instead
// of recomputing them.
struct TrailPath {
    QuadRect box;
    CornerRadii radii;
    PerimeterSegments segments {};
    float perimeter = 0;

    PointF at(float distance) const
    {
        return rounded_rect_point_at({ box.x, box.y }, box.w, box.h, radii, segments, perimeter, distance);
    }
};

// The box inset by half the stroke, with radii reduced to match and scaled down together when
// two neighbours would overlap along the side between them.
TrailPath inset_path(QuadRect box, CornerRadii radii, float stroke)
{
    const float half = stroke / 2;
    TrailPath path;
    // Width and height lose a whole stroke, half on each side, but never drop below 0.1.
    path.box = { box.x + half, box.y + half, std::max(box.w - stroke, 0.1f), std::max(box.h - stroke, 0.1f) };
    CornerRadii& r = path.radii;
    r = { std::max(radii.top_left - half, 0.0f), std::max(radii.top_right - half, 0.0f),
        std::max(radii.bottom_right - half, 0.0f), std::max(radii.bottom_left - half, 0.0f) };
    float factor = 1;
    bool overlap = false;
    // Keeps the smallest side / (a + b) over the sides where two neighbouring radii exceed the
    // side: a width of 20 with radii 12 and 12 gives 20 / 24 ≈ 0.833.
    auto fit = [&](float side, float a, float b) {
        if (a + b > side) {
            overlap = true;
            factor = std::min(factor, side / (a + b));
        }
    };
    fit(path.box.w, r.top_left, r.top_right);
    fit(path.box.h, r.top_right, r.bottom_right);
    fit(path.box.w, r.bottom_right, r.bottom_left);
    fit(path.box.h, r.bottom_left, r.top_left);
    // One common factor for all four corners keeps their ratios and makes every side fit.
    if (overlap) {
        r.top_left *= factor;
        r.top_right *= factor;
        r.bottom_right *= factor;
        r.bottom_left *= factor;
    }
    path.segments = perimeter_segments(path.box, r);
    for (float s : path.segments)
        path.perimeter += s;
    return path;
}

// 3t² − 2t³: 0 maps to 0, 0.5 to 0.5 and 1 to 1, with a flat slope at both ends; the caller clamps
// t to 0..1.
float smoothstep01(float t)
{
    return t * t * (3 - 2 * t);
}

} // namespace

void push_perimeter_trail(std::vector<Instance>& out, QuadRect box, CornerRadii radii, const TrailStyle& trail)
{
    const float stroke = std::max(trail.width, 0.1f);
    const float alpha = trail.colour.a;
    // The box must be wider and taller than the stroke, or the inset would leave nothing; the
    // negated forms also reject NaN.
    if (!(alpha > 0) || !(box.w > stroke) || !(box.h > stroke))
        return;
    const TrailPath path = inset_path(box, radii, stroke);
    const float perimeter = path.perimeter;
    if (!(perimeter > 0))
        return;
    // Perimeter 200 and fraction 0.25 give 50; a fraction of 1 is cut to 0.9, giving 180, so the
    // trail is always shorter than the perimeter.
    const float length = perimeter * std::clamp(trail.fraction, 0.04f, 0.9f);
    if (!(length > 0.01f))
        return;
    // Fractional part moved into [0, 1): 1.25 gives 0.25, and -0.25 stays -0.25 after trunc, then
    // becomes 0.75.
    float phase = trail.phase - std::trunc(trail.phase);
    if (phase < 0)
        phase += 1;
    const float start = perimeter * phase;
    // Each quad reaches half the stroke plus one point beyond the chord, so the line's full width
    // fits inside it.
    const float pad = stroke / 2 + 1;

    // `done` is the trail length before the piece, for the fade.
    auto piece = [&](float begin, float piece_length, float done) {
        if (!(piece_length > 0.01f))
            return;
        // About one chord per 3 points, from 1 to 72: a length of 50 gives 17 chords; 300 would
        // give 100, cut to 72.
        const int n = std::clamp(int(std::ceil(piece_length / 3)), 1, 72);
        for (int k = 1; k <= n; ++k) {
            const float from = begin + piece_length * (float(k - 1) / float(n));
            const float to_offset = piece_length * (float(k) / float(n));
            const PointF a = path.at(from);
            const PointF b = path.at(begin + to_offset);
            // Fraction of the whole trail at this chord's far end; `done` carries it across the
            // wrap, so the fade rises once from tail to head.
            const float t = std::clamp((done + to_offset) / length, 0.0f, 1.0f);
            const QuadRect quad { std::min(a.x, b.x) - pad, std::min(a.y, b.y) - pad,
                std::max(std::fabs(a.x - b.x) + 2 * pad, 1.0f), std::max(std::fabs(a.y - b.y) + 2 * pad, 1.0f) };
            Rgba colour = trail.colour;
            // Alpha runs from 0.22·alpha at the tail to full alpha at the head; at t = 0.5 it is
            // 0.22 + 0.78·0.5 = 0.61 of alpha.
            colour.a = alpha * (0.22f + 0.78f * smoothstep01(t));
            out.push_back(
                line_instance(quad, a.x - quad.x, a.y - quad.y, b.x - quad.x, b.y - quad.y, stroke / 2, colour));
        }
    };
    // The trail is shorter than the perimeter, so it crosses the start point at most once.
    const float first = std::min(length, perimeter - start);
    // Perimeter 200, start 180 and length 50 give a first piece of 20, then a second of 30
    // beginning at distance 200, which at() wraps to 0. Without a wrap the second length is 0 and
    // that piece draws nothing.
    piece(start, first, 0);
    piece(perimeter, length - first, first);
}

} // namespace havrel
