// Frame pacing: the attention cadence, the redraw requests and the next wake-up.
#include <algorithm>
#include <cmath>

#include "app/tick.h"
#include "island/panel_interaction.h"
#include "island/view_modes.h"

namespace havrel {

namespace {

using std::chrono::milliseconds;

bool usage_complete(const std::optional<UsageSnapshot>& usage)
{
    return usage && usage->claude_block && usage->codex_limit;
}

bool open_on(const IslandState& island, PanelTab tab)
{
    return island.view.is_open() && island.tab == tab;
}

bool usage_list_scrolls(const IslandState& island)
{
    return open_on(island, PanelTab::Usage) && island.scroll_offset + 6 < island.max_scroll;
}

bool busy_session(const SessionList& sessions)
{
    return std::any_of(sessions.begin(), sessions.end(),
        [](const SessionState& s) { return s.phase.is(PhaseKind::Processing) || s.phase.is(PhaseKind::Compacting); });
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
    const IdSet* live = app.iterm && app.iterm->live_session_ids() ? &*app.iterm->live_session_ids() : nullptr;
    return app.store->focusable_sessions(live);
}

} // namespace

bool island_frame_animating(const App& app, MonoTime now)
{
    const IslandState& island = app.island;
    const auto sessions = app.store->all_sessions();
    return island.spring.is_moving() || any_session_needs_attention(island, *sessions)
        || (island.focus_target_id && selection_highlight_pending(island, focusable(app)))
        || (open_on(island, PanelTab::Sessions) && island.focus_move)
        || usage_data_incomplete(island, usage_complete(app.usage_slot ? app.usage_slot->copy() : std::nullopt))
        || usage_list_scrolls(island)
        || std::fabs(island.reveal_progress - reveal_target(app, notch_geometry())) > 0.001f
        || hover_fading_in(island, now) || hover_fading_out(island, now);
}

void TickPass::attention_cadence()
{
    IslandState& island = app.island;
    const auto sessions = app.store->all_sessions();
    bool wanted = false;
    if (!island.is_dragging()) {
        wanted = any_session_needs_attention(island, *sessions)
            || (island.focus_target_id && selection_highlight_pending(island, focusable(app)))
            || (open_on(island, PanelTab::Sessions) && island.has_focus_marker())
            || (island.view.is_open() && !usage_complete(app.usage_slot ? app.usage_slot->copy() : std::nullopt))
            || usage_list_scrolls(island) || busy_session(*sessions);
    }
    if (wanted) {
        if (!(app.cadence_time && elapsed_since(*app.cadence_time, now) < milliseconds(33))) {
            app.island_needs_redraw = true;
            app.cadence_time = now;
        }
    } else {
        app.cadence_time.reset();
    }
    if (hover_fading_in(island, now) || hover_fading_out(island, now))
        app.island_needs_redraw = true;
    if (island.focus_move && elapsed_since(island.focus_move->start, now) >= island.focus_move->duration) {
        island.focus_move.reset();
        app.island_needs_redraw = true;
    }
    if (island.spring.is_moving()
        || std::fabs(island.reveal_progress - reveal_target(app, services.geometry.notch_geometry())) > 0.001f
        || (open_on(island, PanelTab::Sessions) && island.has_focus_marker()))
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
    request(app.island_window, app.island_needs_redraw);
    request(app.diagnostics_window, app.diagnostics_needs_redraw);
    request(app.highlight_window, app.highlight_needs_redraw);
}

void TickPass::schedule_wakeup()
{
    const IslandState& island = app.island;
    const auto sessions = app.store->all_sessions();
    const bool probe_current_idle = !app.iterm || !app.iterm->current_probe_outstanding();
    const bool probe_list_idle = !app.iterm || !app.iterm->list_probe_outstanding();

    milliseconds period { 100 };
    if (island.spring.is_moving()
        || std::fabs(island.reveal_progress - reveal_target(app, services.geometry.notch_geometry())) > 0.001f
        || island.deferred_frame || (open_on(island, PanelTab::Sessions) && island.has_focus_marker())
        || hover_fading_in(island, now) || hover_fading_out(island, now)) {
        period = milliseconds(4);
    } else if (any_session_needs_attention(island, *sessions)
        || (island.focus_target_id && selection_highlight_pending(island, focusable(app)))
        || usage_data_incomplete(island, usage_complete(app.usage_slot ? app.usage_slot->copy() : std::nullopt))
        || usage_list_scrolls(island) || app.demo_scene) {
        period = milliseconds(33);
    } else if (!probe_current_idle || !probe_list_idle) {
        period = milliseconds(50);
    }

    std::chrono::nanoseconds wait = period;
    auto shorten_to = [&](MonoTime deadline) {
        wait = std::min(wait, deadline <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(deadline - now));
    };
    auto shorten_by = [&](std::chrono::nanoseconds d) { wait = std::min(wait, d); };
    if (island.auto_close_deadline)
        shorten_to(*island.auto_close_deadline);
    if (island.mini_deadline)
        shorten_to(*island.mini_deadline);
    if (island.hover.start) {
        const auto e = elapsed_since(*island.hover.start, now);
        if (e < hover_intent_delay)
            shorten_to(*island.hover.start + hover_intent_delay);
        else if (e < hover_intent_delay + hover_fade)
            shorten_by(milliseconds(4));
    }
    if (hover_fading_out(island, now))
        shorten_by(milliseconds(4));
    if (island.highlight_mode)
        shorten_by(milliseconds(16));
    if (elapsed_since(app.last_usage_refresh, now) < usage_refresh_period && now >= app.last_usage_refresh)
        shorten_to(app.last_usage_refresh + usage_refresh_period);
    if (app.iterm) {
        if ((island.focus_target_id || open_on(island, PanelTab::Sessions)) && probe_current_idle) {
            const MonoTime start = app.iterm->last_current_probe_start();
            if (now >= start && now - start < current_probe_interval)
                shorten_to(start + current_probe_interval);
        }
        if (probe_list_idle) {
            const MonoTime start = app.iterm->last_list_probe_start();
            if (now >= start && now - start < list_probe_interval)
                shorten_to(start + list_probe_interval);
        }
    }
    app.loop.wait_until = now + wait;
}

} // namespace havrel
