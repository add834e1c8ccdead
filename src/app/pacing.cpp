// Frame pacing: what in the island moves by itself, the redraws it asks for, the frames those
// may draw (at most one per refresh of the screen) and the next wake-up.
#include <algorithm>
#include <cmath>

#include "app/actions.h"
#include "app/tick.h"
#include "island/panel_interaction.h"
#include "island/presentation.h"
#include "island/status_dots.h"
#include "island/view_modes.h"

namespace havrel {

namespace {

using std::chrono::milliseconds;

// A frame may come this much before its due instant: the loop's timer wakes up to a
// millisecond early, and a frame put off for that would cost a second wake-up.
constexpr milliseconds frame_slack { 2 };

bool slot_usage_complete(const App& app)
{
    return app.usage_slot && app.usage_slot->has_both_meters();
}

bool open_on(const IslandState& island, PanelTab tab)
{
    return island.view.is_open() && island.tab == tab;
}

bool usage_list_scrolls(const IslandState& island)
{
    return open_on(island, PanelTab::Usage) && island.scroll_offset + 6 < island.max_scroll;
}

bool is_busy(const SessionState& s)
{
    return s.phase.is(PhaseKind::Processing) || s.phase.is(PhaseKind::Compacting);
}

bool hover_fading_in(const IslandState& island, MonoTime now)
{
    if (!island.hover.start)
        return false;
    const auto e = elapsed_since(*island.hover.start, now);
    return e >= hover_intent_delay && e < hover_intent_delay + hover_fade;
}

bool hover_fading_out(const IslandState& island, MonoTime now)
{
    return island.hover.fade_out && elapsed_since(*island.hover.fade_out, now) < hover_fade;
}

SessionList focusable(const App& app)
{
    return app.store->focusable_sessions(app.live_terminal_ids());
}

bool reveal_moving(const App& app, const std::optional<NotchGeometry>& geometry)
{
    return std::fabs(app.island.reveal_progress - reveal_target(app, geometry)) > 0.001f;
}

} // namespace

bool island_frame_animating(const App& app, MonoTime now)
{
    const IslandState& island = app.island;
    const auto sessions = app.store->all_sessions();
    return island.spring.is_moving() || any_session_needs_attention(island, *sessions)
        || (island.focus_target_id && selection_highlight_pending(island, focusable(app)))
        || (open_on(island, PanelTab::Sessions) && island.focus_move)
        || usage_data_incomplete(island, slot_usage_complete(app)) || usage_list_scrolls(island)
        || reveal_moving(app, notch_geometry()) || hover_fading_in(island, now) || hover_fading_out(island, now);
}

IslandMotion island_motion(const App& app, MonoTime now, const std::optional<NotchGeometry>& geometry)
{
    const IslandState& island = app.island;
    IslandMotion motion;
    motion.smooth = island.spring.is_moving() || reveal_moving(app, geometry) || island.deferred_frame
        || (open_on(island, PanelTab::Sessions) && island.focus_move) || hover_fading_in(island, now)
        || hover_fading_out(island, now);
    motion.pulse = app.demo_scene.has_value();
    if (app.hidden)
        return motion;
    const auto sessions = app.store->all_sessions();
    // Status dots of the sessions shown pulse; a busy session sways the gauges' needles and
    // its waveform's newest bar. An idle session that is not shown moves nothing.
    for (const SessionState* s : visible_sessions(*sessions, app.live_terminal_ids())) {
        if (phase_pulses(s->phase.kind()))
            motion.pulse = true;
    }
    motion.busy = std::any_of(sessions->begin(), sessions->end(), is_busy);
    // The open panel's limit meters run a placeholder until both meters have data.
    if (island.view.is_open() && !slot_usage_complete(app))
        motion.pulse = true;
    // The open panel and the card show times counted in whole seconds and 5-second waveform
    // buckets.
    motion.slow = !island.view.is_closed();
    return motion;
}

bool island_frame_due(const App& app, MonoTime now)
{
    return now + frame_slack >= app.next_frame_at;
}

void note_island_frame(App& app, MonoTime now, std::chrono::nanoseconds interval)
{
    // A frame that was due makes the next one due a refresh after it (after the instant it was
    // due, when it came early by the timer's slack), so frames keep to the screen's rhythm and
    // never come faster. One drawn before that (a second in the same pass, or at once for a
    // click) leaves the rhythm as it is.
    if (island_frame_due(app, now))
        app.next_frame_at = std::max(now, app.next_frame_at) + interval;
    app.last_frame_at = now;
}

void TickPass::attention_cadence()
{
    IslandState& island = app.island;
    motion = island_motion(app, now, services.geometry.notch_geometry());
    const bool wanted = !island.is_dragging() && (motion.pulse || motion.busy);
    if (wanted) {
        if (!(app.cadence_time && elapsed_since(*app.cadence_time, now) < milliseconds(33))) {
            app.island_needs_redraw = true;
            app.cadence_time = now;
        }
    } else {
        app.cadence_time.reset();
    }
    if (motion.slow && (!app.last_frame_at || elapsed_since(*app.last_frame_at, now) >= slow_refresh_period))
        app.island_needs_redraw = true;
    // Answer buttons drawn dimmed are drawn again once they take clicks.
    if (const auto live_at = answers_turn_live_at(app); live_at && now >= *live_at && !island.spring.is_moving())
        app.island_needs_redraw = true;
    if (island.focus_move && elapsed_since(island.focus_move->start, now) >= island.focus_move->duration) {
        island.focus_move.reset();
        app.island_needs_redraw = true;
    }
    if (motion.smooth)
        app.island_needs_redraw = true;
}

void TickPass::request_redraws()
{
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

    milliseconds period { 100 };
    if (motion.pulse)
        period = milliseconds(33);
    else if (!probe_current_idle || !probe_list_idle)
        period = milliseconds(50);

    std::chrono::nanoseconds wait = period;
    auto shorten_to = [&](MonoTime deadline) {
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
    if (const auto live_at = answers_turn_live_at(app); live_at && now < *live_at)
        shorten_to(*live_at);
    if (island.hover.start && elapsed_since(*island.hover.start, now) < hover_intent_delay)
        shorten_to(*island.hover.start + hover_intent_delay);
    if (motion.slow && app.last_frame_at)
        shorten_to(*app.last_frame_at + slow_refresh_period);
    if (island.highlight_mode)
        shorten_by(milliseconds(16));
    if (elapsed_since(app.last_usage_refresh, now) < usage_refresh_period && now >= app.last_usage_refresh)
        shorten_to(app.last_usage_refresh + usage_refresh_period);
    if (app.terminal_poll) {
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
    app.loop.wait_until = now + wait;
}

} // namespace havrel
