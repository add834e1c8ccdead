// Turning the island's state into a window frame and a drawn frame: the re-layout entry points
// and drawing one frame.
#pragma once

#include <optional>

#include "app/app.h"
#include "island/notch_geometry.h"

namespace havrel {

// The island rectangle of the current view with the open panel's measured height: cached under
// the measurement key, measured again when the key changed, capped at half the screen height.
// Closed and mini views invalidate the cache. None without geometry.
std::optional<RectF> measured_island_rect(
    App& app, const std::optional<UsageSnapshot>& usage, const std::optional<NotchGeometry>& geometry);

// Lays the island out again and retargets the frame animation (0.5 s, 2 s in slow motion), then
// applies the animated frame, updates the viewport and draws.
void relayout_expanded(App& app);
// relayout_expanded, except that an open island shown for the first time jumps to its frame.
void relayout_and_render(App& app);
// In the open views, lays out the session dots again at the island's current size.
void refresh_geometry(App& app);

} // namespace havrel
