// Screenshots of X11 windows as the server holds them, for display tests.
#pragma once

#include "common/result.h"
#include "gfx/rgba_image.h"

namespace havrel::testing {

// The window's pixels (XGetImage of the whole window, opaque RGBA, rows top to bottom).
Result<RgbaImage> capture_x11_window(void* display, unsigned long window);

} // namespace havrel::testing
