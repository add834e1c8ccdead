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

void unregister_hotkey(App&, std::uint32_t)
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

} // namespace havrel
