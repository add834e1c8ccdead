// Panel interaction on the App: the gestures with what they read of the platform and the store.
#include "app/island_interaction.h"

#include <algorithm>

#include "app/desktop_accessibility.h"
#include "app/frame_application.h"
#include "app/overlay_windows.h"
#include "app/shell_hooks.h"
#include "island/frame_animation.h"
#include "island/panel_geometry.h"
#include "session/settings_files.h"

namespace havrel {

namespace {

// all_sessions' result is dereferenced directly, so the store must hand back a list here.
std::size_t session_count(const App& app)
{
    return app.store->all_sessions()->size();
}

// screen_pointer stays at its default when no geometry provider exists. island_rect comes from
// current_island_rect, which never measures.
PointerContext pointer_context(const App& app)
{
    PointerContext context;
    context.geometry = notch_geometry();
    if (auto provider = geometry_provider())
        context.screen_pointer = provider->pointer_position();
    context.session_count = session_count(app);
    context.island_rect = current_island_rect(app, context.geometry);
    return context;
}

// The returned pointer refers into the poll's own set. It is null when there is no poll or it has
// no set yet.
const IdSet* live_ids(const App& app)
{
    if (app.terminal_poll && app.terminal_poll->live_session_ids())
        return &*app.terminal_poll->live_session_ids();
    return nullptr;
}

} // namespace

const HitRegion* hit_region_under(const std::vector<HitRegion>& regions, PointD p)
{
    // The search walks backwards, so the region drawn last wins. The test is half-open: with x=10
    // and w=20 a point holds for 10 ≤ p.x < 30, and p.x = 30 misses.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (p.x >= it->x && p.y >= it->y && p.x < it->x + it->w && p.y < it->y + it->h)
            return &*it;
    }
    return nullptr;
}

std::optional<std::uint32_t> hit_region_at(const std::vector<HitRegion>& regions, PointD p)
{
    if (const HitRegion* region = hit_region_under(regions, p))
        return region->action;
    return std::nullopt;
}

std::optional<std::uint32_t> hit_region_at_pointer(const App& app)
{
    if (!app.island.pointer_in_window)
        return std::nullopt;
    return hit_region_at(app.hit_regions, app.island.pointer);
}

void set_hover_row(App& app, std::optional<std::uint32_t> region, MonoTime now)
{
    // Re-hovering the same id returns early, so pointer moves inside one region cause no redraw.
    if (region == app.island.hover.id)
        return;
    set_hover_row(app.island.hover, region, now);
    app.island_needs_redraw = true;
}

void begin_panel_drag(App& app)
{
    if (begin_panel_drag(app.island, pointer_context(app)))
        app.island_needs_redraw = true;
}

void drag_panel_to_pointer(App& app)
{
    if (drag_panel_to_pointer(app.island, pointer_context(app)))
        app.island_needs_redraw = true;
}

void end_panel_drag(App& app)
{
    const PointerContext context = pointer_context(app);
    // When the drag helper reports no completed drag, nothing is saved or redrawn.
    if (!end_panel_drag(app.island, context))
        return;
    app.island_needs_redraw = true;
    std::optional<PanelFrame> docked;
    // An island that is not edge-docked saves an empty position. Without notch geometry the screen
    // size is saved as none too.
    if (const auto& d = app.island.edge_docked)
        docked = PanelFrame { d->x, d->y, d->w, d->h };
    std::optional<ScreenSize> screen;
    if (context.geometry)
        screen = ScreenSize { context.geometry->screen_width, context.geometry->screen_height };
    save_notch_position(docked, screen);
}

void begin_resize(App& app)
{
    if (begin_resize(app.island, pointer_context(app)))
        app.island_needs_redraw = true;
}

void update_resize(App& app)
{
    update_resize(app.island, pointer_context(app));
}

void end_resize(App& app)
{
    if (end_resize(app.island))
        app.island_needs_redraw = true;
}

void redock_to_notch(App& app)
{
    IslandState& island = app.island;
    // An island already attached at the notch has no return to animate.
    if (!island.floating && !island.edge_docked)
        return;
    const auto geometry = notch_geometry();
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;
    const auto r = measured_island_rect(app, usage, geometry);
    if (!r)
        return;
    // A copy with floating and docking cleared gives the notch frame without changing the live
    // state before the animation starts.
    IslandState attached = island;
    attached.floating = false;
    attached.edge_docked.reset();
    const RectF notch_frame = target_panel_frame(attached, *r, geometry, session_count(app));
    if (redock_to_notch(island, notch_frame))
        app.island_needs_redraw = true;
}

