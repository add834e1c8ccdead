// The shell's operations that later work fills in; each does nothing until then.
#include "app/shell_hooks.h"

#include "app/app.h"

namespace havrel {

void build_tray(App& app)
{
    // The tray owns the menu-action sender from here on.
    app.menu_sender_taken = true;
}
void open_settings_app(App&)
{
}
void launch_terminal(App&)
{
}

void apply_demo_data(App&)
{
}
void advance_demo_scene_clocks(App&, MonoTime)
{
}

void highlight_element_under_pointer(App&, MonoTime)
{
}
void handle_overlay_event(App&, const WindowEvent&, MonoTime)
{
}

std::optional<float> measure_panel_layout(App&, const std::optional<UsageSnapshot>&, float)
{
    return std::nullopt;
}
void prepare_dot_layout(App&, float, float, const std::optional<UsageSnapshot>&)
{
}
std::optional<std::string> displayed_session_id(App& app, std::size_t row)
{
    // Ungrouped, the Sessions list shows the focusable sessions in snapshot order.
    const SessionList sessions = app.store->focusable_sessions(app.live_terminal_ids());
    if (row >= sessions.size())
        return std::nullopt;
    return sessions[row].id;
}
std::optional<std::string> card_session_id(App& app)
{
    const auto sessions = app.store->all_sessions();
    if (const SessionState* waiting = first_awaiting_approval(*sessions))
        return waiting->id;
    // Else the latest-updated session that is unread or waiting for input.
    const SessionState* latest = nullptr;
    for (const SessionState& s : *sessions) {
        if (s.phase.is(PhaseKind::Ended) || !(s.is_unread || s.phase.is(PhaseKind::WaitingForInput)))
            continue;
        if (!latest || s.last_update >= latest->last_update)
            latest = &s;
    }
    return latest ? std::optional<std::string>(latest->id) : std::nullopt;
}

} // namespace havrel
