// The operations of the shell that the tick and the window events call on behalf of the
// actions, the hot keys, the tray, the demo scenes, the island content and highlight mode.
// Until those are built each one here does nothing (or answers "nothing"), so the tick and the
// event dispatch run their whole sequence today.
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

// Global hot keys: gives up a registered hot key by its registry id.
void unregister_hotkey(App& app, std::uint32_t registry_id);

// Highlight mode: one throttled look at the element under the pointer.
void highlight_element_under_pointer(App& app, MonoTime now);
// Events of the diagnostics and highlight windows.
void handle_overlay_event(App& app, const WindowEvent& event, MonoTime now);

// Island content: the height of the open panel's laid-out panels at a content width (the
// panel's width less both side insets), built in a fresh scene at the window's scale with
// 10,000 pt of room; none keeps the first estimate. And the session-dot layout for the scene.
std::optional<float> measure_panel_layout(App& app, const std::optional<UsageSnapshot>& usage, float content_width);
void prepare_dot_layout(App& app, float width, float height, const std::optional<UsageSnapshot>& usage);

} // namespace havrel
