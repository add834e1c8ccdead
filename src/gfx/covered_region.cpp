// The pixels filled shapes cover, from the same distance functions as the fragment stage.
#include "gfx/covered_region.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace havrel {

namespace {

// A run of pixels [begin, end) in one row.
using Run = std::pair<std::int32_t, std::int32_t>;

float round_away(float x)
{
    return std::copysign(std::floor(std::fabs(x) + 0.5f), x);
}

// The fragment stage's rounded-box distance: p relative to the box centre (y down), b the half
// size, r the radii (top-left, top-right, bottom-right, bottom-left); negative inside.
float rounded_box_distance(float px, float py, float bx, float by, const float r[4])
{
    const float radius = px > 0 ? (py > 0 ? r[2] : r[1]) : (py > 0 ? r[3] : r[0]);
    const float qx = std::fabs(px) - bx + radius;
    const float qy = std::fabs(py) - by + radius;
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return std::min(std::max(qx, qy), 0.0f) + outside - radius;
}

float ear_distance(const Instance& in, float lx, float ly)
{
    const float r = in.radii[0];
    float o = in.radii[3];
    if (o < 0.5f && in.radii[1] <= r / 2)
        o = 1;
    if (o < 3.5f) {
        const bool bottom = o >= 1.5f;
        const bool right = (o >= 0.5f && o < 1.5f) || o >= 2.5f;
        const float y = std::clamp(bottom ? r - ly : ly, 0.0f, r);
        const float curve_x = 2 * std::sqrt(std::max(r * y, 0.0f)) - y;
        return right ? (r - curve_x) - lx : lx - curve_x;
    }
    const bool right_edge = o >= 5.5f;
    const bool bottom = (o >= 4.5f && o < 5.5f) || o >= 6.5f;
    const float x = std::clamp(right_edge ? r - lx : lx, 0.0f, r);
    const float curve_y = 2 * std::sqrt(std::max(r * x, 0.0f)) - x;
    return bottom ? (r - curve_y) - ly : ly - curve_y;
}

// The quad an instance is drawn on, its radii and (inner strokes) its stroke width, as the
// vertex stage places them.
struct Placed {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float radii[4] = {};
    float stroke = 0;
};

Placed place(const Instance& in, float s)
{
    Placed p { in.pos[0], in.pos[1], in.size[0], in.size[1], { in.radii[0], in.radii[1], in.radii[2], in.radii[3] },
        in.uv_rect[0] };
    if (kind_from_float(in.kind) != InstanceKind::InnerStroke)
        return p;
    const float lx = round_away(in.pos[0] * s) / s;
    const float ly = round_away(in.pos[1] * s) / s;
    const float hx = round_away((in.pos[0] + in.size[0]) * s) / s;
    const float hy = round_away((in.pos[1] + in.size[1]) * s) / s;
    p.x = lx;
    p.y = ly;
    p.w = std::max(hx - lx, 1 / s);
    p.h = std::max(hy - ly, 1 / s);
    for (float& r : p.radii)
        r = std::max(round_away(r * s) / s, 0.0f);
    p.stroke = std::max(round_away(in.uv_rect[0] * s), 1.0f) / s;
    if (!(in.uv_rect[0] > 0))
        p.w = p.h = 0;
    return p;
}

// The pixel indices whose centres lie in [from, from + length) points.
Run pixel_span(float from, float length, float s)
{
    return { std::int32_t(std::ceil(from * s - 0.5f)), std::int32_t(std::ceil((from + length) * s - 0.5f)) };
}

// The run of a row where `inside(i)` holds, for a predicate that holds on one interval that
// meets the middle column `mid` when it holds anywhere: false..true on [begin, mid], true..false
// on [mid, end).
template<typename Inside> Run interval(std::int32_t begin, std::int32_t mid, std::int32_t end, Inside inside)
{
    if (begin >= end || !inside(mid))
        return { 0, 0 };
    std::int32_t lo = begin;
    std::int32_t hi = mid; // inside(hi)
    while (lo < hi) {
        const std::int32_t m = lo + (hi - lo) / 2;
        if (inside(m))
            hi = m;
        else
            lo = m + 1;
    }
    const std::int32_t left = lo;
    lo = mid; // inside(lo)
    hi = end - 1;
    while (lo < hi) {
        const std::int32_t m = hi - (hi - lo) / 2;
        if (inside(m))
            lo = m;
        else
            hi = m - 1;
    }
    return { left, lo + 1 };
}

// The middle column of a row span of a box: the pixel nearest the box's centre.
std::int32_t middle(Run columns, float centre, float s)
{
    return std::clamp(std::int32_t(std::floor(centre * s)), columns.first, columns.second - 1);
}

void add_runs(const Instance& in, const Placed& p, float s, std::int32_t row, Run columns, std::vector<Run>& runs)
{
    const float cy = (float(row) + 0.5f) / s;
    auto centre_x = [s](std::int32_t i) { return (float(i) + 0.5f) / s; };
    switch (kind_from_float(in.kind)) {
    case InstanceKind::RoundedRect: {
        const float py = cy - p.y - p.h / 2;
        const Run run = interval(columns.first, middle(columns, p.x + p.w / 2, s), columns.second, [&](std::int32_t i) {
            return rounded_box_distance(centre_x(i) - p.x - p.w / 2, py, p.w / 2, p.h / 2, p.radii) <= 0;
        });
        if (run.second > run.first)
            runs.push_back(run);
        return;
    }
    case InstanceKind::InnerStroke: {
        const float hs = std::max(p.stroke, 0.001f) / 2;
        const float bx = std::max(p.w / 2 - hs, 0.001f);
        const float by = std::max(p.h / 2 - hs, 0.001f);
        const float radii[4] = { std::max(p.radii[0] - hs, 0.0f), std::max(p.radii[1] - hs, 0.0f),
            std::max(p.radii[2] - hs, 0.0f), std::max(p.radii[3] - hs, 0.0f) };
        const float py = cy - p.y - p.h / 2;
        auto distance
            = [&](std::int32_t i) { return rounded_box_distance(centre_x(i) - p.x - p.w / 2, py, bx, by, radii); };
        const std::int32_t mid = middle(columns, p.x + p.w / 2, s);
        const Run outer
            = interval(columns.first, mid, columns.second, [&](std::int32_t i) { return distance(i) <= hs; });
        const Run inner
            = interval(columns.first, mid, columns.second, [&](std::int32_t i) { return distance(i) < -hs; });
        if (outer.second <= outer.first)
            return;
        if (inner.second <= inner.first) {
            runs.push_back(outer);
            return;
        }
        if (inner.first > outer.first)
            runs.push_back({ outer.first, inner.first });
        if (outer.second > inner.second)
            runs.push_back({ inner.second, outer.second });
        return;
    }
    case InstanceKind::Ear: {
        const float aa = 1 / s;
        std::int32_t start = -1;
        for (std::int32_t i = columns.first; i <= columns.second; ++i) {
            const bool inside = i < columns.second && 0.5f + ear_distance(in, centre_x(i) - p.x, cy - p.y) / aa >= 0.5f;
            if (inside && start < 0)
                start = i;
            if (!inside && start >= 0) {
                runs.push_back({ start, i });
                start = -1;
            }
        }
        return;
    }
    default:
        return;
    }
}

// Whether a row lies in the straight middle of a rounded box or outline, where its runs are
// the same as in every other such row: clear of the corners' radii (and, for an outline, of
// the stroke's inner edge).
bool in_middle_band(const Instance& in, const Placed& p, float s, std::int32_t row)
{
    const InstanceKind kind = kind_from_float(in.kind);
    if (kind != InstanceKind::RoundedRect && kind != InstanceKind::InnerStroke)
        return false;
    const float hs = kind == InstanceKind::InnerStroke ? std::max(p.stroke, 0.001f) / 2 : 0.0f;
    const float by = kind == InstanceKind::InnerStroke ? std::max(p.h / 2 - hs, 0.001f) : p.h / 2;
    const float radius = std::max({ p.radii[0], p.radii[1], p.radii[2], p.radii[3], 0.0f });
    const float py = (float(row) + 0.5f) / s - p.y - p.h / 2;
    return std::fabs(py) < by - std::max(radius, 2 * hs) - 1e-3f;
}

bool fills(InstanceKind kind)
{
    return kind == InstanceKind::RoundedRect || kind == InstanceKind::Ear || kind == InstanceKind::InnerStroke;
}

} // namespace

