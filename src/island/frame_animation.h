// Applying the island's frame to its native window, holding a larger frame while an animation
// grows, the renderer's viewport, and the pointer tests on the shown panel.
#pragma once

#include <optional>

#include "gfx/renderer.h"
#include "intake/http_server.h"
#include "island/island_state.h"
#include "island/notch_geometry.h"
#include "platform/island_window.h"

namespace havrel {

// The native window reaches this far beyond the applied frame; the content is drawn at
// (frame_pad_left, frame_pad_top) inside it.
inline constexpr float frame_pad_left = 20;
inline constexpr float frame_pad_top = 16;
inline constexpr float frame_pad_right = 20;
inline constexpr float frame_pad_bottom = 24;

// What the frame operations act on; any part may be missing (no window, no renderer).
struct IslandSurface {
    OverlayWindow* window = nullptr;
    Renderer* renderer = nullptr;
    WindowFrameSlot* frame_slot = nullptr;

    float backing_scale() const { return window ? window->backing_scale() : 1.0f; }
};

// r with each value rounded to device pixels at scale s; y is 0 unless the island floats.
RectF round_to_pixels(const RectF& r, float scale, bool floating);

// The native window frame of an applied frame: 20 pt beyond it left and right, 16 pt above and
// 24 pt below.
RectF native_window_frame(const RectF& applied);

// Sets the island window to r (pixel-rounded; pixel-identical frames are skipped), publishes it
// in the window-frame slot, and resizes the renderer when the window's size or scale changed.
// A size change requests a redraw. The stored pointer keeps its place on the screen (its window
// coordinates move against the window's). Nothing without a window.
void apply_native(IslandState& island, IslandSurface& surface, const RectF& r);

// While the animation's ends differ, holds the union of the rectangle shown now and the target
// (with a demo scene's fixed frame, and while it moves the frame held before) as the deferred
// final frame, so the native window is resized once per growing animation; releases a held
// frame when no union is needed. The held frame never reaches beyond the screen of `geometry`
// further than the shown rectangle or the target do. True when it applied a frame or released
// one.
bool apply_animated_frame(IslandState& island, IslandSurface& surface, const std::optional<NotchGeometry>& geometry);

// The renderer's viewport for r, rounded to device pixels (y 0 unless floating). True when it
// changed, which needs a redraw.
bool update_viewport(IslandState& island, const IslandSurface& surface, const RectF& r);

// Retargets the frame animation to the window frame `target` of the current view over
// `seconds` (spring_frame_step), noting a change between the compact and the open views.
void retarget_frame(IslandState& island, const RectF& target, float seconds);

// How far open the island is while its frame animates between a compact and an open view: the
// ease of the animation opening, 1 minus it closing. None otherwise.
std::optional<float> open_progress(const IslandState& island);

// Jumps the animation to r, applies it natively and updates the viewport. True when the viewport
// changed.
bool snap_frame(IslandState& island, IslandSurface& surface, const RectF& r);

// The window's origin in screen points: the held deferred frame, else the applied frame.
std::optional<RectF> window_origin_frame(const IslandState& island);

// The rectangle shown now: the animated one, else the applied one.
std::optional<RectF> shown_rect(const IslandState& island);

// Whether the pointer (window coordinates) lies on the panel body.
bool pointer_over_panel(const IslandState& island);

// The animation moves and its target is narrower or lower than where it started.
bool is_shrinking(const IslandState& island);

} // namespace havrel
