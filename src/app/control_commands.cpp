// Applying the control commands of the HTTP interface on the main thread.
#include "app/control_commands.h"

#include <mutex>
#include <thread>
#include <variant>

#include "app/app.h"
#include "app/island_render.h"
#include "app/notices.h"
#include "app/shell_hooks.h"
#include "app/tray.h"
#include "integration/install/hooks_install.h"
#include "island/view_modes.h"
#include "session/apply_events.h"
#include "session/settings_files.h"

namespace havrel {

namespace {

// Demo mode ignores hook notifications so the demo sessions are not mixed with live ones. The
// request is applied with the wall-clock time, while the attention bookkeeping uses the monotonic
// `now`: a busy status clears the island's attention, and any other status marks attention as
// needed.
void apply_notify(App& app, const NotifyRequest& request, MonoTime now)
{
    if (app.demo_mode())
        return;
    apply_notify_request(*app.store, request, app.clock.utc_now());
    auto sessions = app.store->all_sessions();
    if (is_busy_status(request.status))
        on_attention_cleared(app.island, *sessions);
    else
        on_attention_needed(app.island, *sessions, now);
    app.island_needs_redraw = true;
}

void apply_tabs(App& app, const TabsPayload& payload)
{
    // In demo mode the demo tabs stay. The lock is needed because the tab store is shared with
    // other holders of `browser_tabs`.
    if (app.demo_mode() || !app.browser_tabs)
        return;
    std::lock_guard lock(app.browser_tabs->mutex);
    // Replaces that browser's whole list and leaves the lists of other browsers as they were.
    app.browser_tabs->tabs[payload.browser] = payload.tabs;
}

void clear_sessions(App& app)
{
    // In demo mode a clear request refills the demo data rather than emptying the island.
    if (app.demo_mode()) {
        apply_demo_data(app);
        return;
    }
    app.store->clear_sessions();
    // The saved file is removed as well, so a restart does not bring the cleared sessions back.
    if (app.saver)
        app.saver->remove_file();
    app.island_needs_redraw = true;
}

void reload_shortcut_slots(App& app)
{
    // Does nothing unless the table, the slot map and the registry all exist; the labels are
    // refreshed after the slots so the island and tray show the new keys.
    if (!app.shortcuts || !app.slot_map || !app.hotkeys)
        return;
    reload_shortcuts(*app.shortcuts, *app.slot_map, *app.hotkeys, load_shortcuts());
    show_shortcut_labels(app);
}

void reload_planning(App& app)
{
    if (app.planning)
        app.planning->refresh_planning(PlanningLoad::Force);
}

// Back to the live sessions: a running demo scene ended with its clocks and fixed frame, the
// store refilled from sessions.json, every demo model emptied, and usage and planning due at
// once.
void leave_demo_mode(App& app, MonoTime now)
{
    app.demo_scene.reset();
    app.island.demo_fixed_frame.reset();
    // The store is emptied first so that only the file's sessions come back; a file that cannot be
    // read leaves a notice through `note_unreadable_sessions_file`.
    app.store->replace_sessions({});
    note_unreadable_sessions_file(app, load_sessions(*app.store));
    if (app.usage_slot)
        app.usage_slot->store(std::nullopt);
    if (app.browser_tabs) {
        std::lock_guard lock(app.browser_tabs->mutex);
        app.browser_tabs->tabs.clear();
    }
    app.planning_model = PlanningState {};
    app.island.planning_page_count = 0;
    // Backdated by one period, as the App constructor does, so the next pass refreshes usage at
    // once.
    app.last_usage_refresh = now - usage_refresh_period;
    reload_planning(app);
    // The measurement is invalidated because every model it was laid out from has just changed.
    app.island.measurement.invalidate();
    app.island_needs_redraw = true;
}

void reload_demo_mode(App& app, MonoTime now)
{
    // The config file decides. When demo mode is already on and still enabled, the demo data is
    // applied again. When it is off in both the file and the App, nothing happens.
    const bool enabled = load_demo_mode_config();
    const bool on = app.demo_mode();
    if (enabled) {
        // The flag is set before `apply_demo_data` so that `demo_mode()` already reads true while
        // the data is built.
        if (!on)
            app.demo->store(true);
        apply_demo_data(app);
    } else if (on) {
        app.demo->store(false);
        leave_demo_mode(app, now);
    }
}

void reload_typeface(App& app)
{
    const bool embedded = load_typeface_config();
    if (embedded == app.embedded_typeface)
        return;
    // The renderers' glyph caches follow the App's choice.
    app.embedded_typeface = embedded;
    // Text measurements depend on the typeface, so the island is laid out again and both windows
    // are redrawn.
    app.island.measurement.invalidate();
    app.island_needs_redraw = true;
    app.diagnostics_needs_redraw = true;
}

void reload_green_screen(App& app)
{
    const bool enabled = load_green_screen_config();
    if (enabled == app.green_screen)
        return;
    app.green_screen = enabled;
    // The setting is applied to all three window slots, and all three are redrawn.
    for (WindowSlot* slot : { &app.island_window, &app.diagnostics_window, &app.highlight_window })
        set_green_screen(*slot, enabled);
    app.island_needs_redraw = true;
    app.diagnostics_needs_redraw = true;
    app.highlight_needs_redraw = true;
}

void reload_terminal_backend(App& app)
{
    if (app.terminal)
        app.terminal->parts().backend->reload();
}

} // namespace

void start_uninstall_hooks_thread()
{
    // The static mutex is shared by every thread this function starts, so uninstalls queue one
    // behind another; the thread is detached, so the caller never waits.
    std::thread([] {
        static std::mutex one_at_a_time;
        std::lock_guard lock(one_at_a_time);
        run_uninstall_hooks();
    }).detach();
}

void drain_control_commands(App& app, MonoTime now)
{
    // Commands that arrive while draining are taken in the same call. A variant alternative not
    // named in the chain below is dropped without effect.
    while (auto command = app.commands->try_recv()) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, ControlCommand::Notify>)
                    apply_notify(app, c.request, now);
                else if constexpr (std::is_same_v<C, ControlCommand::Tabs>)
                    apply_tabs(app, c.payload);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadShortcuts>)
                    reload_shortcut_slots(app);
                else if constexpr (std::is_same_v<C, ControlCommand::ClearSessions>)
                    clear_sessions(app);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadPlanning>)
                    reload_planning(app);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadDemoMode>)
                    reload_demo_mode(app, now);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadTypeface>)
                    reload_typeface(app);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadGreenScreen>)
                    reload_green_screen(app);
                else if constexpr (std::is_same_v<C, ControlCommand::ReloadTerminalBackend>)
                    reload_terminal_backend(app);
                else if constexpr (std::is_same_v<C, ControlCommand::UninstallHooks>) {
                    // This may be empty in tests, in which case the command is ignored.
                    if (app.start_uninstall_hooks)
                        app.start_uninstall_hooks();
                }
            },
            command->value);
    }
}

} // namespace havrel
