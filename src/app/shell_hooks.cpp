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

} // namespace havrel
