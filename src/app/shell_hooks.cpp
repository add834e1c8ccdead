// The shell's operations that later work fills in; each does nothing until then.
#include "app/shell_hooks.h"

#include "app/app.h"

namespace havrel {

void handle_hotkey(App&, std::uint8_t)
{
}
void handle_click(App&, std::uint32_t)
{
}
void focus_session_from_ui(App&, const std::string&)
{
}
void apply_shell_command(App&, const ControlCommand&)
{
}
std::optional<std::uint8_t> shortcut_slot_for_key(App&, std::uint16_t, std::uint32_t)
{
    return std::nullopt;
}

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
void begin_note_input(App&)
{
}
void handle_overlay_event(App&, const WindowEvent&, MonoTime)
{
}

void set_hover_row(App&, std::optional<std::uint32_t>, MonoTime)
{
}
void begin_panel_drag(App&)
{
}
void drag_panel_to_pointer(App&)
{
}
void end_panel_drag(App&)
{
}
void begin_resize(App&)
{
}
void update_resize(App&)
{
}
void end_resize(App&)
{
}
void redock_to_notch(App&)
{
}

std::optional<float> measure_content(App&, const std::optional<UsageSnapshot>&, float)
{
    return std::nullopt;
}
void prepare_dot_layout(App&, float, float, const std::optional<UsageSnapshot>&)
{
}

} // namespace havrel
