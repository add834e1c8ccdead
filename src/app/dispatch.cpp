// Window creation and the island window's events.
#include "app/dispatch.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "app/actions.h"
#include "app/island_interaction.h"
#include "app/island_render.h"
#include "app/overlay_windows.h"
#include "app/reading_time.h"
#include "app/shell_hooks.h"
#include "app/tick.h"
#include "app/tray.h"
#include "common/log.h"
#include "island/frame_animation.h"
#include "island/panel_geometry.h"
#include "island/view_modes.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

constexpr float wheel_line_points = 24;
// The island's J and K keys answer a waiting permission request.
constexpr std::uint16_t key_j = 38;
constexpr std::uint16_t key_k = 40;
constexpr std::uint16_t key_escape = 53;

bool spring_holds_events(const IslandState& island)
{
    // Resizes and redraws wait while the frame animation moves; the tick draws then.
    return island.spring.is_moving();
}

float island_scale(const App& app)
{
    return app.island_window.window ? app.island_window.window->backing_scale() : 1.0f;
}

using WindowMaker = std::function<Result<std::unique_ptr<OverlayWindow>>(const OverlayWindowOptions&)>;

void create_diagnostics_window(App& app, const WindowMaker& make, const std::optional<NotchGeometry>& geometry)
{
    const float s = std::max(geometry ? geometry->scale : 1.0f, 1.0f);
    OverlayWindowOptions options;
    options.id = WindowId::Diagnostics;
    options.title = "Havrel Diagnostics";
    options.frame = { 16 / s, 16 / s, 120, 48 };
    // A click-through overlay like the island: undecorated, above the others, never focused.
    options.pointer = PointerInput::ClickThrough;
    auto window = make(options);
    if (!window.ok())
        return;
    auto created = window.release_value();
    auto renderer = create_renderer(created->render_target(), 120, 48, created->backing_scale());
    if (!renderer.ok())
        return; // the window goes with it
    created->set_visible(!app.hidden);
    app.diagnostics_window.window = std::move(created);
    app.diagnostics_window.renderer = renderer.release_value();
    set_green_screen(app.diagnostics_window, app.green_screen);
}

// The island window at the native frame of `frame`, with its renderer; an error when the
// window cannot be made (without a renderer the window draws nothing).
Result<void> create_island_window(App& app, const WindowMaker& make, const RectF& frame)
{
    OverlayWindowOptions options;
    options.id = WindowId::Island;
    options.title = "Havrel";
    options.frame = native_window_frame(frame);
    auto window = make(options);
    if (!window.ok())
        return make_error(window.error());
    app.island_window.window = window.release_value();
    OverlayWindow& created = *app.island_window.window;
    const float scale = created.backing_scale();
    auto renderer = create_renderer(created.render_target(), options.frame.w, options.frame.h, scale);
    if (renderer.ok())
        app.island_window.renderer = renderer.release_value();
    else
        log_havrel("renderer init failed: " + renderer.error());
    set_green_screen(app.island_window, app.green_screen);
    return {};
}

// Another client destroyed one of the windows: it is dropped, and made again where it is
// needed now (the island always, the diagnostics window while HAVREL_FPS asks for it, the
// highlight window while a note is typed; otherwise the next highlight lookup makes it).
void window_destroyed(App& app, WindowId id)
{
    switch (id) {
    case WindowId::Island: {
        IslandState& island = app.island;
        const auto frame = window_origin_frame(island);
        // Nothing the lost window showed is on screen any more.
        forget_shown(app.shown_requests);
        drop_window(app.island_window);
        island.applied_frame.reset();
        island.pointer_in_window = false;
        island.pointer_inside = false;
        island.leave_deferred = false;
        if (!frame || !app.create_window)
            return;
        if (auto created = create_island_window(app, app.create_window, *frame); !created.ok()) {
            log_havrel("cannot create the island window: " + created.error());
            return;
        }
        IslandSurface surface = app.surface();
        apply_native(island, surface, *frame);
        // "Hide Havrel" holds for the window made again too.
        app.island_window.window->set_visible(!app.hidden);
        app.island_window.window->request_redraw();
        app.island_needs_redraw = true;
        // With a lost connection the diagnostics window went first and could not be made
        // until the island was.
        if (std::getenv("HAVREL_FPS") && !app.diagnostics_window.window) {
            create_diagnostics_window(app, app.create_window, notch_geometry());
            app.diagnostics_needs_redraw = true;
        }
        return;
    }
    case WindowId::Diagnostics:
        drop_window(app.diagnostics_window);
        if (std::getenv("HAVREL_FPS") && app.create_window) {
            create_diagnostics_window(app, app.create_window, notch_geometry());
            app.diagnostics_needs_redraw = true;
        }
        return;
    case WindowId::Highlight:
        highlight_window_destroyed(app);
        return;
    case WindowId::None:
        return;
    }
}

} // namespace

