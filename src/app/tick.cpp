// The idle tick's order of steps and the steps that deal with queues, actions, timers, background
// work, redraws and the next wake-up. The layout and frame steps are in frame_application.cpp;
// what moves by itself and the frames' rhythm in pacing.cpp.
#include "app/tick.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "app/actions.h"
#include "app/control_commands.h"
#include "app/demo_scenes.h"
#include "app/dispatch.h"
#include "app/frame_application.h"
#include "app/island_interaction.h"
#include "app/notices.h"
#include "app/overlay_windows.h"
#include "app/reading_time.h"
#include "app/shell_hooks.h"
#include "app/tray.h"
#include "island/panel_geometry.h"
#include "island/view_modes.h"
#include "session/apply_events.h"
#include "session/session.h"
#include "session/token_history.h"

namespace havrel {

namespace {

using std::chrono::milliseconds;

bool open_on(const IslandState& island, PanelTab tab)
{
    return island.view.is_open() && island.tab == tab;
}

// Whole seconds passed since `then`; an instant ahead of now counts as not yet due.
bool whole_seconds_passed(MonoTime then, MonoTime now, std::chrono::seconds period)
{
    if (now < then)
        return false;
    // Truncates to whole seconds, so 59.9 s against a 60 s period is not yet due.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= period;
}

bool reached(const std::optional<MonoTime>& deadline, MonoTime now)
{
    // A missing deadline is never reached; one that falls exactly on now is.
    return deadline && now >= *deadline;
}

} // namespace

// Queues and input come first, so their changes reach layout and the frame in the same pass.
// Background work and redraw requests follow the frame. schedule_wakeup runs last because it reads
// the motion and flags that earlier steps set.
void tick(App& app, MonoTime now, TickServices& services)
{
    TickPass pass { app, services, now, 0, false, std::nullopt, {}, true, false };
    pass.frame_time();
    pass.frame_pass = island_frame_due(app, now);
    pass.forward_global_hotkeys();
    pass.drain_control_commands();
    pass.apply_status_events();
    pass.apply_hotkey_slots();
    pass.apply_menu_actions();
    pass.highlight_elements();
    pass.expire_view_deadlines();
    pass.save_and_sample();
    pass.advance_clocks_and_reveal();
    pass.layout_content();
    pass.apply_frame();
    pass.commit_frame();
    apply_deferred_leave(app, now);
    pass.refresh_in_background();
    pass.check_screen_change();
    pass.attention_cadence();
    pass.request_redraws();
    pass.schedule_wakeup();
}

bool save_before_quit(App& app)
{
    // Runs before the final drain, so events the hook intake delivers within its limit are in the
    // queue when it is emptied.
    if (app.hook_intake_end)
        app.hook_intake_end->finish(hook_intake_end_limit);
    const bool demo = app.demo_mode();
    // The queue is emptied even in demo mode, but events are applied only outside it.
    while (auto event = app.events->try_recv()) {
        if (!demo)
            apply_status_event(*app.store, *event, app.clock.utc_now());
    }
    // Having no saver counts as saved; the outcome is also kept in final_save_failed.
    const bool saved = !app.saver || app.saver->persist_sessions_if_dirty(demo ? DemoMode::On : DemoMode::Off);
    app.final_save_failed = !saved;
    return saved;
}

void TickPass::frame_time()
{
    // Seconds since the previous tick, e.g. 16 ms gives 0.016. advance_clocks_and_reveal turns
    // this into the reveal step.
    dt = std::chrono::duration<float>(elapsed_since(app.last_tick, now)).count();
    app.last_tick = now;
}

void TickPass::forward_global_hotkeys()
{
    if (app.hotkeys)
        app.hotkeys->forward_pressed();
}

void TickPass::drain_control_commands()
{
    havrel::drain_control_commands(app, now);
}

void TickPass::apply_status_events()
{
    std::vector<std::string> applied_requests;
    while (auto event = app.events->try_recv()) {
        // In demo mode, events are taken off the queue but never touch the store.
        if (app.demo_mode())
            continue;
        // A busy status clears attention; any other status marks attention needed as of now.
        const bool busy = is_busy_status(event->status);
        // Collects the tool-use ids of requests now waiting for approval, so approval_watch can
        // match them after the loop.
        if (event->status == waiting_for_approval_status && event->tool_use_id)
            applied_requests.push_back(*event->tool_use_id);
        apply_status_event(*app.store, *event, app.clock.utc_now());
        // The session list is read after the event is applied, so the attention step sees the new
        // state.
        auto sessions = app.store->all_sessions();
        if (busy)
            on_attention_cleared(app.island, *sessions);
        else
            on_attention_needed(app.island, *sessions, now);
        app.island_needs_redraw = true;
    }
    if (app.approvals)
        app.approval_watch.after_pass(*app.store, applied_requests, *app.approvals, !app.demo_mode());
}

void TickPass::apply_hotkey_slots()
{
    while (auto id = app.hotkey_ids->try_recv()) {
        // The space hot key bypasses the slot map. It opens note input only in highlight mode, and
        // only when no note is already open.
        if (app.space_hotkey_id && *id == *app.space_hotkey_id) {
            if (app.island.highlight_mode && !app.note_input)
                begin_note_input(app);
            continue;
        }
        std::optional<std::uint8_t> slot;
        // The slot is copied out under the slot map's mutex, so handle_hotkey runs without holding
        // the lock.
        if (app.slot_map) {
            std::lock_guard lock(app.slot_map->mutex);
            auto found = app.slot_map->slots.find(*id);
            if (found != app.slot_map->slots.end())
                slot = found->second;
        }
        if (slot)
            handle_hotkey(app, *slot);
    }
}

void TickPass::apply_menu_actions()
{
    IslandState& island = app.island;
    while (auto action = app.menu_actions->try_recv()) {
        // Any menu action cancels an automatic open and its pending auto-close.
        island.auto_opened = false;
        island.auto_close_deadline.reset();
        const bool was_open = island.view.is_open();
        switch (*action) {
        case MenuAction::FocusNext: {
            auto unread = app.store->unread_sessions();
            // The first unread session is focused. With none, the expanded panel opens on the
            // Sessions tab instead.
            if (!unread->empty()) {
                focus_session_from_ui(app, unread->front().id);
                app.island_needs_redraw = true;
                break;
            }
            const bool tab_changed = island.tab != PanelTab::Sessions;
            island.view = IslandView::expanded();
            island.flash_deadline.reset();
            island.mini_deadline.reset();
            // Scroll is reset only on a tab change, so reopening the same tab keeps its position.
            if (tab_changed)
                island.scroll_offset = 0;
            island.tab = PanelTab::Sessions;
            island.plan_attention = false;
            // A panel already open on another tab is laid out and drawn now; otherwise a redraw is
            // left for the frame step.
            if (was_open && tab_changed)
                relayout_and_render(app);
            else
                app.island_needs_redraw = true;
            break;
        }
        case MenuAction::Planning: {
            island.hold_open = false;
            const bool tab_changed = island.tab != PanelTab::Plan;
            if (tab_changed)
                island.scroll_offset = 0;
            island.tab = PanelTab::Plan;
            island.view = IslandView::expanded();
            island.flash_deadline.reset();
            island.mini_deadline.reset();
            if (was_open && tab_changed) {
                relayout_and_render(app);
            } else {
                // The expanded layout is recomputed even without a tab switch, so the plan panel's
                // size is current for the next frame.
                relayout_expanded(app);
                app.island_needs_redraw = true;
            }
            break;
        }
        case MenuAction::BrowserTabs:
            app.island_needs_redraw = true;
            break;
        case MenuAction::LaunchTerminal:
            launch_terminal_from_tray(app);
            app.island_needs_redraw = true;
            break;
        case MenuAction::SlowMotion:
            island.slow_motion = !island.slow_motion;
            app.island_needs_redraw = true;
            break;
        case MenuAction::DismissAll:
            app.store->mark_all_read();
            refresh_geometry(app);
            close_island(island);
            relayout_expanded(app);
            app.island_needs_redraw = true;
            break;
        case MenuAction::Settings:
            open_settings_app(app);
            app.island_needs_redraw = true;
            break;
        case MenuAction::Quit:
            // The rest of the pass still runs; the loop ends before the next one.
            save_before_quit(app);
            app.loop.exit = true;
            app.island_needs_redraw = true;
            break;
        }
    }
}

void TickPass::highlight_elements()
{
    // The question before switching accessibility on goes with the open panel that asked it.
    if (app.island.accessibility_consent && app.island.view.kind != IslandView::Kind::Expanded)
        app.island.accessibility_consent = false;
    if (!app.island.highlight_mode)
        return;
    // Throttled when the last highlight was under 50 ms ago, or when its stamp is ahead of now. A
    // pass 30 ms after the last one skips; one at 50 ms highlights again.
    const bool throttled = app.highlight_throttle
        && (now < *app.highlight_throttle || now - *app.highlight_throttle < std::chrono::milliseconds(50));
    if (!app.note_input && !throttled) {
        app.highlight_throttle = now;
        highlight_element_under_pointer(app, now);
    }
    // Answers are collected every highlight-mode pass, even when throttled or while a note is
    // being typed.
    take_highlight_answers(app);
}

void TickPass::expire_view_deadlines()
{
    IslandState& island = app.island;
    // At most one of the flash and mini deadlines expires per pass, and each clears only its own
    // deadline.
    if (island.view.kind == IslandView::Kind::Flash && reached(island.flash_deadline, now)) {
        island.view = IslandView::closed();
        island.flash_deadline.reset();
        app.island_needs_redraw = true;
    } else if (island.view.is_mini() && reached(island.mini_deadline, now)) {
        island.view = IslandView::closed();
        island.mini_deadline.reset();
        app.island_needs_redraw = true;
    }
}

// Hashes the session id's bytes and mixes in a five-second bucket of the clock. The value
// therefore holds steady within a bucket and differs between sessions. The range is 2200 to 3223,
// or 1400 to 2423 while compacting.
std::uint32_t demo_token_count(std::string_view session_id, std::int64_t unix_seconds, bool compacting)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : session_id) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    const std::uint32_t h = std::uint32_t(hash);
    // Every second within one five-second span, e.g. 1000 through 1004, gives the same bucket,
    // 200.
    const std::uint32_t q = std::uint32_t(unix_seconds / 5);
    const std::uint32_t mixed = (h ^ q) * 435u;
    return (compacting ? 1400u : 2200u) + ((mixed >> 19) % 1024u);
}