std::optional<RectF> current_island_rect(const App& app, const std::optional<NotchGeometry>& geometry)
{
    const IslandState& island = app.island;
    auto r = island_target_frame(island, *app.store->all_sessions(), live_ids(app), geometry);
    if (r && island.view.is_open()) {
        // The cached measured height applies only when both its key and its rectangle are set.
        if (island.measurement.key && island.measurement.rect)
            r->h = island.measurement.rect->h;
        if (island.resized_height)
            r->h = island.accessibility_consent ? std::max(*island.resized_height, r->h) : *island.resized_height;
    }
    return r;
}

EdgeAttachment floating_placement(const App& app)
{
    const auto geometry = notch_geometry();
    return floating_placement(app.island, geometry, session_count(app), current_island_rect(app, geometry));
}

std::optional<float> measure_content(App& app, const std::optional<UsageSnapshot>& usage, float width)
{
    if (!app.island_window.window || !app.island_window.renderer)
        return std::nullopt;
    const ContentInsets insets = content_insets();
    // The content width is the width less both side insets, floored at 0. A 400 pt width with 16
    // pt side insets gives 368.
    const auto laid_out = measure_panel_layout(app, usage, std::max(width - 2 * insets.side, 0.0f));
    if (!laid_out)
        return std::nullopt;
    return open_panel_height(insets, *laid_out);
}

FocusMarker focus_marker(const App& app, MonoTime now)
{
    return focus_marker(app.island, now);
}

void set_planning_content(App& app, PlanningState model)
{
    // The loader sends the model every few seconds; the same model again changes no frame.
    if (app.planning_model && *app.planning_model == model)
        return;
    // A model that differs but keeps its signature is still stored and redrawn, but skips
    // re-measuring and relayout.
    const bool changed = !app.planning_model || planning_signature(*app.planning_model) != planning_signature(model);
    // The page count is read before the model is moved.
    app.island.planning_page_count = model.pages.size();
    app.planning_model = std::move(model);
    app.island_needs_redraw = true;
    if (!changed)
        return;
    app.island.measurement.invalidate();
    if (app.island.view.is_open() && app.island.tab == PanelTab::Plan)
        relayout_expanded(app);
}

void place_highlight_window(App& app, const RectF& element)
{
    OverlayWindow* window = app.highlight_window.window.get();
    if (!window)
        return;
    const float s = window->backing_scale();
    // The element is snapped to device pixels at the window's backing scale before any placement
    // or comparison.
    const RectF rounded = round_to_pixels(element, s, true);
    const auto geometry = notch_geometry();
    // Without notch geometry the window is exactly the rounded element, with no note-card
    // placement.
    const HighlightPlacement placement = geometry
        ? highlight_window_placement(rounded, app.note_input, geometry->screen_width, geometry->screen_height)
        : HighlightPlacement { rounded, std::nullopt };
    // When both rectangles are within half a point of the last ones, the frame, renderer size and
    // redraw are skipped, and the window is only shown.
    if (app.highlight_window_rect && app.highlight_element_rect
        && rect_near(*app.highlight_window_rect, placement.window, 0.5f)
        && rect_near(*app.highlight_element_rect, rounded, 0.5f)) {
        window->set_visible(true);
        return;
    }
    window->set_frame(placement.window);
    if (Renderer* renderer = app.highlight_window.renderer.get())
        resize_renderer(*renderer, placement.window.w, placement.window.h, s);
    app.highlight_window_rect = placement.window;
    app.highlight_element_rect = rounded;
    app.highlight_needs_redraw = true;
    window->set_visible(true);
}

void release_space_hotkey(App& app)
{
    if (!app.space_hotkey_id)
        return;
    if (app.hotkeys)
        app.hotkeys->unregister_hotkey(*app.space_hotkey_id);
    app.space_hotkey_id.reset();
}

void begin_note_input(App& app)
{
    // The Space grab is released before the note text is cleared and focus is taken, so Space is
    // available to the note input.
    release_space_hotkey(app);
    app.note_input = true;
    app.note_text.clear();
    ask_capture_document(app);
    if (app.highlight_element_rect)
        place_highlight_window(app, *app.highlight_element_rect);
    if (OverlayWindow* window = app.highlight_window.window.get())
        window->take_focus();
    app.highlight_needs_redraw = true;
}

void end_note_input(App& app)
{
    // Highlight mode is turned off first, then the hot key, throttle, note, capture, queries and
    // accessibility state are all reset before the window hides.
    app.island.highlight_mode = false;
    release_space_hotkey(app);
    app.highlight_throttle.reset();
    app.note_input = false;
    app.note_text.clear();
    app.last_capture.clear();
    cancel_highlight_queries(app);
    restore_desktop_accessibility(app);
    app.highlight_element_rect.reset();
    app.highlight_window_rect.reset();
    if (OverlayWindow* window = app.highlight_window.window.get())
        window->set_visible(false);
    app.highlight_needs_redraw = true;
    app.island_needs_redraw = true;
}

} // namespace havrel
