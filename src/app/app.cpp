// The App record's start values.
#include "app/app.h"

namespace havrel {

App::App(const Clock& clock_, MonoTime start)
    : clock(clock_)
    , commands(std::make_shared<ControlCommandQueue>())
    , events(std::make_shared<StatusEventQueue>())
    , hotkey_ids(std::make_shared<HotkeyIdQueue>())
    , menu_actions(std::make_shared<MenuActionQueue>())
    , animation_start(start)
    , last_tick(start)
    // The first pass refreshes usage and sweeps at once.
    , last_usage_refresh(start - usage_refresh_period)
    , last_sweep(start - sweep_period)
    , last_demo_token_sample(start - demo_token_sample_period)
    , last_memory_check(start)
    , demo_scene_start(start)
{
}

IslandSurface App::surface()
{
    return { island_window.window.get(), island_window.renderer.get(), window_frame.get() };
}

} // namespace havrel
