// The island's frame: building and drawing it.
#include "app/island_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "island/frame_animation.h"

namespace havrel {

IslandFrame build_island_frame(App&, const ShellPlacement& placement, const std::optional<UsageSnapshot>&, MonoTime)
{
    IslandFrame frame;
    const RectF& s = placement.shell;
    const float radius = std::min(12.0f, s.h / 2);
    frame.unclipped.push_back(
        rounded_rect_instance({ s.x, s.y, s.w, s.h }, { 0, 0, radius, radius }, Rgba { 0, 0, 0, 1 }));
    return frame;
}

void render_frame(App& app)
{
    const auto started = std::chrono::steady_clock::now();
    IslandState& island = app.island;
    Renderer* renderer = app.island_window.renderer.get();
    OverlayWindow* window = app.island_window.window.get();
    if (!renderer || !window)
        return;
    const MonoTime now = app.clock.mono_now();
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;

    const auto shown = shown_rect(island);
    if (!shown)
        return;
    const RectF origin = window_origin_frame(island).value_or(*shown);
    ShellPlacement placement;
    placement.shell = { shown->x - origin.x + frame_pad_left, shown->y - origin.y + frame_pad_top, shown->w, shown->h };
    placement.from = island.spring.from;
    placement.to = island.spring.to;

    IslandFrame frame = build_island_frame(app, placement, usage, now);
    app.hit_regions = std::move(frame.hit_regions);
    island.max_scroll = frame.max_scroll;
    island.scroll_offset = std::min(island.scroll_offset, island.max_scroll);
    if (std::getenv("HAVREL_SCROLL_DEBUG"))
        std::fprintf(stderr, "scroll: tab=%s state=%s max=%.1f cur=%.1f\n", debug_name(island.tab),
            debug_form(island.view).c_str(), double(island.max_scroll), double(island.scroll_offset));
    draw_frame(*renderer, frame.unclipped, frame.clipped, frame.clip);

    FrameStatistics& stats = app.frame_stats;
    const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    stats.frame_ms = stats.frame_ms == 0 ? ms : 0.7f * stats.frame_ms + 0.3f * ms;
    stats.animating = island.spring.is_moving();
    if (stats.animating) {
        ++stats.frames;
        if (!stats.window_start)
            stats.window_start = now;
        const float elapsed = std::chrono::duration<float>(now - *stats.window_start).count();
        if (elapsed >= 0.25f) {
            const float fps = float(stats.frames) / std::max(elapsed, 0.001f);
            stats.fps = stats.fps == 0 ? fps : 0.65f * stats.fps + 0.35f * fps;
            stats.frames = 0;
            stats.window_start = now;
        }
    } else {
        stats.frames = 0;
        stats.window_start = now;
    }
    app.diagnostics_needs_redraw = true;
}

} // namespace havrel
