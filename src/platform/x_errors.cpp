#include "platform/x_errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/log.h"

// Last: its min and max macros clash with the standard headers.
#include <X11/Xlibint.h>

namespace havrel {

namespace {

// The handler may run on any thread that reads an X connection; the rest is the main thread's.
std::mutex state_mutex;
Display* windows_display = nullptr;
std::vector<::Window> own_windows;
std::vector<::Window> destroyed; // destroyed windows of ours, until forgotten
std::vector<::Window> newly_destroyed; // not yet taken
std::vector<::Window> mapped; // windows of ours that the server maps
std::array<XID, 8> expected {};
std::size_t next_expected = 0;
bool lost = false; // the windows' connection is lost
std::atomic<XIOErrorHandler> other_connection_lost { nullptr };
std::atomic<bool> making_window { false };

bool contains(const std::vector<::Window>& list, ::Window window)
{
    return std::find(list.begin(), list.end(), window) != list.end();
}

// With the state locked.
void note_destroyed(::Window window)
{
    if (!contains(own_windows, window) || contains(destroyed, window))
        return;
    destroyed.push_back(window);
    newly_destroyed.push_back(window);
    std::erase(mapped, window);
}

// With the state locked.
void note_mapped(::Window window, bool is_mapped)
{
    if (!contains(own_windows, window) || contains(destroyed, window))
        return;
    std::erase(mapped, window);
    if (is_mapped)
        mapped.push_back(window);
}

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
WireToEvent core_wire_to_event = nullptr;

// Xlib hands every event it reads to its converter, whichever call reads it.
Bool note_window_event(Display* display, XEvent* event, xEvent* wire)
{
    const Bool kept = core_wire_to_event(display, event, wire);
    std::lock_guard lock(state_mutex);
    switch (event->type) {
    case DestroyNotify:
        note_destroyed(event->xdestroywindow.window);
        break;
    case MapNotify:
        note_mapped(event->xmap.window, true);
        break;
    case UnmapNotify:
        note_mapped(event->xunmap.window, false);
        break;
    default:
        break;
    }
    return kept;
}

// Called by Xlib with the connection locked: it may make no requests; XGetErrorText makes none.
int on_x_error(Display* display, XErrorEvent* error)
{
    {
        std::lock_guard lock(state_mutex);
        const XID resource = error->resourceid;
        if (display == windows_display && contains(own_windows, resource)) {
            // A window of ours that no longer exists: destroyed by another client.
            if (error->error_code == BadWindow || error->error_code == BadDrawable)
                note_destroyed(resource);
            if (contains(destroyed, resource))
                return 0;
        }
        if (resource != 0 && std::find(expected.begin(), expected.end(), resource) != expected.end())
            return 0;
    }
    char text[160] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    char line[320];
    std::snprintf(line, sizeof line, "X request %u.%u on 0x%lx failed: %s", unsigned(error->request_code),
        unsigned(error->minor_code), error->resourceid, text);
    log_havrel(line);
    return 0;
}

// A connection that ends (the server ends, or another client's XKillClient on one of our
// windows closes it). Xlib's exit handler of the connection runs next: only the windows'
// connection has one that returns.
int on_io_error(Display* display)
{
    bool windows = false;
    {
        std::lock_guard lock(state_mutex);
        windows = display == windows_display;
    }
    if (windows && !making_window.load()) {
        log_havrel("the windows' connection to the X server is lost");
        return 0;
    }
    if (const XIOErrorHandler handler = other_connection_lost.load())
        return handler(display);
    log_havrel("a connection to the X server is lost");
    // The windows' connection's own exit handler returns; Xlib's end is kept for it here.
    if (windows)
        std::exit(1);
    return 0;
}

// Every window of the lost connection is gone: the requests made on them until they are
// dropped are not sent.
void on_windows_connection_lost(Display*, void*)
{
    std::lock_guard lock(state_mutex);
    lost = true;
    for (const ::Window window : own_windows)
        note_destroyed(window);
}

} // namespace

void install_x_error_handler()
{
    XSetErrorHandler(on_x_error);
}

MakingWindow::MakingWindow()
{
    making_window.store(true);
}

MakingWindow::~MakingWindow()
{
    making_window.store(false);
}

void on_other_connection_lost(XIOErrorHandler handler)
{
    other_connection_lost.store(handler);
    XSetIOErrorHandler(on_io_error);
}

void watch_window_destruction(Display* display)
{
    // The core events share one converter.
    const WireToEvent previous = XESetWireToEvent(display, DestroyNotify, note_window_event);
    XESetWireToEvent(display, MapNotify, note_window_event);
    XESetWireToEvent(display, UnmapNotify, note_window_event);
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(display, on_windows_connection_lost, nullptr);
    std::lock_guard lock(state_mutex);
    if (previous != note_window_event)
        core_wire_to_event = previous;
    windows_display = display;
    lost = false;
}

bool windows_connection_lost()
{
    std::lock_guard lock(state_mutex);
    return lost;
}

void track_window(::Window window)
{
    std::lock_guard lock(state_mutex);
    if (!contains(own_windows, window))
        own_windows.push_back(window);
}

void forget_window(::Window window)
{
    std::lock_guard lock(state_mutex);
    // The requests that drop a destroyed window fail too.
    if (contains(destroyed, window)) {
        expected[next_expected] = window;
        next_expected = (next_expected + 1) % expected.size();
    }
    std::erase(own_windows, window);
    std::erase(destroyed, window);
    std::erase(newly_destroyed, window);
    std::erase(mapped, window);
}

bool window_destroyed(::Window window)
{
    std::lock_guard lock(state_mutex);
    return contains(destroyed, window);
}

bool window_mapped(::Window window)
{
    std::lock_guard lock(state_mutex);
    return contains(mapped, window);
}

std::vector<::Window> take_destroyed_windows()
{
    std::lock_guard lock(state_mutex);
    return std::exchange(newly_destroyed, {});
}

void expect_x_errors_on(XID resource)
{
    std::lock_guard lock(state_mutex);
    expected[next_expected] = resource;
    next_expected = (next_expected + 1) % expected.size();
}

} // namespace havrel
