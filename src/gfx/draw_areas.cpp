// Draw areas: bounds from the kinds' shapes, holes from borders and opaque covers, and the
// damaged rectangle between two frames.
#include "gfx/draw_areas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace havrel {

namespace {

// Anything the bounds cannot reason about (non-finite numbers) may cover the whole target.
constexpr PointRect everywhere { -1e9f, -1e9f, 1e9f, 1e9f };

bool finite(const float* values, std::size_t count)
{
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

bool finite(const Instance& i)
{
    return finite(i.pos, 2) && finite(i.size, 2) && finite(i.radii, 4) && finite(i.color, 4) && finite(i.uv_rect, 4)
        && std::isfinite(i.kind);
}

PointRect quad(const Instance& i)
{
    return { i.pos[0], i.pos[1], i.pos[0] + i.size[0], i.pos[1] + i.size[1] };
}

PointRect inset(const PointRect& r, float by)
{
    return { r.left + by, r.top + by, r.right - by, r.bottom - by };
}

float round_away(float x)
{
    return std::copysign(std::floor(std::fabs(x) + 0.5f), x);
}

// The quad of an inner stroke as the vertex stage snaps it to device pixels.
struct SnappedStroke {
    PointRect quad;
    float radii[4];
    float width;
};

SnappedStroke snapped_stroke(const Instance& i, float s)
{
    SnappedStroke out {};
    const float lo_x = round_away(i.pos[0] * s) / s;
    const float lo_y = round_away(i.pos[1] * s) / s;
    const float hi_x = round_away((i.pos[0] + i.size[0]) * s) / s;
    const float hi_y = round_away((i.pos[1] + i.size[1]) * s) / s;
    out.quad = { lo_x, lo_y, lo_x + std::max(hi_x - lo_x, 1 / s), lo_y + std::max(hi_y - lo_y, 1 / s) };
    for (int k = 0; k < 4; ++k)
        out.radii[k] = std::max(round_away(i.radii[k] * s) / s, 0.0f);
    out.width = std::max(round_away(i.uv_rect[0] * s), 1.0f) / s;
    return out;
}

// Whether every fragment of the instance is (0, 0, 0, 0), which blends to what lies below and
// writes the transparent clear: the fragment stage multiplies its colour's alpha (a gradient's
// two) into all it writes.
bool paints_nothing(const Instance& i)
{
    if (kind_from_float(i.kind) == InstanceKind::Gradient)
        return i.color[3] == 0 && i.radii[3] == 0;
    return i.color[3] == 0;
}

PointRect bounds_of(const Instance& i, float s)
{
    if (!finite(i))
        return everywhere;
    if (paints_nothing(i))
        return {};
    const float aa = 1 / s;
    switch (kind_from_float(i.kind)) {
    case InstanceKind::InnerStroke: {
        if (!(i.uv_rect[0] > 0))
            return {};
        // One device pixel of slack around the snapped quad.
        return inset(snapped_stroke(i, s).quad, -aa);
    }
    case InstanceKind::Line: {
        const float reach = std::fabs(i.uv_rect[0]) + aa;
        const float ax = i.pos[0] + i.radii[0];
        const float ay = i.pos[1] + i.radii[1];
        const float bx = i.pos[0] + i.radii[2];
        const float by = i.pos[1] + i.radii[3];
        return intersect(quad(i),
            { std::min(ax, bx) - reach, std::min(ay, by) - reach, std::max(ax, bx) + reach, std::max(ay, by) + reach });
    }
    case InstanceKind::Arc: {
        const float mid = (i.radii[0] + i.radii[1]) / 2;
        const float half_width = std::max((i.radii[1] - i.radii[0]) / 2, 0.001f);
        const float reach = std::fabs(mid) + half_width + aa;
        const float cx = i.pos[0] + i.size[0] / 2;
        const float cy = i.pos[1] + i.size[1] / 2;
        return intersect(quad(i), { cx - reach, cy - reach, cx + reach, cy + reach });
    }
    default:
        return quad(i);
    }
}

// The inside of a border, which its band never reaches.
PointRect border_hole(const Instance& i, float s)
{
    if (kind_from_float(i.kind) != InstanceKind::InnerStroke || !(i.uv_rect[0] > 0) || !finite(i))
        return {};
    const float aa = 1 / s;
    const SnappedStroke snapped = snapped_stroke(i, s);
    const float band = snapped.width + std::max(aa, i.uv_rect[1]) + aa;
    const float* r = snapped.radii;
    const float top = std::max(band, std::max(r[0], r[1]) + aa);
    const float right = std::max(band, std::max(r[1], r[2]) + aa);
    const float bottom = std::max(band, std::max(r[2], r[3]) + aa);
    const float left = std::max(band, std::max(r[3], r[0]) + aa);
    const PointRect& q = snapped.quad;
    return { q.left + left, q.top + top, q.right - right, q.bottom - bottom };
}

// The part of a rounded rectangle (corner radii top-left, top-right, bottom-right, bottom-left)
// whose distance to the outline is at least `margin` inside: the larger of the band between its
// left and right corners and the band between its top and bottom corners (a corner bends the
// outline only within its own square).
PointRect inside_corners(const PointRect& r, const float radii[4], float margin)
{
    const auto corner = [](float a, float b) { return std::max(std::fabs(a), std::fabs(b)); };
    const PointRect inside = inset(r, margin);
    const PointRect tall { inside.left + corner(radii[0], radii[3]), inside.top,
        inside.right - corner(radii[1], radii[2]), inside.bottom };
    const PointRect wide { inside.left, inside.top + corner(radii[0], radii[1]), inside.right,
        inside.bottom - corner(radii[2], radii[3]) };
    const PointRect larger = tall.area() >= wide.area() ? tall : wide;
    return larger.empty() ? PointRect {} : larger;
}

// Where an instance paints its colour at full coverage and alpha 1, so that whatever lay below
// is replaced: an opaque rounded rectangle's inside, away from its corners and its edge ramp.
PointRect opaque_cover(const Instance& i, float s)
{
    if (kind_from_float(i.kind) != InstanceKind::RoundedRect || i.color[3] != 1.0f || !finite(i))
        return {};
    return inside_corners(quad(i), i.radii, 1 / s);
}

void fill_areas(std::span<const Instance> list, float scale, const PointRect& limit, std::vector<DrawArea>& areas)
{
    areas.resize(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        areas[k].bounds = intersect(bounds_of(list[k], scale), limit);
        areas[k].hole = border_hole(list[k], scale);
    }
}

// Gives each instance the larger of its own hole and the part of its bounds that the largest
// opaque cover drawn after it hides; `cover` carries that cover between the lists. An opaque
// instance whose own inside lies largely outside its hole gets that inside, in whole device
// pixels, as a solid area.
void add_cover_holes(
    std::span<const Instance> list, float scale, const PointRect& cover_limit, ListAreas& areas, PointRect& cover)
{
    areas.solids.clear();
    for (std::size_t k = list.size(); k-- > 0;) {
        DrawArea& area = areas.areas[k];
        const PointRect hidden = intersect(cover, area.bounds);
        if (hidden.area() > area.hole.area())
            area.hole = hidden;
        const PointRect own = intersect(opaque_cover(list[k], scale), cover_limit);
        const PointRect inside = intersect(own, area.bounds);
        // Worth the extra draws only where the hole does not already leave the pixels out.
        if ((inside.area() - intersect(inside, area.hole).area()) * scale * scale >= min_solid_pixels) {
            // Device pixels beyond the largest drawable need not be exact.
            const auto device = [scale](float v) { return std::clamp(v * scale, 0.0f, 65536.0f); };
            const SolidArea solid { k, int(std::ceil(device(inside.left))), int(std::ceil(device(inside.top))),
                int(std::floor(device(inside.right))), int(std::floor(device(inside.bottom))) };
            if (solid.right > solid.left && solid.bottom > solid.top)
                areas.solids.push_back(solid);
        }
        if (own.area() > cover.area())
            cover = own;
    }
    std::reverse(areas.solids.begin(), areas.solids.end());
}

// Whether the clip's coverage is 1 all over `bounds`: its four corners lie at least `margin`
// inside the clip's rounded rectangle (which is convex), by the shader's distance.
bool inside_clip(const PointRect& bounds, const ShellClip& clip, float margin)
{
    const float half_w = clip.width / 2;
    const float half_h = clip.height / 2;
    const float half_min = std::min(half_w, half_h);
    const float top = std::min(clip.top_radius, half_min);
    const float bottom = std::min(clip.bottom_radius, half_min);
    const float cx = clip.x + half_w;
    const float cy = clip.y + half_h;
    for (const float x : { bounds.left, bounds.right }) {
        for (const float y : { bounds.top, bounds.bottom }) {
            const float radius = y - cy > 0 ? bottom : top;
            const float qx = std::fabs(x - cx) - half_w + radius;
            const float qy = std::fabs(y - cy) - half_h + radius;
            const float ox = std::max(qx, 0.0f);
            const float oy = std::max(qy, 0.0f);
            // hypot(x, 0) is x: most corners lie well inside and need no hypot.
            const float outside = oy == 0 ? ox : ox == 0 ? oy : std::hypot(ox, oy);
            const float d = std::min(std::max(qx, qy), 0.0f) + outside - radius;
            if (!(d <= -margin))
                return false;
        }
    }
    return true;
}

} // namespace

PointRect unite(const PointRect& a, const PointRect& b)
{
    if (a.empty())
        return b.empty() ? PointRect {} : b;
    if (b.empty())
        return a;
    return { std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
        std::max(a.bottom, b.bottom) };
}

void compute_draw_areas(std::span<const Instance> unclipped, std::span<const Instance> clipped,
    const std::optional<ShellClip>& clip, float scale, ListAreas& unclipped_areas, ListAreas& clipped_areas)
{
    const float s = std::max(scale, 1.0f);
    const float aa = 1 / s;
    // The clip's coverage is zero half a device pixel outside its rectangle and one inside it
    // away from the rounded corners. A clip the shader cannot be trusted to cut is not used.
    PointRect clip_limit = everywhere;
    PointRect clip_inside = {};
    if (clip) {
        const float values[] = { clip->x, clip->y, clip->width, clip->height, clip->top_radius, clip->bottom_radius };
        if (finite(values, 6) && clip->width > 0 && clip->height > 0) {
            const PointRect r { clip->x, clip->y, clip->x + clip->width, clip->y + clip->height };
            clip_limit = inset(r, -aa);
            const float radii[] = { clip->top_radius, clip->top_radius, clip->bottom_radius, clip->bottom_radius };
            clip_inside = inside_corners(r, radii, aa);
        }
    }
    fill_areas(unclipped, s, everywhere, unclipped_areas.areas);
    fill_areas(clipped, s, clip ? clip_limit : everywhere, clipped_areas.areas);
    clipped_areas.inside_clip.assign(clipped.size(), 0);
    if (clip && !clip_inside.empty()) {
        for (std::size_t k = 0; k < clipped.size(); ++k) {
            const PointRect& bounds = clipped_areas.areas[k].bounds;
            clipped_areas.inside_clip[k] = bounds.empty() || inside_clip(bounds, *clip, aa) ? 1 : 0;
        }
    }
    unclipped_areas.inside_clip.assign(unclipped.size(), 0);
    PointRect cover;
    add_cover_holes(clipped, s, clip ? clip_inside : everywhere, clipped_areas, cover);
    add_cover_holes(unclipped, s, everywhere, unclipped_areas, cover);
}

void add_list_damage(std::span<const Instance> previous, std::span<const DrawArea> previous_areas,
    std::span<const Instance> current, std::span<const DrawArea> current_areas, std::vector<PointRect>& damage)
{
    const auto same
        = [&](std::size_t a, std::size_t b) { return std::memcmp(&previous[a], &current[b], sizeof(Instance)) == 0; };
    const auto add = [&](const PointRect& r) {
        if (!r.empty() && (damage.empty() || !(damage.back() == r)))
            damage.push_back(r);
    };
    // The lists are walked side by side. Where they part, a few instances only one list has
    // (shown or gone since) are looked for before the other list's next instance; failing that,
    // the instance changed in place. Every instance left unmatched is damage, and the matched
    // ones come in the same order in both lists: a pixel outside the damage is drawn by the same
    // instances in the same order.
    const std::size_t apart
        = previous.size() > current.size() ? previous.size() - current.size() : current.size() - previous.size();
    const std::size_t look = std::clamp<std::size_t>(apart, 8, 64);
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < previous.size() && b < current.size()) {
        if (same(a, b)) {
            ++a;
            ++b;
            continue;
        }
        std::size_t shown = 0; // current instances before the one previous[a] matches
        std::size_t gone = 0; // previous instances before the one current[b] matches
        for (std::size_t d = 1; d <= look && shown == 0 && gone == 0; ++d) {
            if (b + d < current.size() && same(a, b + d))
                shown = d;
            else if (a + d < previous.size() && same(a + d, b))
                gone = d;
        }
        if (shown > 0) {
            for (; shown > 0; --shown, ++b)
                add(current_areas[b].bounds);
        } else if (gone > 0) {
            for (; gone > 0; --gone, ++a)
                add(previous_areas[a].bounds);
        } else {
            add(previous_areas[a].bounds);
            if (!(current_areas[b].bounds == previous_areas[a].bounds))
                add(current_areas[b].bounds);
            ++a;
            ++b;
        }
    }
    for (; a < previous.size(); ++a)
        add(previous_areas[a].bounds);
    for (; b < current.size(); ++b)
        add(current_areas[b].bounds);
}