void create_windows(App& app, EventLoop& loop, GeometryProvider& geometry_provider)
{
    if (app.island_window.window)
        return;
    IslandState& island = app.island;
    const auto geometry = geometry_provider.notch_geometry();
    const auto sessions = app.store->all_sessions();
    RectF panel { 0, 0, 540, 40 };
    if (auto r = island_target_frame(island, *sessions, nullptr, geometry))
        panel = target_panel_frame(island, *r, geometry, sessions->size());
    spring_frame_step(island.spring, panel, 0);

    const WindowMaker make = [&loop](const OverlayWindowOptions& options) { return loop.create_window(options); };
    if (auto created = create_island_window(app, make, panel); !created.ok()) {
        log_havrel("cannot create the island window: " + created.error());
        std::_Exit(1);
    }
    OverlayWindow& created = *app.island_window.window;

    if (std::getenv("HAVREL_FPS"))
        create_diagnostics_window(app, make, geometry);

    app.notch_signature = notch_geometry_signature(geometry);
    island.geometry_key = GeometryKey { geometry, geometry_provider.screen_origin() };

    IslandSurface surface = app.surface();
    apply_native(island, surface, panel);
    created.set_visible(true);
    update_viewport(island, surface, panel);
    created.request_redraw();
    app.island_needs_redraw = true;
    app.diagnostics_needs_redraw = true;
    build_tray(app);
}

