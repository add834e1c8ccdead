// The main thread's end of the control-command queue: every command of the HTTP interface
// applied in arrival order.
#pragma once

#include "common/clock.h"

namespace havrel {

struct App;

// Takes every queued control command without waiting and applies each completely before the
// next; returns when the queue is empty. Main thread only.
void drain_control_commands(App& app, MonoTime now);

// Runs run_uninstall_hooks on a detached thread, so the file work never holds up a frame.
// Two requests never run at the same time: the later one waits for the earlier.
void start_uninstall_hooks_thread();

} // namespace havrel
