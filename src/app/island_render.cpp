// The island's frame: building and drawing it.
#include "app/island_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/island_interaction.h"
#include "app/tick.h"
#include "island/frame_animation.h"
#include "island/notch_geometry.h"
#include "island/panel_interaction.h"

namespace havrel {

namespace {

// A floating island's corners take their detached shape over its first 40 pt below the top.
constexpr float top_attachment_distance = 40;

// The drag handle (id 0) with its 82 pt hover area (id 7), and the resize grip (id 14), where
// the island scene puts them: in an open panel's left margin 10 pt below its top, at the left of
// a detached closed island, and in the open panel's bottom-right corner.
void add_gesture_regions(IslandFrame& frame, const App& app, const ShellPlacement& placement)
{
    constexpr std::uint32_t handle_id = 0;
    constexpr std::uint32_t handle_area_id = 7;
    constexpr std::uint32_t resize_grip_id = 14;
    constexpr float handle = 22;
    constexpr float area = 82;
    const IslandState& island = app.island;
    const RectF& s = placement.shell;
    const EdgeAttachment& edges = placement.edges;
    const bool open = island.view.is_open();
    if (!open && !(island.view.is_closed() && !edges.top))
        return;
    auto add = [&](float x, float y) {
        frame.hit_regions.push_back(
            { x + handle / 2 - area / 2, y + handle / 2 - area / 2, area, area, handle_area_id });
        frame.hit_regions.push_back({ x, y, handle, handle, handle_id });
    };
    if (!open) {
        add(s.x + 8, s.y + (s.h - handle) / 2);
        return;
    }
    // The panel's radii: its body is inset by the top radius along an edge it touches.
    constexpr float top_radius = 14;
    constexpr float bottom_radius = 17;
    const float inset_x = edges.top || edges.bottom ? top_radius : 0;
    const float inset_y = edges.left || edges.right ? top_radius : 0;
    add(s.x + inset_x + content_insets().side - handle, s.y + inset_y + 10);
    if (island.view.kind == IslandView::Kind::Expanded && (island.max_scroll > 0 || island.resize_grip_mark)) {
        const float right = s.x + s.w - inset_x;
        const float bottom = s.y + s.h;
        frame.hit_regions.push_back(
            { right - bottom_radius, bottom - bottom_radius, bottom_radius, bottom_radius, resize_grip_id });
    }
}

} // namespace

IslandFrame build_island_frame(App& app, const ShellPlacement& placement, const std::optional<UsageSnapshot>&, MonoTime)
{
    IslandFrame frame;
    const RectF& s = placement.shell;
    const float radius = std::min(12.0f, s.h / 2);
    frame.unclipped.push_back(
        rounded_rect_instance({ s.x, s.y, s.w, s.h }, { 0, 0, radius, radius }, Rgba { 0, 0, 0, 1 }));
    add_gesture_regions(frame, app, placement);
    return frame;
}

namespace {

std::string debug_span(const std::optional<RectF>& r)
{
    if (!r)
        return "-";
    return "y=" + resize_debug_number(r->y) + " h=" + resize_debug_number(r->h);
}

} // namespace

std::optional<ShellPlacement> shell_placement(App& app, MonoTime now)
{
    const IslandState& island = app.island;
    const auto shown = shown_rect(island);
    if (!shown)
        return std::nullopt;
    const RectF origin = window_origin_frame(island).value_or(*shown);
    ShellPlacement placement;
    placement.shell = { shown->x - origin.x + frame_pad_left, shown->y - origin.y + frame_pad_top, shown->w, shown->h };
    placement.from = island.spring.from;
    placement.to = island.spring.to;
    placement.open_progress = open_progress(island);
    placement.edges = floating_placement(app);
    if (island.floating)
        placement.top_attachment = std::clamp(shown->y / top_attachment_distance, 0.0f, 1.0f);
    placement.hover.present = island.pointer_in_window;
    placement.hover.id = island.hover.id;
    placement.hover.level = hover_level(island.hover, now);
    placement.hover.fading_id = island.hover.fading_id;
    placement.hover.fading_level = fading_hover_level(island.hover, now);
    return placement;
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
    const bool animating = island_frame_animating(app, now);
    set_hover_row(app, hit_region_at_pointer(app), now);
    const auto placement = shell_placement(app, now);
    if (!placement)
        return;
    if (resize_debug_enabled() && island.resizing) {
        std::fprintf(stderr,
            "resize_dbg t=%llu render_frame viewport=[%s,%s] render_frame_field=[%s] applied=[%s] anim_current=[%s]\n",
            (unsigned long long)resize_debug_sequence(), resize_debug_number(renderer->viewport_width()).c_str(),
            resize_debug_number(renderer->viewport_height()).c_str(), debug_span(island.viewport).c_str(),
            debug_span(island.applied_frame).c_str(), debug_span(island.spring.shown).c_str());
    }
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;

    IslandFrame frame = build_island_frame(app, *placement, usage, now);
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
    stats.animating = animating;
    if (animating) {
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