namespace {

std::int64_t area(const PixelRect& r)
{
    return std::int64_t(r.w) * std::int64_t(r.h);
}

PixelRect join(const PixelRect& a, const PixelRect& b)
{
    const std::int32_t left = std::min(a.x, b.x);
    const std::int32_t top = std::min(a.y, b.y);
    return { left, top, std::max(a.x + a.w, b.x + b.w) - left, std::max(a.y + a.h, b.y + b.h) - top };
}

bool meet(const PixelRect& a, const PixelRect& b)
{
    return a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;
}

// Joins rectangles that overlap or touch until none do; a joined rectangle may reach others.
void join_meeting(std::vector<PixelRect>& rects)
{
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t a = 0; a < rects.size(); ++a) {
            for (std::size_t b = a + 1; b < rects.size();) {
                if (meet(rects[a], rects[b])) {
                    rects[a] = join(rects[a], rects[b]);
                    rects.erase(rects.begin() + std::ptrdiff_t(b));
                    joined = true;
                } else {
                    ++b;
                }
            }
        }
    }
}

} // namespace

std::vector<PixelRect> redraw_rects(std::span<const PointRect> damage, float scale, int width, int height,
    std::size_t max_rects, int grid, std::int64_t grid_pixels)
{
    const auto clamp_to = [](float v, int limit) { return int(std::clamp(v, 0.0f, float(limit))); };
    const int g = std::max(grid, 1);
    std::vector<PixelRect> rects;
    rects.reserve(damage.size());
    for (const PointRect& d : damage) {
        int left = clamp_to(std::floor(d.left * scale) - 1, width);
        int top = clamp_to(std::floor(d.top * scale) - 1, height);
        int right = clamp_to(std::ceil(d.right * scale) + 1, width);
        int bottom = clamp_to(std::ceil(d.bottom * scale) + 1, height);
        if (!(right > left && bottom > top))
            continue;
        const int grid_left = left / g * g;
        const int grid_top = top / g * g;
        const int grid_right = std::min((right + g - 1) / g * g, width);
        const int grid_bottom = std::min((bottom + g - 1) / g * g, height);
        if (std::int64_t(grid_right - grid_left) * std::int64_t(grid_bottom - grid_top) <= grid_pixels) {
            left = grid_left;
            top = grid_top;
            right = grid_right;
            bottom = grid_bottom;
        }
        rects.push_back({ left, top, right - left, bottom - top });
    }
    // Long lists (a scroll, a new layout) cover most of the drawable anyway: one rectangle.
    constexpr std::size_t many = 256;
    if (rects.size() > many) {
        for (std::size_t k = 1; k < rects.size(); ++k)
            rects[0] = join(rects[0], rects[k]);
        rects.resize(1);
        return rects;
    }
    join_meeting(rects);
    // Many apart: neighbours in reading order are joined in pairs first, so that the closest
    // pairs below are looked for among a few.
    constexpr std::size_t few = 64;
    while (rects.size() > few) {
        std::sort(rects.begin(), rects.end(),
            [](const PixelRect& a, const PixelRect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < rects.size(); k += 2)
            rects[kept++] = k + 1 < rects.size() ? join(rects[k], rects[k + 1]) : rects[k];
        rects.resize(kept);
        join_meeting(rects);
    }
    const std::size_t limit = std::max<std::size_t>(max_rects, 1);
    while (rects.size() > limit) {
        std::size_t best_a = 0;
        std::size_t best_b = 1;
        std::int64_t best_growth = -1;
        for (std::size_t a = 0; a < rects.size(); ++a) {
            for (std::size_t b = a + 1; b < rects.size(); ++b) {
                const std::int64_t growth = area(join(rects[a], rects[b])) - area(rects[a]) - area(rects[b]);
                if (best_growth < 0 || growth < best_growth) {
                    best_growth = growth;
                    best_a = a;
                    best_b = b;
                }
            }
        }
        rects[best_a] = join(rects[best_a], rects[best_b]);
        rects.erase(rects.begin() + std::ptrdiff_t(best_b));
        join_meeting(rects);
    }
    return rects;
}

} // namespace havrel
