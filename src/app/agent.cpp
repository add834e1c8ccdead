// The agent's run function: start-up in a fixed order, then the event loop with the idle tick.
#include "app/agent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "accessibility/a11y_bus.h"
#include "accessibility/ax_bridge.h"
#include "app/app.h"
#include "app/demo_data.h"
#include "app/demo_scenes.h"
#include "app/desktop_accessibility.h"
#include "app/dispatch.h"
#include "app/island_interaction.h"
#include "app/notices.h"
#include "app/overlay_windows.h"
#include "app/tick.h"
#include "app/tray.h"
#include "common/clock.h"
#include "common/home.h"
#include "common/log.h"
#include "gfx/fonts.h"
#include "intake/http_server.h"
#include "intake/socket_server.h"
#include "integration/activity/activity_scan.h"
#include "integration/activity/codex_log_monitor.h"
#include "integration/activity/token_accounting.h"
#include "integration/install/bundle_install.h"
#include "integration/terminal/terminal_focus.h"
#include "integration/usage_scan/usage_scan.h"
#include "platform/desktop_windows.h"
#include "platform/display_lost.h"
#include "platform/event_loop.h"
#include "platform/gnome_terminal.h"
#include "platform/hotkey_manager.h"
#include "platform/screen_x11.h"
#include "platform/software_rasteriser.h"
#include "session/apply_events.h"
#include "session/session_file.h"
#include "session/settings_files.h"
#include "session/store.h"