namespace {

void handle_key(App& app, const WindowEvent& event)
{
    if (!event.pressed || event.repeat || !event.key_identified)
        return;
    IslandState& island = app.island;
    if (event.key == key_escape && island.highlight_mode) {
        leave_highlight_mode(app);
        return;
    }
    // The island has the keyboard only after a click into it, so a bare J or K typed into
    // another window never reaches here.
    if ((event.key == key_j || event.key == key_k) && !island.view.is_closed()
        && app.store->pending_approval_snapshot()) {
        handle_hotkey(app, event.key == key_j ? slot_focus_last : slot_focus_previous);
        app.island_needs_redraw = true;
        return;
    }
    if (!event.key || !app.shortcuts)
        return;
    if (auto slot = slot_for_key(*app.shortcuts, *event.key, app.modifiers)) {
        handle_hotkey(app, *slot);
        app.island_needs_redraw = true;
    }
}

void pointer_left_panel(App& app, MonoTime now, bool was_inside)
{
    IslandState& island = app.island;
    island.reveal = false;
    if (was_inside && island.auto_opened && island.view.is_open())
        island.auto_close_deadline = now + auto_close_delay;
    // A small island kept open while the pointer rested on its request card closes like an
    // island that opened under the pointer.
    if (was_inside && island.view.is_mini() && !island.mini_deadline)
        island.mini_deadline = now + auto_close_delay;
    app.island_needs_redraw = true;
}

void handle_cursor_moved(App& app, const WindowEvent& event, MonoTime now)
{
    IslandState& island = app.island;
    const float s = island_scale(app);
    const PointD p { event.position.x / s, event.position.y / s };
    const auto old_region = hit_region_at(app.hit_regions, island.pointer);
    const auto new_region = hit_region_at(app.hit_regions, p);
    island.pointer = p;
    island.pointer_in_window = true;
    island.leave_deferred = false;
    set_hover_row(app, new_region, now);
    if (old_region != new_region)
        app.island_needs_redraw = true;
    if (island.is_dragging()) {
        drag_panel_to_pointer(app);
        return;
    }
    if (island.resizing) {
        update_resize(app);
        return;
    }
    const bool inside = pointer_over_panel(island);
    if (inside == island.pointer_inside) {
        // Off the small island's request card, the panel opens as when the pointer entered.
        if (inside && island.view.is_mini() && !pointer_on_request_card(island)) {
            expand_island(island);
            app.island_needs_redraw = true;
        }
        return;
    }
    island.pointer_inside = inside;
    if (inside) {
        expand_island(island);
        app.island_needs_redraw = true;
    } else {
        pointer_left_panel(app, now, true);
    }
}

void handle_cursor_left(App& app, MonoTime now)
{
    IslandState& island = app.island;
    if (island.is_dragging() || island.resizing)
        return;
    if (is_shrinking(island)) {
        // The window takes the pointer only on the shell: it gets this leave as the shell
        // shrinks away from under the pointer, and no other later; it waits for the shrink to end.
        island.leave_deferred = app.island_window.window != nullptr;
        return;
    }
    island.leave_deferred = false;
    const bool was_inside = island.pointer_inside;
    island.pointer_in_window = false;
    island.pointer_inside = false;
    set_hover_row(app, std::nullopt, now);
    pointer_left_panel(app, now, was_inside);
}

void handle_wheel(App& app, const WindowEvent& event)
{
    IslandState& island = app.island;
    const bool over_panel = island.pointer_inside || pointer_over_panel(island);
    const float max_scroll = island.max_scroll;
    if (std::getenv("HAVREL_SCROLL_DEBUG")) {
        const char* unit = event.wheel_unit == WindowEvent::WheelUnit::Lines ? "LineDelta" : "PixelDelta";
        std::fprintf(stderr, "wheel: expanded=%s in_shell=%s max=%.1f delta=%s(%g, %g)\n",
            island.view.is_open() ? "true" : "false", over_panel ? "true" : "false", double(max_scroll), unit,
            event.wheel_delta.x, event.wheel_delta.y);
    }
    if (!island.view.is_open() || !over_panel || !(max_scroll > 0))
        return;
    const float amount = event.wheel_unit == WindowEvent::WheelUnit::Pixels
        ? float(event.wheel_delta.y) / std::max(island_scale(app), 1.0f)
        : float(event.wheel_delta.y) * wheel_line_points;
    const float offset = std::min(max_scroll, std::max(0.0f, island.scroll_offset - amount));
    if (std::fabs(offset - island.scroll_offset) > 0.01f) {
        island.scroll_offset = offset;
        app.island_needs_redraw = true;
    }
}

void handle_button(App& app, const WindowEvent& event, MonoTime now)
{
    if (event.button != WindowEvent::Button::Primary)
        return;
    if (!event.pressed) {
        end_panel_drag(app);
        end_resize(app);
        return;
    }
    const auto region = hit_region_at(app.hit_regions, app.island.pointer);
    // A click into the island gives it the keyboard, except a click on a session: that hands
    // the keyboard to the session's terminal, and taking it when the button comes up would
    // take it back from the terminal the focus worker has just brought forward.
    const bool to_terminal = region
        && (action_in_family(*region, ActionFamily::SessionRow) || action_in_family(*region, ActionFamily::SessionDot));
    if (app.island_window.window && !to_terminal)
        app.island_window.window->take_focus();
    if (region == action_resize_grip) {
        app.last_handle_press.reset();
        begin_resize(app);
    } else if (region == action_drag_handle) {
        const bool second = app.last_handle_press && now >= *app.last_handle_press
            && now - *app.last_handle_press <= handle_double_press;
        if (second) {
            app.last_handle_press.reset();
            redock_to_notch(app);
        } else {
            app.last_handle_press = now;
            begin_panel_drag(app);
        }
    } else {
        app.last_handle_press.reset();
        handle_click(app);
    }
}

void handle_island_event(App& app, const WindowEvent& event, MonoTime now)
{
    IslandState& island = app.island;
    switch (event.kind) {
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::ScaleFactorChanged:
        if (event.kind == WindowEvent::Kind::Resized && spring_holds_events(island))
            return;
        if (app.island_window.renderer && app.island_window.window) {
            const float w = event.width > 0 ? event.width : app.island_window.renderer->viewport_width();
            const float h = event.height > 0 ? event.height : app.island_window.renderer->viewport_height();
            resize_renderer(*app.island_window.renderer, w, h, app.island_window.window->backing_scale());
        }
        app.island_needs_redraw = true;
        return;
    case WindowEvent::Kind::CloseRequested:
        save_before_quit(app);
        app.loop.exit = true;
        return;
    case WindowEvent::Kind::Key:
        handle_key(app, event);
        return;
    case WindowEvent::Kind::ModifiersChanged:
        app.modifiers = event.modifiers;
        return;
    case WindowEvent::Kind::CursorMoved:
        handle_cursor_moved(app, event, now);
        return;
    case WindowEvent::Kind::CursorEntered:
        island.pointer_in_window = true;
        island.leave_deferred = false;
        if (app.island_window.window)
            app.island_window.window->request_redraw();
        app.island_needs_redraw = true;
        return;
    case WindowEvent::Kind::CursorLeft:
        handle_cursor_left(app, now);
        return;
    case WindowEvent::Kind::Wheel:
        handle_wheel(app, event);
        return;
    case WindowEvent::Kind::MouseButton:
        handle_button(app, event, now);
        return;
    case WindowEvent::Kind::RedrawRequested:
        // The window system lost the window's picture: the next frame draws all of it.
        if (event.exposed && app.island_window.renderer)
            app.island_window.renderer->redraw_whole_next_frame();
        if (!spring_holds_events(island))
            render_frame(app);
        return;
    case WindowEvent::Kind::Destroyed:
        return; // handled before the routing
    }
}

} // namespace

void apply_deferred_leave(App& app, MonoTime now)
{
    const IslandState& island = app.island;
    if (island.leave_deferred && !is_shrinking(island) && !island.is_dragging() && !island.resizing)
        handle_cursor_left(app, now);
}

void dispatch_event(App& app, const WindowEvent& event, MonoTime now)
{
    if (event.kind == WindowEvent::Kind::Destroyed) {
        window_destroyed(app, event.window);
        return;
    }
    switch (event.window) {
    case WindowId::Highlight:
    case WindowId::Diagnostics:
        handle_overlay_event(app, event, now);
        return;
    case WindowId::Island:
        handle_island_event(app, event, now);
        return;
    case WindowId::None:
        return;
    }
}

} // namespace havrel
