// The operations of the shell that the tick, the window events and the actions call on behalf
// of the tray, the demo scenes, the island content and highlight mode. Until those are built
// each one here does nothing (or answers "nothing"), so the tick and the event dispatch run
// their whole sequence today.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "integration/usage_snapshot.h"
#include "platform/event_loop.h"

namespace havrel {

struct App;

// Tray, settings launcher and terminal launch.
void build_tray(App& app);
void open_settings_app(App& app);
void launch_terminal(App& app);

// Demo data and scenes.
void apply_demo_data(App& app);
void advance_demo_scene_clocks(App& app, MonoTime now);

// Highlight mode: one throttled look at the element under the pointer.
void highlight_element_under_pointer(App& app, MonoTime now);
// Events of the diagnostics and highlight windows.
void handle_overlay_event(App& app, const WindowEvent& event, MonoTime now);

// Island content (island_render.cpp): the height of the open panel's laid-out panels at a
// content width (the panel's width less both side insets), built in a fresh scene at the
// window's scale with 10,000 pt of room; none (no island window or renderer) keeps the first
// estimate. And the session-dot layout for the scene.
std::optional<float> measure_panel_layout(App& app, const std::optional<UsageSnapshot>& usage, float content_width);
void prepare_dot_layout(App& app, float width, float height, const std::optional<UsageSnapshot>& usage);

} // namespace havrel
