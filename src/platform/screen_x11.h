// The X11 screen: the RandR primary monitor in points, the backing scale from Xft.dpi.
#pragma once

#include <memory>
#include <optional>

#include "platform/screen.h"

namespace havrel {

// Opens a connection of its own to the display named by DISPLAY. Without a display the source
// reports no screen and no pointer.
std::shared_ptr<ScreenSource> create_x11_screen_source();

// The backing scale that an Xft.dpi resource value gives: dpi / 96, 1 when absent or not a
// positive number.
float scale_from_resources(const char* resources);

// Frames per second of a display mode: its pixel clock (Hz) over the pixels of one whole
// frame, lines doubled for double scan and halved for interlace. None for a mode without
// timings (a virtual server's) or an implausible rate.
std::optional<float> mode_refresh_rate(
    unsigned long dot_clock, unsigned h_total, unsigned v_total, bool double_scan, bool interlace);

} // namespace havrel
