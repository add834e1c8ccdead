// What the agent does when the X server goes away (it ends, or a logout ends it first).
#pragma once

#include <functional>
#include <string>

namespace havrel {

// Xlib's default, on the first request or wait that finds any connection to the X server
// broken, prints a line and ends the process with status 1. From this call on, instead (but
// for the windows' connection, whose windows are made again on a new one; see x_errors.h):
// - on the calling thread (the main thread), `lost` is called with the display's name; it
//   must end the process, as Xlib ends it should it return;
// - on any other thread, the first to find the break calls `tell_main` (which must get the
//   main thread to end the process), and every such thread then waits for that end.
void on_display_connection_lost(std::function<void(const std::string& display)> lost, std::function<void()> tell_main);

} // namespace havrel
