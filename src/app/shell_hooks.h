// The operations of the shell that the tick and the window events call on behalf of the
// actions, the hot keys, the tray, the demo scenes, panel interaction, the island content and
// highlight mode. Until those are built each one here does nothing (or answers "nothing"), so
// the tick and the event dispatch run their whole sequence today.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "integration/usage_snapshot.h"
#include "platform/event_loop.h"

namespace havrel {

struct App;
struct ControlCommand;

// Click, key and hot-key actions.
void handle_hotkey(App& app, std::uint8_t slot);
void handle_click(App& app, std::uint32_t action);
void focus_session_from_ui(App& app, const std::string& session_id);
// The control commands other than Notify and ClearSessions.
void apply_shell_command(App& app, const ControlCommand& command);
// The shortcut slot whose key combination is this key (macOS virtual key code) with these
// modifier bits; none when no slot matches.
std::optional<std::uint8_t> shortcut_slot_for_key(App& app, std::uint16_t key, std::uint32_t modifiers);

// Tray, settings launcher and terminal launch.
void build_tray(App& app);
void open_settings_app(App& app);
void launch_terminal(App& app);

// Demo data and scenes.
void apply_demo_data(App& app);
void advance_demo_scene_clocks(App& app, MonoTime now);

// Highlight mode: one throttled look at the element under the pointer; note input.
void highlight_element_under_pointer(App& app, MonoTime now);
void begin_note_input(App& app);
// Events of the diagnostics and highlight windows.
void handle_overlay_event(App& app, const WindowEvent& event, MonoTime now);

// Panel interaction: hover, drag, resize, the return to the notch.
void set_hover_row(App& app, std::optional<std::uint32_t> region, MonoTime now);
void begin_panel_drag(App& app);
void drag_panel_to_pointer(App& app);
void end_panel_drag(App& app);
void begin_resize(App& app);
void update_resize(App& app);
void end_resize(App& app);
void redock_to_notch(App& app);

// Island content: the measured height of the open panel at a width (none: keep the first
// estimate), and the session-dot layout for the scene.
std::optional<float> measure_content(App& app, const std::optional<UsageSnapshot>& usage, float width);
void prepare_dot_layout(App& app, float width, float height, const std::optional<UsageSnapshot>& usage);

} // namespace havrel
