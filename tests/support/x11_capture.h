// Screenshots of X11 windows as the server holds them, for display tests.
#pragma once

#include "common/result.h"
#include "gfx/rgba_image.h"

namespace havrel::testing {

// The window's pixels (XGetImage of the whole window, opaque RGBA, rows top to bottom).
Result<RgbaImage> capture_x11_window(void* display, unsigned long window);

// A rectangle of the window's pixels in the window's coordinates; on the root window, what the
// screen shows there, every window on it included.
Result<RgbaImage> capture_x11_area(void* display, unsigned long window, int x, int y, int width, int height);

} // namespace havrel::testing
