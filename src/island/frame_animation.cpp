// Native frames, deferred frames and viewports of the island window.
#include "island/frame_animation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace havrel {

// Snaps each value to the device-pixel grid. Example: at scale 2, 10.3 becomes round(20.6) / 2 =
// 10.5. The y is pinned to 0 unless the island floats.
RectF round_to_pixels(const RectF& r, float scale, bool floating)
{
    auto snap = [scale](float v) { return std::round(v * scale) / scale; };
    return { snap(r.x), floating ? snap(r.y) : 0.0f, snap(r.w), snap(r.h) };
}

// The native window extends beyond the applied frame by the pads on each side.
RectF native_window_frame(const RectF& applied)
{
    return { applied.x - frame_pad_left, applied.y - frame_pad_top, applied.w + frame_pad_left + frame_pad_right,
        applied.h + frame_pad_top + frame_pad_bottom };
}

// Applies a frame to the native window. It does nothing without a window, or when the rounded
// frame equals the one last applied.
void apply_native(IslandState& island, IslandSurface& surface, const RectF& r)
{
    if (!surface.window)
        return;
    const float s = surface.backing_scale();
    const RectF applied = round_to_pixels(r, s, island.floating);
    const bool debug = resize_debug_enabled() && island.resizing;
    if (island.applied_frame && *island.applied_frame == applied) {
        if (debug)
            std::fprintf(stderr, "resize_dbg t=%llu apply_native SKIP_DEDUPED in.y=%s in.h=%s\n",
                (unsigned long long)resize_debug_sequence(), resize_debug_number(r.y).c_str(),
                resize_debug_number(r.h).c_str());
        return;
    }
    const std::optional<RectF> previous = island.applied_frame;
    // True on the first application, and when either side moves by more than 0.01.
    const bool size_changed
        = !previous || std::fabs(previous->w - applied.w) > 0.01f || std::fabs(previous->h - applied.h) > 0.01f;
    island.applied_frame = applied;
    // The pointer stays where it is on the screen while the window moves under it, and no
    // pointer event tells of that: its window coordinates move the other way.
    if (previous) {
        // Example: the window moves 5 pt right, so the pointer's x in window coordinates drops by
        // 5.
        island.pointer.x += double(previous->x) - double(applied.x);
        island.pointer.y += double(previous->y) - double(applied.y);
    }
    if (surface.frame_slot)
        surface.frame_slot->set({ applied.x, applied.y, applied.w, applied.h, s });
    const RectF native = native_window_frame(applied);
    surface.window->begin_frame_transaction();
    surface.window->set_frame(native);
    bool resized = false;
    // The renderer is compared against the padded native size, not the applied frame, and is
    // resized between begin and commit so both change in one transaction.
    if (surface.renderer
        && (std::fabs(surface.renderer->viewport_width() - native.w) > 0.01f
            || std::fabs(surface.renderer->viewport_height() - native.h) > 0.01f
            || std::fabs(surface.renderer->scale() - s) > 0.001f)) {
        resize_renderer(*surface.renderer, native.w, native.h, s);
        resized = true;
    }
    if (debug)
        std::fprintf(stderr,
            "resize_dbg t=%llu apply_native in.y=%s in.h=%s applied.y=%s applied.h=%s ns.y=%s ns.h=%s prev.y=%s "
            "prev.h=%s size_changed=%s resized=%s viewport=[%s,%s]\n",
            (unsigned long long)resize_debug_sequence(), resize_debug_number(r.y).c_str(),
            resize_debug_number(r.h).c_str(), resize_debug_number(applied.y).c_str(),
            resize_debug_number(applied.h).c_str(), resize_debug_number(native.y).c_str(),
            resize_debug_number(native.h).c_str(),
            resize_debug_number(previous ? std::optional(previous->y) : std::nullopt).c_str(),
            resize_debug_number(previous ? std::optional(previous->h) : std::nullopt).c_str(),
            size_changed ? "true" : "false", resized ? "true" : "false",
            resize_debug_number(surface.renderer ? std::optional(surface.renderer->viewport_width()) : std::nullopt)
                .c_str(),
            resize_debug_number(surface.renderer ? std::optional(surface.renderer->viewport_height()) : std::nullopt)
                .c_str());
    surface.window->commit_frame_transaction();
    // A move without a size change requests no redraw.
    if (size_changed)
        surface.window->request_redraw();
}

namespace {

// The part of a that lies in b; the callers' rectangles always meet.
RectF intersect_rect(const RectF& a, const RectF& b)
{
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    return { left, top, std::min(a.x + a.w, b.x + b.w) - left, std::min(a.y + a.h, b.y + b.h) - top };
}

bool fits_inside(const RectF& inner, const RectF& outer, float tolerance)
{
    return inner.x >= outer.x - tolerance && inner.y >= outer.y - tolerance
        && inner.x + inner.w <= outer.x + outer.w + tolerance && inner.y + inner.h <= outer.y + outer.h + tolerance;
}

} // namespace

