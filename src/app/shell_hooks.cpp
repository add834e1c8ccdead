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

void unregister_hotkey(App&, std::uint32_t)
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
