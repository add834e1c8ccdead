// The desktop's top-level windows as a window manager sees them, for bringing a terminal
// forward: which window is active, which managed window holds a given window or belongs to
// one of a list of processes, and activating one. An X11 connection of its own (xcb), so no
// Xlib error handler of another thread is ever involved.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace havrel {

using DesktopWindow = std::uint32_t;

class DesktopWindows {
public:
    // Connects to the display named by `display` (DISPLAY when empty); an error when there
    // is no display to connect to.
    static Result<std::unique_ptr<DesktopWindows>> connect(const std::string& display = {});
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // Every call below may come from any thread; they take turns on the connection.

    // _NET_ACTIVE_WINDOW of the root window; none when it is unset, 0 or there is no window
    // manager that keeps it.
    std::optional<DesktopWindow> active_window();

    // The managed window that holds `window`: the window itself or its nearest ancestor that
    // the window manager lists in _NET_CLIENT_LIST (without a window manager, the ancestor
    // whose parent is the root). None when the window does not exist (any more).
    std::optional<DesktopWindow> client_of(DesktopWindow window);

    // The managed windows whose _NET_WM_PID is the first of `pids` (the nearest ancestor
    // first) that owns any, the highest in the stacking order first: one process may run
    // several windows. Windows of another machine (WM_CLIENT_MACHINE) never match.
    std::vector<DesktopWindow> windows_of_pids(std::span<const std::int32_t> pids);

    // A window's _NET_WM_PID (none when unset or the window is of another machine) and its
    // title (_NET_WM_NAME, else WM_NAME).
    std::optional<std::int32_t> pid_of(DesktopWindow window);
    std::optional<std::string> title_of(DesktopWindow window);

    // Brings the window forward. With an EWMH window manager: its desktop becomes the
    // current one when it lies on another, then a _NET_ACTIVE_WINDOW request with source
    // indication 2 (a pager: the user chose the window in our island) and the server's
    // current time, so the window manager raises it, maps it from an icon and gives it the
    // keyboard focus as its policy allows. Without one: the window is raised and given the
    // focus directly. An error when a request fails (the window is gone).
    Result<void> activate(DesktopWindow window);

    // The X server's current time, for requests that other clients pass on to the window
    // manager; 0 when the server does not answer in time.
    std::uint32_t server_time();

private:
    struct Connection;
    explicit DesktopWindows(std::unique_ptr<Connection> connection);

    std::mutex m_mutex;
    std::unique_ptr<Connection> m_connection;
};

} // namespace havrel
