// What the X server knows that AT-SPI does not: which top-level window takes the pointer at a
// point, which process owns it, which window is active, and the screen's pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "accessibility/element_source.h"

namespace havrel::ax::x11 {

struct TopLevel {
    uint32_t window = 0; // the client window (inside a window manager's frame, if any)
    std::optional<int32_t> pid; // its _NET_WM_PID
    Rect frame; // the client window in root coordinates
    Rect outer; // the top-level window that holds it (a window manager's frame), border included
};

// The topmost viewable window under the root point whose input region holds the point (so
// click-through overlays are passed over), with its owner. None without a display or when
// no window is there. Each call is a few round trips on one shared connection.
std::optional<TopLevel> window_at(int x, int y);

// The process of the active window (_NET_ACTIVE_WINDOW, else the input focus).
std::optional<int32_t> active_window_pid();

// The root window's pixels in the rectangle, clipped to the screen; none when nothing of it
// is on the screen, without a display, or for a visual other than 24/32-bit true colour.
std::optional<ScreenImage> capture_root_region(double x, double y, double width, double height);

// The pixels of one viewable window, clipped to the screen.
std::optional<ScreenImage> capture_window(uint32_t window);

// Whether the display named by DISPLAY can be opened.
bool display_available();

} // namespace havrel::ax::x11