namespace havrel {

std::optional<RectF> reanchor_stored_position(const StoredRect& stored, const std::optional<NotchGeometry>& geometry)
{
    RectF r { stored.x, stored.y, stored.w, stored.h };
    if (!geometry)
        return r;
    const float sw = geometry->screen_width;
    const float sh = geometry->screen_height;
    if (r.w > sw || r.h > sh)
        return std::nullopt;
    if (r.x + r.w >= stored.screen_w - 0.5f)
        r.x = sw - r.w;
    else if (r.x <= 0.5f)
        r.x = 0;
    if (r.y + r.h >= stored.screen_h - 0.5f)
        r.y = sh - r.h;
    else if (r.y <= 0.5f)
        r.y = 0;
    r.x = std::clamp(r.x, 0.0f, std::max(sw - r.w, 0.0f));
    r.y = std::clamp(r.y, 0.0f, std::max(sh - r.h, 0.0f));
    return r;
}

namespace {

volatile sig_atomic_t quit_signal_received = 0;
// The App whose sessions a lost X server saves; none once the final save is behind.
std::atomic<App*> app_to_save { nullptr };

// Blocks SIGINT and SIGTERM in this thread and every thread started later; the loop's waits
// take them (its wait ends), so a quit from a signal saves like the other quits.
sigset_t block_quit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action { };
    action.sa_handler = [](int) { quit_signal_received = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return set;
}

// The desktop backend's window system (a connection of its own, opened here, used from the
// focus worker and the probe threads) and the sessions' recorded terminals.
void wire_desktop_terminal(DesktopTerminal& desktop, const std::shared_ptr<SessionStore>& store)
{
    desktop.target_of = [store](const std::string& id) -> std::optional<TerminalTarget> {
        for (const SessionState& session : *store->all_sessions()) {
            if (session.id == id && session.terminal)
                return TerminalTarget { *session.terminal, session.cwd };
        }
        return std::nullopt;
    };
    if (auto home = home_dir())
        desktop.home = home->string();
    auto connected = DesktopWindows::connect();
    if (!connected.ok()) {
        log_havrel("terminal focus without windows: " + connected.error());
        return;
    }
    std::shared_ptr<DesktopWindows> windows = connected.release_value();
    DesktopOps& ops = desktop.ops;
    ops.client_of = [windows](TerminalWindow window) { return windows->client_of(window); };
    ops.windows_of_pids = [windows](std::span<const std::int32_t> pids) { return windows->windows_of_pids(pids); };
    ops.pid_of = [windows](TerminalWindow window) { return windows->pid_of(window); };
    ops.title_of = [windows](TerminalWindow window) { return windows->title_of(window); };
    ops.present_gnome_terminal_screen
        = [windows](const std::string& service, const std::string& uuid, std::span<const std::int32_t> ancestors) {
              return present_gnome_terminal_screen(service, uuid, ancestors, windows->server_time());
          };
    ops.gnome_terminal_tab_titled = gnome_terminal_tab_titled;
    ops.active_window = [windows] { return windows->active_window(); };
    ops.activate = [windows](TerminalWindow window) { return windows->activate(window); };
}

void register_bundle_fonts()
{
    if (auto self = current_executable())
        register_embedded_fonts(embedded_font_dir(*self));
}

} // namespace

int run_agent()
{
    const sigset_t quit_signals = block_quit_signals();
    const Clock& clock = system_clock();

    register_bundle_fonts();
    const bool green_screen = load_green_screen_config();

    // One screen source sizes the island (through the geometry) and places its windows.
    const std::shared_ptr<ScreenSource> screen = create_x11_screen_source();
    auto geometry = std::make_shared<GeometryProvider>(screen, clock);
    install_geometry_provider(geometry);
    const auto notch = geometry->notch_geometry();

    std::optional<RectF> stored_position;
    if (auto stored = load_notch_position())
        stored_position = reanchor_stored_position(*stored, notch);

    auto store = std::make_shared<SessionStore>(clock);
    const std::optional<UnreadableSessionsFile> unreadable_sessions = load_sessions(*store);
    // No hook command's connection outlives the agent that held it: a loaded request can only
    // be answered in its terminal.
    store->keep_resolvable_only({});
    auto shortcuts = std::make_shared<ShortcutTable>(load_shortcuts());

    // A scene from the environment turns demo mode on for the life of the process; without
    // one the demo-mode file decides.
    const std::optional<DemoScene> scene = demo_scene_from_environment();
    auto demo = std::make_shared<DemoFlag>(scene ? true : load_demo_mode_config());

    auto commands = std::make_shared<ControlCommandQueue>();
    auto events = std::make_shared<StatusEventQueue>();
    auto window_frame = std::make_shared<WindowFrameSlot>();
    auto terminal_panes = std::make_shared<TerminalPaneCache>();
    // A failure has been written to standard error; the agent runs on without HTTP.
    if (auto http
        = HttpServer::start({ ControlCommandSender(commands), window_frame, terminal_panes }, default_http_port);
        http.ok())
        http.value()->detach();

    auto approvals = std::make_shared<PendingApprovals>();
    auto intake_end = std::make_shared<HookIntakeEnd>();
    SocketServerOptions socket_options;
    socket_options.end = intake_end;
    const Result<void> intake = start_socket_server(StatusEventSender(events), approvals, socket_options);

    std::thread([sender = StatusEventSender(events)] { run_codex_log_monitor(sender); }).detach();

    auto hotkey_manager = create_hotkey_manager();
    if (!hotkey_manager.ok()) {
        log_havrel("hotkey manager unavailable: " + hotkey_manager.error());
        return 0;
    }
    auto app = std::make_unique<App>(clock, clock.mono_now());
    app->hotkeys = std::make_shared<HotkeyRegistry>(hotkey_manager.release_value(), app->hotkey_ids);
    app->shortcuts = shortcuts;
    app->slot_map = std::make_shared<SlotMap>();
    register_shortcut_slots(*app->hotkeys, *shortcuts, *app->slot_map);
    show_shortcut_labels(*app);

    if (!demo->load())
        apply_scanned_logs(
            *store, scan_active_logs(activity_startup_window, TranscriptRoots::from_environment(), clock.utc_now()));
    std::thread([demo, store] { usage_activity_loop(demo, store); }).detach();
    std::thread([demo, store] { token_accounting_thread(demo, store); }).detach();

    app->commands = commands;
    app->events = events;
    app->store = store;
    app->saver = std::make_shared<SessionSaver>(*store);
    note_unreadable_sessions_file(*app, unreadable_sessions);
    app->demo = demo;
    app->window_frame = window_frame;
    app->approvals = approvals;
    app->hook_intake_end = intake_end;
    if (!intake.ok()) {
        // Said where the user looks, not only in the log: a flash as the island appears, then
        // on the small island, the Sessions tab and in the tray's tooltip.
        app->intake_notice = hook_intake_notice(intake.error());
        app->island.view = IslandView::flash(std::string(hook_intake_flash_text));
        app->island.flash_lifetime_once_shown = hook_intake_flash_lifetime;
    }
    // The X server going away ends the agent through the same final save as a quit (off the
    // main thread: as SIGTERM does).
    app_to_save.store(app.get());
    on_display_connection_lost(
        [](const std::string& display) {
            log_havrel("lost the connection to the X server " + display);
            App* saving = app_to_save.load();
            const bool saved = !saving || save_before_quit(*saving);
            if (saving)
                restore_desktop_accessibility(*saving);
            std::_Exit(saved ? 0 : 1);
        },
        [] { ::kill(::getpid(), SIGTERM); });
    app->browser_tabs = std::make_shared<BrowserTabStore>();
    app->usage_slot = std::make_shared<UsageSlot>();
    app->usage_state = std::make_shared<UsageWorkerState>(clock);
    app->start_usage_refresh = [state = app->usage_state, slot = app->usage_slot] { start_usage_worker(state, slot); };
    // Once the resident set has grown by a few megabytes (the first frames, a panel drawn for
    // the first time: new shaders compiled), the compilers' leftovers go back. The code the
    // frames run comes back after a trim, less than the growth.
    app->trim_memory = [trimmed_at = std::uint64_t(0)]() mutable {
        constexpr std::uint64_t growth = 4 << 20;
        if (trimmed_at != 0 && resident_bytes() < trimmed_at + growth)
            return;
        trim_compiler_memory();
        trimmed_at = std::max<std::uint64_t>(resident_bytes(), 1);
    };
    // Focusing, launching and the probes share one backend flag and one focus worker.
    TerminalParts terminal_parts = TerminalParts::real(terminal_panes, clock);
    wire_desktop_terminal(*terminal_parts.desktop, store);
    app->terminal = std::make_unique<TerminalFocus>(terminal_parts);
    app->terminal_poll = std::make_unique<TerminalPoll>(clock, terminal_parts, store);
    app->planning = std::make_unique<PlanningRefresh>(clock, store,
        PlanningRefresh::Hooks {
            [island = app.get()](PlanningState model) { set_planning_content(*island, std::move(model)); },
            [demo] { return demo->load(); }, demo_planning_state, PlanningRefresh::start_loader_thread });
    app->accessibility_trusted = [] { return ax_check_permission(); };
    app->switch_accessibility = [](bool on) { return on ? ax_request_permission() : ax::a11y_bus::set_enabled(false); };
    if (auto folder = state_dir()) {
        app->accessibility_record = *folder / accessibility_record_name;
        // An earlier run that ended without running code (SIGKILL, power loss) left on what
        // While Highlighting switched on.
        switch_off_recorded_accessibility(*app->accessibility_record, app->switch_accessibility);
    }
    app->embedded_typeface = load_typeface_config();
    app->green_screen = green_screen;
    app->last_generation = store->generation();
    if (demo->load())
        install_demo_at_start(*app, scene, notch, clock.utc_now(), clock.mono_now());
    if (stored_position) {
        app->island.floating = true;
        app->island.floating_position = { stored_position->x, stored_position->y };
        app->island.edge_docked = stored_position;
    }

    auto loop = create_event_loop(clock, screen);
    if (!loop.ok()) {
        log_havrel("cannot start the event loop: " + loop.error());
        const bool saved = save_before_quit(*app);
        app_to_save.store(nullptr);
        return saved ? 0 : 1;
    }
    app->create_window = [&event_loop = *loop.value()](
                             const OverlayWindowOptions& options) { return event_loop.create_window(options); };
    TickServices services { *geometry };
    create_windows(*app, *loop.value(), *geometry);
    release_rasteriser_threads_setting();
    loop.value()->take_signals_in_waits(quit_signals);
    // The hot keys' and the screen's connections are looked at in the loop's waits.
    loop.value()->watch_input(app->hotkeys->input_watch());
    if (screen)
        loop.value()->watch_input(screen->input_watch());
    for (;;) {
        if (quit_signal_received) {
            save_before_quit(*app);
            break;
        }
        // The tray's menu events are taken here; a chosen action waits on its queue for the tick.
        if (app->tray)
            app->tray->dispatch();
        tick(*app, clock.mono_now(), services);
        if (app->loop.exit)
            break;
        const MonoTime deadline = app->loop.wait_until.value_or(clock.mono_now() + std::chrono::milliseconds(100));
        for (;;) {
            bool only_redraws = true;
            for (const WindowEvent& event : loop.value()->wait_until(deadline)) {
                only_redraws = only_redraws && event.kind == WindowEvent::Kind::RedrawRequested;
                dispatch_event(*app, event, clock.mono_now());
                if (app->loop.exit)
                    break;
            }
            // The redraws this pass asked for are drawn; when drawing asked for nothing more, the
            // wait goes on to the pass's deadline without another pass first.
            const bool marked = (app->island_needs_redraw && app->island_window.window)
                || (app->diagnostics_needs_redraw && app->diagnostics_window.window)
                || (app->highlight_needs_redraw && app->highlight_window.window);
            if (app->loop.exit || !only_redraws || marked || quit_signal_received || clock.mono_now() >= deadline)
                break;
        }
        if (app->loop.exit)
            break;
    }
    // The desktop's accessibility is switched off when it was on only while highlighting, and
    // highlight mode's Space hot key is given back before the agent goes. The switch first: it
    // needs no X server, and the X server may be what ended the loop.
    restore_desktop_accessibility(*app);
    release_space_hotkey(*app);
    // Saved already: from here a lost X server only ends the process.
    app_to_save.store(nullptr);
    const int status = app->final_save_failed ? 1 : 0;
    // Windows and renderers go before the loop that owns their contexts.
    app.reset();
    return status;
}

} // namespace havrel
