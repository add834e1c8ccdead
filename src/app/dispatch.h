// The event loop's handler: creating the windows once, and routing window events to the
// island's handlers.
#pragma once

#include "app/app.h"
#include "island/notch_geometry.h"
#include "platform/event_loop.h"

namespace havrel {

// The island's state machine for a double press on the drag handle.
inline constexpr std::chrono::milliseconds handle_double_press { 320 };
// An auto-opened island closes this long after the pointer left it.
inline constexpr std::chrono::milliseconds auto_close_delay { 240 };

// Creates the island window (hidden until placed, never taking the keyboard focus), its
// renderer, the diagnostics window when HAVREL_FPS is set, and the tray; places the island at
// its frame. Does nothing once the island window exists.
void create_windows(App& app, EventLoop& loop, GeometryProvider& geometry);

// Handles one window event on the main thread.
void dispatch_event(App& app, const WindowEvent& event, MonoTime now);

// The leave that came while the panel shrank, once it has stopped shrinking (and no drag or
// resize runs), when the pointer has not come back meanwhile. Called by the tick.
void apply_deferred_leave(App& app, MonoTime now);

} // namespace havrel
