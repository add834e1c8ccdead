// Where each instance can colour the target, worked out on the CPU for the renderer: a bounded
// rectangle per instance and a hole inside it that needs no shading, and the rectangle that
// changed between two frames' instance lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gfx/covered_region.h"
#include "gfx/instance.h"

namespace havrel {

// A rectangle in window points as left, top, right, bottom; empty when right <= left or
// bottom <= top.
struct PointRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;

    bool empty() const { return !(right > left && bottom > top); }
    float area() const { return empty() ? 0 : (right - left) * (bottom - top); }
    bool operator==(const PointRect&) const = default;
};

inline PointRect intersect(const PointRect& a, const PointRect& b)
{
    const PointRect r { std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
        std::min(a.bottom, b.bottom) };
    return r.empty() ? PointRect {} : r;
}
PointRect unite(const PointRect& a, const PointRect& b); // an empty side is ignored

// The per-instance vertex data beside the instance record: both rectangles as vec4s.
struct DrawArea {
    PointRect bounds; // every pixel the instance can change lies inside
    PointRect hole; // pixels the instance need not shade: it leaves them as they are or a later
                    // opaque instance covers them whole
};
static_assert(sizeof(DrawArea) == 32);

// The inside of an opaque rounded rectangle, in whole device pixels (top-down
// rows, right and bottom exclusive), where it paints its colour whole: the renderer paints it
// there with that flat colour and shades the rest of its quad as usual.
struct SolidArea {
    std::size_t instance = 0; // index in its list
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Device pixels an opaque inside must cover to be drawn apart (one draw more per such instance).
inline constexpr float min_solid_pixels = 4096;

// Where the instances of one list are drawn.
struct ListAreas {
    std::vector<DrawArea> areas; // one per instance
    std::vector<SolidArea> solids; // by instance index
    // The clipped list's: 1 where the clip's coverage is 1 over the instance's whole bounds, so
    // it is drawn as well without the clip.
    std::vector<std::uint8_t> inside_clip;
};

// The draw areas of one frame's lists, in list order: `unclipped` then `clipped` (through `clip`).
// Bounds: the quad, one device pixel wider for snapped strokes, a line's segment with its
// width, an arc's ring, cut to the clip for the clipped list; a stroke of width 0 and an
// instance of alpha 0 (a gradient's two) have none.
// Holes: a border's inside, or the inside of a later opaque rounded rectangle that covers it.
// Solids: the insides of opaque rounded rectangles, where at least min_solid_pixels of them lie
// outside the hole.
// Inside the clip: the clipped instances whose bounds lie in the clip, away from its edge ramp.
void compute_draw_areas(std::span<const Instance> unclipped, std::span<const Instance> clipped,
    const std::optional<ShellClip>& clip, float scale, ListAreas& unclipped_areas, ListAreas& clipped_areas);

// Appends the bounds of the instances that differ between the previous and the current list:
// those changed in place (previous and current bounds) and those only one list has (a few
// shown or gone between instances both have). Pixels outside them are drawn the same by both
// lists.
void add_list_damage(std::span<const Instance> previous, std::span<const DrawArea> previous_areas,
    std::span<const Instance> current, std::span<const DrawArea> current_areas, std::vector<PointRect>& damage);

// Damaged rectangles beyond this many are joined: each one costs its own draws and present.
inline constexpr std::size_t max_redraw_rects = 8;

// The device pixels of a drawable of width x height to draw again for the damaged rectangles
// (points at `scale`): each rectangle with one pixel of slack on every side, cut to the
// drawable, and its edges moved out to multiples of `grid` pixels where that gives at most
// `grid_pixels` pixels; overlapping or touching rectangles joined into the rectangle around both;
// then, while more than `max_rects` remain, the two whose joining adds the fewest pixels joined.
// The rectangles returned do not overlap.
std::vector<PixelRect> redraw_rects(std::span<const PointRect> damage, float scale, int width, int height,
    std::size_t max_rects = max_redraw_rects, int grid = 1, std::int64_t grid_pixels = 0);

} // namespace havrel