void TickPass::save_and_sample()
{
    const bool demo = app.demo_mode();
    // The hand-off happens only outside demo mode; the save-failure follow-up runs in both modes.
    if (!demo && app.saver)
        app.saver->hand_off_if_due(DemoMode::Off);
    follow_save_failure(app);
    const std::uint64_t generation = app.store->generation();
    // Any store change since the last pass shows up as a new generation and asks for a redraw.
    if (generation != app.last_generation) {
        app.last_generation = generation;
        app.island_needs_redraw = true;
    }
    // The rest runs only in demo mode, at most once per demo_token_sample_period.
    if (!demo || !whole_seconds_passed(app.last_demo_token_sample, now, demo_token_sample_period))
        return;
    app.last_demo_token_sample = now;
    const UtcTime utc = app.clock.utc_now();
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(utc.time_since_epoch()).count();
    auto sessions = app.store->all_sessions();
    for (const SessionState& s : *sessions) {
        const bool compacting = s.phase.is(PhaseKind::Compacting);
        // Only compacting or processing sessions get a sample.
        if (!compacting && !s.phase.is(PhaseKind::Processing))
            continue;
        const std::uint32_t tokens = demo_token_count(s.id, t, compacting);
        app.store->record_token_sample(s.id, utc, tokens, s.phase);
    }
}

