// Errors of X requests, and what other clients do to our windows. Xlib's own handler ends the
// process on the first error, such as a request on one of our windows that another client (a
// desktop tool, a window manager) has destroyed meanwhile: here an error is a line on standard
// error, and an error that says one of our windows is gone notes the window as destroyed, as
// its DestroyNotify does. Our windows' map state is noted from their MapNotify and UnmapNotify.
#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace havrel {

// Installs the process's handler of X protocol errors. Called again after each call into the
// windowing library that may have put Xlib's default handler back (GLFW does after the requests
// it checks itself). Main thread only.
void install_x_error_handler();

// Notes the destruction and the map state of our windows read on `display` (the windows'
// connection), whoever takes its events: GLFW drops the DestroyNotify of its windows; and the
// loss of the connection, which ends the process on any other connection. Main thread only, like everything below but
// the error handlers.
void watch_window_destruction(Display* display);

// What the loss of any other connection (the hot keys', the screen's) does: `handler` is called
// on the thread that found it, with Xlib's exit of the process after it should it return.
// Without one, Xlib's own line and exit. Set once, before those connections are opened; Xlib
// has one such handler for every connection, so the windows' connection keeps its own course.
void on_other_connection_lost(XIOErrorHandler handler);

// While one lives, a window is being made on the windows' connection: the GL library does not
// survive the connection breaking midway, so its loss is then handled as another connection's.
class MakingWindow {
public:
    MakingWindow();
    ~MakingWindow();
    MakingWindow(const MakingWindow&) = delete;
    MakingWindow& operator=(const MakingWindow&) = delete;
};

// Whether the windows' connection (the one last given to watch_window_destruction) is lost:
// the server closed it. Its windows are noted destroyed, its requests are no longer sent, and
// the process goes on; a new connection is opened and watched in its place.
bool windows_connection_lost();

// A window of ours, from its creation until it is dropped (the requests that drop a destroyed
// one fail unreported).
void track_window(::Window window);
void forget_window(::Window window);

// Whether the window is known to be destroyed, from what the connection has read so far.
bool window_destroyed(::Window window);

// Whether the server maps the window, from the last MapNotify or UnmapNotify the connection has
// read (unmapped before the first; a destroyed window is never mapped).
bool window_mapped(::Window window);

// The windows noted destroyed since the last call, each once.
std::vector<::Window> take_destroyed_windows();

// Errors on this resource (the GL drawable of a destroyed window, which the agent is dropping)
// are expected from now on and not reported. Errors on a destroyed window never are.
void expect_x_errors_on(XID resource);

} // namespace havrel