// Holds the window at a frame that covers the whole animation, so the window need not resize every
// tick. Returns true when the deferred frame is set or cleared, and false when it is unchanged.
bool apply_animated_frame(IslandState& island, IslandSurface& surface, const std::optional<NotchGeometry>& geometry)
{
    const FrameSpring& spring = island.spring;
    const bool union_needed = spring.from && spring.to && !rect_near(*spring.from, *spring.to, 0.5f);
    // When the spring lacks an end, or its ends lie within 0.5 of each other, there is nothing to
    // hold and any held frame is dropped.
    if (!union_needed) {
        if (island.deferred_frame) {
            island.deferred_frame.reset();
            return true;
        }
        return false;
    }
    // What is still to be shown lies between the rectangle shown now and the target. After a
    // retarget the from rectangle lies beyond the shown one (up to 50 times as far from the
    // target) and is never shown, so it is no end to hold.
    const RectF shown = spring.shown.value_or(*spring.from);
    const RectF ends = union_rect(shown, *spring.to);
    RectF hold = ends;
    // A held frame stays while the animation runs, and after it until the tick releases it.
    if (island.deferred_frame && (spring.is_moving() || fits_inside(hold, *island.deferred_frame, 0.5f)))
        hold = union_rect(hold, *island.deferred_frame);
    if (island.demo_fixed_frame)
        hold = union_rect(hold, *island.demo_fixed_frame);
    if (geometry)
        hold = intersect_rect(hold, union_rect(ends, { 0, 0, geometry->screen_width, geometry->screen_height }));
    hold = round_to_pixels(hold, surface.backing_scale(), island.floating);
    if (island.deferred_frame && *island.deferred_frame == hold)
        return false;
    island.deferred_frame = hold;
    apply_native(island, surface, hold);
    return true;
}

// Returns true only when the rounded viewport differs from the stored one.
bool update_viewport(IslandState& island, const IslandSurface& surface, const RectF& r)
{
    const RectF v = round_to_pixels(r, surface.backing_scale(), island.floating);
    if (island.viewport && *island.viewport == v)
        return false;
    island.viewport = v;
    return true;
}

// Records the direction of a morph whenever the open state flips while the spring already has a
// target. The direction is cleared once the spring is at rest; otherwise it is kept.
void retarget_frame(IslandState& island, const RectF& target, float seconds)
{
    const bool open = island.view.is_open();
    if (island.spring.to && open != island.target_open)
        island.morph_opening = open;
    else if (!island.spring.is_moving())
        island.morph_opening.reset();
    island.target_open = open;
    spring_frame_step(island.spring, target, seconds);
}

// Gives the eased spring progress for an opening morph and its complement for a closing one.
// Example: eased 0.3 while closing gives 0.7. Returns none when there is no morph or the spring is
// at rest.
std::optional<float> open_progress(const IslandState& island)
{
    if (!island.morph_opening || !island.spring.is_moving())
        return std::nullopt;
    const float g = island.spring.eased();
    return *island.morph_opening ? g : 1 - g;
}

// Jumps without animation: the spring, the native window and the viewport all move to r. The
// result reports whether the viewport changed.
bool snap_frame(IslandState& island, IslandSurface& surface, const RectF& r)
{
    island.spring.set_at(r);
    apply_native(island, surface, r);
    return update_viewport(island, surface, r);
}

// The frame the window's origin comes from: the held frame while there is one, otherwise the last
// applied frame.
std::optional<RectF> window_origin_frame(const IslandState& island)
{
    if (island.deferred_frame)
        return island.deferred_frame;
    return island.applied_frame;
}

std::optional<RectF> shown_rect(const IslandState& island)
{
    if (island.spring.shown)
        return island.spring.shown;
    return island.applied_frame;
}

// Shifts the shown rectangle into the native window's coordinates, past the pads, because that is
// the space the pointer is tracked in. The edges count as inside.
bool pointer_over_panel(const IslandState& island)
{
    const auto shown = shown_rect(island);
    if (!shown)
        return false;
    const auto origin = window_origin_frame(island).value_or(*shown);
    const double left = shown->x - origin.x + frame_pad_left;
    const double top = shown->y - origin.y + frame_pad_top;
    const PointD p = island.pointer;
    return left <= p.x && p.x <= left + shown->w && top <= p.y && p.y <= top + shown->h;
}

// True only while the spring moves towards a target that is narrower or lower than where it
// started, even if the other side grows.
bool is_shrinking(const IslandState& island)
{
    const FrameSpring& s = island.spring;
    return s.is_moving() && (s.to->w < s.from->w || s.to->h < s.from->h);
}

} // namespace havrel