void TickPass::advance_clocks_and_reveal()
{
    IslandState& island = app.island;
    if (app.demo_scene)
        advance_demo_scene_clocks(app, now);

    const float target = reveal_target(app, services.geometry.notch_geometry());
    // A full reveal takes 0.16 s, or 0.64 s in slow motion. With dt 0.016, each pass moves 0.1
    // toward the target.
    const float rate = dt / (island.slow_motion ? 0.64f : 0.16f);
    const float before = island.reveal_progress;
    // Steps toward the target from either side and clamps at it, so it never overshoots.
    if (island.reveal_progress < target)
        island.reveal_progress = std::min(island.reveal_progress + rate, target);
    else if (island.reveal_progress > target)
        island.reveal_progress = std::max(island.reveal_progress - rate, target);
    // Changes of 0.001 or less don't ask for a redraw, which lets a settled reveal stop drawing.
    if (std::fabs(island.reveal_progress - before) > 0.001f)
        app.island_needs_redraw = true;

    // An auto-close that comes due while the pointer is inside waits until the pointer leaves.
    if (reached(island.auto_close_deadline, now) && !island.pointer_inside) {
        refresh_geometry(app);
        close_island(island);
        island.auto_opened = false;
        island.auto_close_deadline.reset();
        app.island_needs_redraw = true;
    }
    // Every step that closes the island has run: a closed island gives back the keyboard focus
    // that a click into it took.
    if (island.view.is_closed() && app.island_window.window)
        app.island_window.window->release_focus();
}