std::vector<PixelRect> covered_region(std::span<const Instance> instances, float scale, int width, int height)
{
    std::vector<PixelRect> region;
    const float s = scale > 0 && std::isfinite(scale) ? scale : 1.0f;
    struct Shape {
        const Instance* instance;
        Placed placed;
        Run rows;
        Run columns;
        std::optional<std::vector<Run>> middle; // the runs of its straight middle rows
    };
    std::vector<Shape> shapes;
    for (const Instance& in : instances) {
        if (!fills(kind_from_float(in.kind)))
            continue;
        const Placed p = place(in, s);
        if (!(p.w > 0) || !(p.h > 0) || !std::isfinite(p.x + p.y + p.w + p.h))
            continue;
        Run rows = pixel_span(p.y, p.h, s);
        Run columns = pixel_span(p.x, p.w, s);
        rows = { std::max(rows.first, 0), std::min(rows.second, height) };
        columns = { std::max(columns.first, 0), std::min(columns.second, width) };
        if (rows.second > rows.first && columns.second > columns.first)
            shapes.push_back({ &in, p, rows, columns, std::nullopt });
    }

    std::vector<Run> runs;
    std::vector<Run> band; // the runs of the band being built
    std::int32_t band_top = 0;
    auto close_band = [&](std::int32_t bottom) {
        for (const Run& run : band)
            region.push_back({ run.first, band_top, run.second - run.first, bottom - band_top });
    };
    for (std::int32_t row = 0; row < height; ++row) {
        runs.clear();
        for (Shape& shape : shapes) {
            if (row < shape.rows.first || row >= shape.rows.second)
                continue;
            if (!in_middle_band(*shape.instance, shape.placed, s, row)) {
                add_runs(*shape.instance, shape.placed, s, row, shape.columns, runs);
            } else {
                if (!shape.middle) {
                    shape.middle.emplace();
                    add_runs(*shape.instance, shape.placed, s, row, shape.columns, *shape.middle);
                }
                runs.insert(runs.end(), shape.middle->begin(), shape.middle->end());
            }
        }
        std::sort(runs.begin(), runs.end());
        std::vector<Run> merged;
        for (const Run& run : runs) {
            if (!merged.empty() && run.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, run.second);
            else
                merged.push_back(run);
        }
        if (merged != band) {
            close_band(row);
            band = std::move(merged);
            band_top = row;
        }
    }
    close_band(height);
    return region;
}

} // namespace havrel
