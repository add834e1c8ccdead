// The idle tick's layout, frame transaction and screen-change steps, and the re-layout entry
// points they share with the actions.
#include "app/frame_application.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/island_interaction.h"
#include "app/island_render.h"
#include "app/shell_hooks.h"
#include "app/tick.h"
#include "integration/planning/planning_loader.h"
#include "island/frame_animation.h"
#include "island/panel_geometry.h"
#include "island/usage_panel.h"
#include "session/settings_files.h"

namespace havrel {

namespace {

// Every field that changes the open panel's measured height goes into this key;
// measured_island_rect measures again whenever any field differs from the cached key.
MeasurementKey measurement_key(const App& app, const RectF& r, const std::optional<UsageSnapshot>& usage)
{
    const IslandState& island = app.island;
    MeasurementKey key;
    key.generation = app.store->generation();
    const std::size_t pages = island.planning_page_count;
    // The guard keeps `pages - 1` from wrapping when there are no pages. With 3 pages and a stored
    // page of 7, the key uses page 2. With 0 pages, it uses 0.
    key.planning_page = pages == 0 ? 0 : std::min(island.planning_page, pages - 1);
    key.planning_page_signature
        = app.planning_model ? planning_page_signature(*app.planning_model, key.planning_page) : 0;
    // The width is stored in tenths of a point, so 540.04 gives 5400 and 540.06 gives 5401. Widths
    // closer than about 0.05 share one measurement.
    key.width_tenths = std::int64_t(std::llround(double(r.w) * 10));
    key.usage_section = island.usage_section;
    key.tab = island.tab;
    // The usage layout signature counts only on the Usage tab. On other tabs, time passing does
    // not force a new measurement.
    if (island.tab == PanelTab::Usage)
        key.usage_layout = usage_layout_signature(usage ? &*usage : nullptr, app.clock.utc_now());
    key.hold_open = island.hold_open;
    key.grouped = island.grouped;
    key.accessibility_consent = island.accessibility_consent;
    return key;
}

float spring_duration(const App& app)
{
    return app.island.animation_duration(0.5f);
}

std::size_t session_count(const App& app)
{
    return app.store->all_sessions()->size();
}

} // namespace

std::optional<RectF> measured_island_rect(
    App& app, const std::optional<UsageSnapshot>& usage, const std::optional<NotchGeometry>& geometry)
{
    // The target frame gives the panel's position and width; only the height is replaced by the
    // measured content height below.
    IslandState& island = app.island;
    auto r = island_target_frame(island, *app.store->all_sessions(), app.live_terminal_ids(), geometry);
    // Without a target frame nothing is laid out, and the cache is left as it is.
    if (!r)
        return std::nullopt;
    // Closed and small views drop the cached measurement and any user-resized height, so the next
    // opening measures afresh.
    if (!island.view.is_open()) {
        island.measurement.invalidate();
        island.resized_height.reset();
        return r;
    }
    const MeasurementKey key = measurement_key(app, *r, usage);
    if (island.measurement.key && *island.measurement.key == key) {
        if (island.measurement.rect)
            r = island.measurement.rect;
    } else {
        // If measuring fails, the target frame's height is kept. The key is still cached, so no
        // new measurement is tried until the key changes.
        if (auto height = measure_content(app, usage, r->w))
            r->h = geometry ? shown_open_height(*height, geometry->screen_height, island.accessibility_consent)
                            : *height;
        island.measurement.key = key;
        island.measurement.rect = r;
    }
    // A panel the user made taller stays so; the question about the desktop's accessibility
    // still shows whole in one made shorter than it.
    if (island.resized_height)
        r->h = island.accessibility_consent ? std::max(*island.resized_height, r->h) : *island.resized_height;
    return r;
}

// This measures the panel, retargets the frame animation, then applies the animated frame, the
// viewport and a draw in that order. It draws even when the target did not change.
void relayout_expanded(App& app)
{
    const auto geometry = notch_geometry();
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;
    auto r = measured_island_rect(app, usage, geometry);
    if (!r)
        return;
    IslandState& island = app.island;
    const RectF t = target_panel_frame(island, *r, geometry, session_count(app));
    // The previous target is read before retarget_frame overwrites it. The session dots are laid
    // out again only when an open panel's target width moves by more than half a point.
    const auto old_to = island.spring.to;
    retarget_frame(island, t, spring_duration(app));
    if (island.view.is_open() && old_to && std::fabs(old_to->w - t.w) > 0.5f)
        prepare_dot_layout(app, r->w, r->h, usage);
    IslandSurface surface = app.surface();
    apply_animated_frame(island, surface, geometry);
    if (island.spring.shown && update_viewport(island, surface, *island.spring.shown))
        app.island_needs_redraw = true;
    render_frame(app);
}

void relayout_and_render(App& app)
{
    // An open island with no shown spring frame, no viewport and no applied frame is being shown
    // for the first time. It is snapped straight to its frame; every other case animates through
    // relayout_expanded.
    IslandState& island = app.island;
    if (!island.view.is_open() || island.spring.shown || island.viewport || island.applied_frame) {
        relayout_expanded(app);
        return;
    }
    const auto geometry = notch_geometry();
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;
    auto r = measured_island_rect(app, usage, geometry);
    if (!r)
        return;
    IslandSurface surface = app.surface();
    snap_frame(island, surface, target_panel_frame(island, *r, geometry, session_count(app)));
    render_frame(app);
}

void refresh_geometry(App& app)
{
    // This does nothing while the view is not open.
    IslandState& island = app.island;
    if (!island.view.is_open())
        return;
    // The size comes from the cached measurement first, then the frame the animation shows now,
    // and last a freshly computed target frame. If none of these exists, the dots are left alone.
    std::optional<RectF> rect = island.measurement.rect;
    if (!rect)
        rect = island.spring.shown;
    if (!rect) {
        const auto geometry = notch_geometry();
        if (auto r = island_target_frame(island, *app.store->all_sessions(), app.live_terminal_ids(), geometry))
            rect = target_panel_frame(island, *r, geometry, session_count(app));
    }
    if (rect)
        prepare_dot_layout(app, rect->w, rect->h, app.usage_slot ? app.usage_slot->copy() : std::nullopt);
}

void TickPass::layout_content()
{
    IslandState& island = app.island;
    // The usage snapshot is copied on every pass, before the early return, so it is set even when
    // layout is skipped.
    usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;
    // A drag, a resize, an edge-docked animation in motion or a pending redock already drives the
    // frame, and retargeting here would fight it.
    if (island.is_dragging() || island.resizing || (island.edge_docked && island.spring.is_moving())
        || island.redock_pending)
        return;
    const auto geometry = services.geometry.notch_geometry();
    auto r = measured_island_rect(app, usage, geometry);
    if (!r)
        return;
    const RectF t = target_panel_frame(island, *r, geometry, session_count(app));
    const auto old_to = island.spring.to;
    retarget_frame(island, t, spring_duration(app));
    // Unlike relayout_expanded, this compares against the spring's target after retargeting.
    if (old_to && island.spring.to && std::fabs(old_to->w - island.spring.to->w) > 0.5f && island.view.is_open())
        prepare_dot_layout(app, r->w, r->h, usage);
}

void TickPass::apply_frame()
{
    IslandState& island = app.island;
    // Between two refreshes of the screen the island neither moves nor draws: the latest drag
    // placement or resize frame waits for the next frame pass, and the frame animation takes
    // the time of the passes it missed with its next step.
    if (!frame_pass) {
        // Time from passes that do not refresh the screen builds up only while the animation
        // moves. For example, two skipped 8 ms passes and the current 8 ms pass give one 24 ms
        // step.
        if (island.spring.is_moving())
            app.frame_dt_carry += dt;
        return;
    }
    const float step_dt = dt + std::exchange(app.frame_dt_carry, 0.0f);
    IslandSurface surface = app.surface();
    // The transaction opened here is committed by commit_frame on the same frame pass. Every frame
    // change below therefore reaches the screen together.
    if (surface.window)
        surface.window->begin_frame_transaction();
    auto draw = [&] {
        render_frame(app);
        app.island_needs_redraw = false;
    };
    auto viewport = [&](const RectF& r) {
        if (update_viewport(island, surface, r))
            app.island_needs_redraw = true;
    };

    // 1. The latest drag placement, pulled towards the attracting edges.
    if (auto placement = std::exchange(island.drag_placement, std::nullopt)) {
        // Negative pulls count as zero. A left or top pull moves the origin back and grows the
        // size by the same amount, so the far edge stays put: x 100, w 200 with pull_left 10 gives
        // x 90, w 210.
        RectF r = placement->rect;
        const EdgeAttachment& a = placement->attachment;
        auto pull = [](float offset) { return std::max(offset, 0.0f); };
        if (a.left) {
            r.x -= pull(a.pull_left);
            r.w += pull(a.pull_left);
        }
        if (a.right)
            r.w += pull(a.pull_right);
        if (a.top) {
            r.y -= pull(a.pull_top);
            r.h += pull(a.pull_top);
        }
        if (a.bottom)
            r.h += pull(a.pull_bottom);
        r = grow_for_edges(r, frame_margin(island.view), a.top || a.bottom, a.left || a.right);
        // A drag placement replaces any deferred frame and its settling countdown.
        island.deferred_frame.reset();
        island.settle_count = 0;
        if (snap_frame(island, surface, r))
            app.island_needs_redraw = true;
    }

    // 2. A resize frame is applied and drawn at once.
    if (auto resize = std::exchange(island.resize_frame, std::nullopt)) {
        snap_frame(island, surface, *resize);
        draw();
    }

    // 3. Hold the union of a growing animation's ends.
    if (apply_animated_frame(island, surface, services.geometry.notch_geometry()) && island.deferred_frame) {
        if (island.spring.shown)
            viewport(*island.spring.shown);
        draw();
    }

    // 4. Advance the frame animation.
    FrameSpring& spring = island.spring;
    if (!island.is_dragging() && !island.resizing && spring.from && spring.to) {
        std::optional<RectF> q;
        // A zero duration or equal ends moves straight to the target, at most once. Otherwise
        // progress grows by step_dt / duration: 0.1 s over a 0.5 s animation adds 0.2, capped at
        // 1.
        if (spring.duration <= 0 || *spring.from == *spring.to) {
            if (!(spring.shown && *spring.shown == *spring.to)) {
                spring.from = spring.shown = spring.to;
                q = spring.to;
            }
        } else if (spring.progress < 1) {
            spring.progress = std::min(spring.progress + step_dt / spring.duration, 1.0f);
            const RectF rect = lerp_rect(*spring.from, *spring.to, spring.eased());
            if (!(spring.shown && *spring.shown == rect)) {
                spring.shown = rect;
                q = rect;
            }
        }
        if (q) {
            // While a deferred frame exists, the native window stays at that frame and only the
            // viewport follows the animation. When the animation ends, two settling passes start,
            // and step 5 is kept from running on this pass.
            if (island.deferred_frame) {
                apply_native(island, surface, *island.deferred_frame);
                viewport(*q);
                if (!spring.is_moving()) {
                    island.settle_count = 2;
                    final_frame_deferred_now = true;
                }
            } else {
                apply_native(island, surface, *q);
                viewport(*q);
                // With no deferred frame, the finished animation pins its ends to the target so
                // is_moving stays false.
                if (!spring.is_moving() && spring.to) {
                    spring.from = spring.shown = spring.to;
                    spring.progress = 1;
                }
            }
            draw();
        }
    }

    // 5. The deferred final frame, two passes after the animation ended.
    if (!spring.is_moving() && !final_frame_deferred_now && island.deferred_frame && !island.resizing && spring.shown) {
        // Each settling pass redraws at the shown frame and counts down. With a count of 2, two
        // passes redraw and the third applies the final native frame.
        if (island.settle_count > 0) {
            viewport(*spring.shown);
            render_frame(app);
            --island.settle_count;
        } else if (island.demo_fixed_frame) {
            viewport(*spring.shown);
            if (spring.to) {
                spring.from = spring.shown = spring.to;
                spring.progress = 1;
            }
            render_frame(app);
        } else {
            island.deferred_frame.reset();
            if (spring.to) {
                spring.from = spring.shown = spring.to;
                spring.progress = 1;
            }
            apply_native(island, surface, *spring.shown);
            viewport(*spring.shown);
            render_frame(app);
        }
        app.island_needs_redraw = false;
    }

    // 6. The return to the notch, once the animation that brings it there has stopped.
    if (island.redock_pending && !spring.is_moving()) {
        island.redock_pending = false;
        island.floating = false;
        island.edge_docked.reset();
        island.deferred_frame.reset();
        island.settle_count = 0;
        std::optional<ScreenSize> screen;
        if (auto g = services.geometry.notch_geometry())
            screen = ScreenSize { g->screen_width, g->screen_height };
        // The saved position is cleared. The screen size is passed only when notch geometry is
        // available.
        save_notch_position(std::nullopt, screen);
        if (spring.shown) {
            const RectF shown = *spring.shown;
            // The island is snapped to the top of the screen and keeps its horizontal position and
            // size.
            snap_frame(island, surface, { shown.x, 0, shown.w, shown.h });
            draw();
        }
    }

    // 7. The resize grip's mark outlives the resize until the animation stops.
    if (island.resize_grip_mark && !island.resizing && !spring.is_moving()) {
        island.resize_grip_mark = false;
        app.island_needs_redraw = true;
    }
}

void TickPass::commit_frame()
{
    // This commits only on frame passes, matching the begin in apply_frame.
    if (!frame_pass)
        return;
    if (OverlayWindow* window = app.island_window.window.get())
        window->commit_frame_transaction();
}

void TickPass::check_screen_change()
{
    // A screen change is checked only while nothing animates, and only when the geometry or the
    // screen origin differs from the stored key.
    if (!nothing_animates())
        return;
    const auto geometry = services.geometry.notch_geometry();
    const GeometryKey key { geometry, services.geometry.screen_origin() };
    IslandState& island = app.island;
    if (island.geometry_key && *island.geometry_key == key)
        return;
    island.geometry_key = key;
    // The window is placed again even where its frame on the screen stays the same: the screen
    // may have moved.
    island.applied_frame.reset();
    app.notch_signature = notch_geometry_signature(geometry);
    island.measurement.invalidate();
    island.resized_height.reset();
    island.deferred_frame.reset();
    island.settle_count = 0;
    // Every cached measurement, user-resized height, deferred frame and animation state belongs to
    // the old screen, so all of them are dropped.
    island.spring.clear();

    if (OverlayWindow* diagnostics = app.diagnostics_window.window.get()) {
        const float s = diagnostics->backing_scale();
        // The 16-point inset shrinks on denser notch screens and is then rounded to whole device
        // pixels. With a geometry scale of 3 and a backing scale of 2, the inset is 5.33, which
        // becomes round(10.67) / 2 = 5.5.
        const float p_points = 16 / std::max(geometry ? geometry->scale : 1.0f, 1.0f);
        const float p = std::round(p_points * s) / s;
        const float w = std::round(120 * s) / s;
        const float h = std::round(48 * s) / s;
        diagnostics->set_frame({ p, p, w, h });
        if (app.diagnostics_window.renderer)
            resize_renderer(*app.diagnostics_window.renderer, w, h, s);
        app.diagnostics_needs_redraw = true;
    }

    const auto usage_copy = app.usage_slot ? app.usage_slot->copy() : std::nullopt;
    auto r = island_target_frame(island, *app.store->all_sessions(), app.live_terminal_ids(), geometry);
    if (!r)
        return;
    // An open panel is measured directly and its rectangle stored, bypassing
    // measured_island_rect's key check.
    if (island.view.is_open()) {
        if (auto height = measure_content(app, usage_copy, r->w))
            r->h = geometry ? shown_open_height(*height, geometry->screen_height, island.accessibility_consent)
                            : *height;
        island.measurement.rect = r;
    }
    const RectF t = target_panel_frame(island, *r, geometry, session_count(app));
    // The spring is stepped to the new target frame with zero elapsed time, and the native window
    // and viewport are placed at that frame.
    spring_frame_step(island.spring, t, 0);
    IslandSurface surface = app.surface();
    apply_native(island, surface, t);
    if (update_viewport(island, surface, t))
        app.island_needs_redraw = true;
}

} // namespace havrel