bool TickPass::nothing_animates() const
{
    const IslandState& island = app.island;
    const float target = reveal_target(app, services.geometry.notch_geometry());
    // Idle means the spring is at rest, the reveal is within 0.001 of its target, and no frame is
    // deferred.
    return !island.spring.is_moving() && std::fabs(island.reveal_progress - target) <= 0.001f && !island.deferred_frame;
}

void TickPass::refresh_in_background()
{
    // Background work runs only while idle and outside demo mode.
    if (!nothing_animates() || app.demo_mode())
        return;
    if (whole_seconds_passed(app.last_usage_refresh, now, usage_refresh_period)) {
        app.last_usage_refresh = now;
        if (app.start_usage_refresh)
            app.start_usage_refresh();
    }
    if (app.terminal_poll) {
        const bool shown = open_on(app.island, PanelTab::Sessions);
        // The poll is told whether the Sessions tab is on screen.
        TerminalPollOutcome outcome = app.terminal_poll->poll_iterm(shown ? SessionsTab::Shown : SessionsTab::Hidden);
        if (const auto& confirmed = outcome.focus_move) {
            // From the marker shown at that instant (the requested session when there is none) to
            // the session whose terminal now has the focus.
            FocusMarker from = focus_marker(app, confirmed->start);
            if (std::holds_alternative<FocusMarker::None>(from.value))
                from = { FocusMarker::Target { confirmed->pending_id } };
            app.island.focus_move
                = FocusMove { std::move(from), { FocusMarker::Focused { confirmed->to } }, confirmed->start,
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(confirmed->duration) };
        }
        // The focused and pending ids are copied on every poll, whether or not anything moved.
        app.island.focused_session_id = app.terminal_poll->current_session_id();
        app.island.focus_target_id = app.terminal_poll->pending_focus_id();
        if (outcome.redraw)
            app.island_needs_redraw = true;
    }
    if (app.planning)
        app.planning->refresh_planning(PlanningLoad::IfDue);
    if (app.trim_memory && whole_seconds_passed(app.last_memory_check, now, memory_check_period)) {
        app.last_memory_check = now;
        app.trim_memory();
    }
    if (whole_seconds_passed(app.last_sweep, now, sweep_period)) {
        app.last_sweep = now;
        const std::uint64_t before = app.store->generation();
        // The sweep is given the live terminal ids; a changed generation shows it altered the
        // store.
        app.store->sweep_sessions(app.live_terminal_ids(), app.clock.utc_now());
        if (app.store->generation() != before)
            app.island_needs_redraw = true;
    }
}

void TickPass::attention_cadence()
{
    IslandState& island = app.island;
    motion = island_motion(app, now, services.geometry.notch_geometry());
    // While pulsing or busy, and not dragging, a redraw is asked for at most every 33 ms.
    const bool wanted = !island.is_dragging() && (motion.pulse || motion.busy);
    if (wanted) {
        // For example, with the last cadence redraw at 0 ms, a pass at 20 ms skips and one at 33
        // ms redraws.
        if (!(app.cadence_time && elapsed_since(*app.cadence_time, now) < milliseconds(33))) {
            app.island_needs_redraw = true;
            app.cadence_time = now;
        }
    } else {
        // Resetting means the next cadence start asks for a redraw at once.
        app.cadence_time.reset();
    }
    if (motion.slow && (!app.last_frame_at || elapsed_since(*app.last_frame_at, now) >= slow_refresh_period))
        app.island_needs_redraw = true;
    // Answer buttons drawn dimmed are drawn again once they take clicks.
    if (const auto live_at = answers_turn_live_at(app.shown_requests);
        live_at && now >= *live_at && !island.spring.is_moving())
        app.island_needs_redraw = true;
    // A finished focus move is dropped and the island is drawn once more without it.
    if (island.focus_move && elapsed_since(island.focus_move->start, now) >= island.focus_move->duration) {
        island.focus_move.reset();
        app.island_needs_redraw = true;
    }
    if (motion.smooth)
        app.island_needs_redraw = true;
}

