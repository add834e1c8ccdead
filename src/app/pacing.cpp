// Frame pacing: what in the island moves by itself, and the island's frames (at most one per
// refresh of the screen).
#include "app/pacing.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "island/panel_geometry.h"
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

std::chrono::nanoseconds elapsed_since(MonoTime then, MonoTime now)
{
    return now < then ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - then);
}

float reveal_target(const App& app, const std::optional<NotchGeometry>& geometry)
{
    const IslandState& island = app.island;
    if (!island.reveal)
        return 0;
    if (!island.view.is_closed())
        return 1;
    if (island.floating && !floating_placement(island, geometry, app.store->all_sessions()->size()).top)
        return 1;
    return 0;
}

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

} // namespace havrel
