// The island's frame: building and drawing it.
#include "app/island_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/dispatch.h"
#include "common/home.h"
#include "gfx/fonts.h"
#include "gfx/text.h"
#include "island/appearance.h"
#include "island/frame_animation.h"
#include "island/island_scene.h"
#include "island/notch_geometry.h"
#include "ui/text_source.h"

namespace havrel {

IslandViewState island_view_state(const App& app)
{
    const IslandState& island = app.island;
    IslandViewState state;
    state.view = island.view;
    state.tab = island.tab;
    state.usage_section = island.usage_section;
    state.planning_page = island.planning_page;
    state.muted = island.muted;
    state.pinned = island.pinned;
    state.grouped = island.grouped;
    state.highlight_mode = island.highlight_mode;
    state.plan_attention = island.plan_attention;
    state.focused_session_id = island.focused_session_id;
    state.focus_target_id = island.focus_target_id;
    state.scroll_offset = island.scroll_offset;
    state.max_scroll = island.max_scroll;
    state.resize_grip_mark = island.resize_grip_mark;
    state.reveal = island.reveal;
    state.reveal_progress = island.reveal_progress;
    if (app.iterm)
        state.live_terminal_ids = app.iterm->live_session_ids();
    return state;
}

namespace {

constexpr float hover_intent_seconds = 0.5f;
constexpr float hover_fade_seconds = 0.14f;

// The pointer's hover over the last frame's regions: its level rises over 0.14 s once it has
// rested 0.5 s on a region.
HoverState island_hover(const App& app, MonoTime now)
{
    const IslandState& island = app.island;
    HoverState hover;
    hover.present = island.pointer_in_window;
    if (!hover.present)
        return hover;
    hover.hovered = hit_region_at(app.hit_regions, island.pointer);
    if (hover.hovered && island.hover_start) {
        const float rested = std::chrono::duration<float>(now - *island.hover_start).count();
        hover.progress = std::clamp((rested - hover_intent_seconds) / hover_fade_seconds, 0.0f, 1.0f);
    }
    if (hover.progress > 0) {
        hover.fade_target = hover.hovered;
        hover.fade_alpha = hover.progress;
    }
    return hover;
}

GlyphAtlas& island_atlas(App& app)
{
    WindowSlot& slot = app.island_window;
    if (!slot.atlas)
        slot.atlas = std::make_unique<GlyphAtlas>(slot.renderer->atlas_uploads(), FontLibrary::process());
    set_typeface(*slot.atlas, app.embedded_typeface ? Typeface::JetBrainsMono : Typeface::System);
    return *slot.atlas;
}

} // namespace

IslandFrame build_island_frame(
    App& app, const ShellPlacement& placement, const std::optional<UsageSnapshot>& usage, MonoTime now)
{
    IslandFrame frame;
    if (!app.island_window.renderer)
        return frame;
    const IslandState& island = app.island;
    const std::optional<NotchGeometry> geometry = notch_geometry();
    const ContentInsets insets = content_insets();
    const IslandViewState state = island_view_state(app);
    const IslandSessions sessions = take_island_sessions(*app.store);

    IslandSceneInputs in(state, sessions);
    in.usage = usage ? &*usage : nullptr;
    in.window_width = placement.shell.w + frame_pad_left + frame_pad_right;
    in.window_height = placement.shell.h + frame_pad_top + frame_pad_bottom;
    if (const Renderer* renderer = app.island_window.renderer.get(); renderer->viewport_width() > 0) {
        in.window_width = renderer->viewport_width();
        in.window_height = renderer->viewport_height();
    }
    ShellGeometry shell;
    shell.shell = { placement.shell.x, placement.shell.y, placement.shell.w, placement.shell.h };
    if (placement.from) {
        shell.from_width = placement.from->w;
        shell.from_height = placement.from->h;
    }
    if (placement.to) {
        shell.to_width = placement.to->w;
        shell.to_height = placement.to->h;
    }
    shell.content = { shell.shell.x + insets.side, shell.shell.y + insets.top,
        std::max(shell.shell.w - 2 * insets.side, 0.0f), std::max(shell.shell.h - insets.top - insets.bottom, 0.0f) };
    in.shell = shell;
    in.edges = floating_placement(island, geometry);
    if (geometry)
        // The scene only asks whether the island hangs below a housing; without one the notch
        // geometry's 32 pt stands in for it and gives the same offsets.
        in.screen = { true, true, geometry->notch_height, geometry->screen_height };
    in.insets = { insets.top, insets.side, insets.bottom };
    in.hover = island_hover(app, now);
    in.clock = { std::chrono::duration<float>(now - app.animation_start).count(), app.clock.utc_now(), now };
    if (island.floating) {
        if (const auto shown = shown_rect(island))
            in.top_attachment = std::clamp(shown->y / 40, 0.0f, 1.0f);
    }
    in.dark = is_dark_mode();
    in.green_screen = app.green_screen;
    const auto home = home_dir();
    const std::string home_text = home ? home->string() : std::string();
    in.home = home_text;

    AtlasTextSource text(island_atlas(app));
    const float scale = app.island_window.window ? app.island_window.window->backing_scale() : 1.0f;
    SceneFrame built;
    // A frame whose text made the atlas recycle its space may point at overwritten glyphs: it
    // is built again once on the fresh atlas.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Scene scene(text, scale);
        built = build_island_scene(scene, in);
        if (!scene.atlas_recycled())
            break;
    }
    frame.unclipped = std::move(built.outer);
    frame.clipped = std::move(built.clipped);
    frame.clip = built.clip;
    frame.hit_regions = std::move(built.regions);
    frame.max_scroll = built.max_scroll;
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