void TickPass::request_redraws()
{
    // A mark is cleared only when it is acted on, so an island redraw that is not yet due stays
    // marked for a later pass.
    auto request = [](WindowSlot& slot, bool& mark) {
        if (!mark)
            return;
        if (slot.window)
            slot.window->request_redraw();
        mark = false;
    };
    // The island draws at most one frame per refresh of the screen; a redraw asked for
    // sooner waits for its turn.
    if (app.island_window.window && app.island_needs_redraw && island_frame_due(app, now))
        island_frame_requested = true;
    // Without an island window, the mark is simply cleared; with one, it waits until a frame is
    // due.
    if (!app.island_window.window || island_frame_due(app, now))
        request(app.island_window, app.island_needs_redraw);
    request(app.diagnostics_window, app.diagnostics_needs_redraw);
    request(app.highlight_window, app.highlight_needs_redraw);
}

void TickPass::schedule_wakeup()
{
    const IslandState& island = app.island;
    const bool probe_current_idle = !app.terminal_poll || !app.terminal_poll->current_probe_outstanding();
    const bool probe_list_idle = !app.terminal_poll || !app.terminal_poll->list_probe_outstanding();

    // The base wait is 100 ms. It drops to 33 ms while pulsing, or 50 ms while a terminal probe is
    // outstanding.
    milliseconds period { 100 };
    if (motion.pulse)
        period = milliseconds(33);
    else if (!probe_current_idle || !probe_list_idle)
        period = milliseconds(50);

    std::chrono::nanoseconds wait = period;
    auto shorten_to = [&](MonoTime deadline) {
        // A deadline at or before now shortens the wait to zero.
        wait = std::min(wait, deadline <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(deadline - now));
    };
    auto shorten_by = [&](std::chrono::nanoseconds d) { wait = std::min(wait, d); };
    // Something moves, or a redraw waits for its turn: the next frame. One asked for in this
    // pass is drawn right after it; the one after comes a refresh later.
    MonoTime next_frame = app.next_frame_at;
    if (island_frame_requested)
        next_frame = std::max(next_frame, now + services.geometry.frame_interval());
    if (motion.smooth || (app.island_needs_redraw && app.island_window.window))
        shorten_to(next_frame);
    // The deadlines count only while the pass they are due in has something to do: a passed
    // auto-close waits for the pointer to leave (an event that wakes the loop by itself), and
    // a mini deadline closes only the MiniExpanded card.
    if (island.auto_close_deadline && !island.pointer_inside)
        shorten_to(*island.auto_close_deadline);
    if (island.mini_deadline && island.view.is_mini())
        shorten_to(*island.mini_deadline);
    if (const auto live_at = answers_turn_live_at(app.shown_requests); live_at && now < *live_at)
        shorten_to(*live_at);
    if (island.hover.start && elapsed_since(*island.hover.start, now) < hover_intent_delay)
        shorten_to(*island.hover.start + hover_intent_delay);
    if (motion.slow && app.last_frame_at)
        shorten_to(*app.last_frame_at + slow_refresh_period);
    if (island.highlight_mode)
        shorten_by(milliseconds(16));
    // The check on now also skips a refresh stamp that lies in the future.
    if (elapsed_since(app.last_usage_refresh, now) < usage_refresh_period && now >= app.last_usage_refresh)
        shorten_to(app.last_usage_refresh + usage_refresh_period);
    if (app.terminal_poll) {
        // The current-probe interval counts only when a focus target exists or the Sessions tab is
        // open, and no probe is outstanding.
        if ((island.focus_target_id || open_on(island, PanelTab::Sessions)) && probe_current_idle) {
            const MonoTime start = app.terminal_poll->last_current_probe_start();
            if (now >= start && now - start < current_probe_interval)
                shorten_to(start + current_probe_interval);
        }
        if (probe_list_idle) {
            const MonoTime start = app.terminal_poll->last_list_probe_start();
            if (now >= start && now - start < list_probe_interval)
                shorten_to(start + list_probe_interval);
        }
    }
    // For example, with a 100 ms period and a mini deadline 40 ms away, the loop wakes 40 ms from
    // now.
    app.loop.wait_until = now + wait;
}

} // namespace havrel
