// Drawing one island frame: the scene seam and render_frame.
#pragma once

#include <optional>
#include <vector>

#include "app/app.h"
#include "gfx/instance.h"
#include "island/island_state.h"
#include "ui/scene.h"

namespace havrel {

// Where the island shell lies in the window, in window points, and how the animation runs.
struct ShellPlacement {
    RectF shell; // the shown rectangle in window coordinates
    std::optional<RectF> from;
    std::optional<RectF> to;
};

// One built island frame.
struct IslandFrame {
    std::vector<Instance> unclipped;
    std::vector<Instance> clipped;
    std::optional<ShellClip> clip;
    std::vector<HitRegion> hit_regions;
    float max_scroll = 0;
};

// Builds the island's picture for one frame. The island scene plugs in here; until it does,
// the frame is the island's closed black shell.
IslandFrame build_island_frame(
    App& app, const ShellPlacement& placement, const std::optional<UsageSnapshot>& usage, MonoTime now);

// Draws one frame of the island: builds it, keeps its hit regions and maximum scroll, draws it
// and updates the frame statistics. Nothing without the island window or its renderer.
void render_frame(App& app);

} // namespace havrel
