// Programs drawn at a scale of their own (GTK's GDK_SCALE, Qt's scale factor or pixel ratio)
// report their accessibility extents in their own unscaled pixels. The mapping from such a
// program's pixels to the screen's is found by setting one of its windows, as it reports
// it, beside the X window that shows it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "accessibility/element_source.h"

namespace havrel::ax {

// screen = application * scale + offset.
struct ScreenMapping {
    double scale = 1;
    Point offset;

    Point to_screen(Point p) const;
    Rect to_screen(const Rect& r) const;
    Point to_application(Point p) const;
    bool is_identity() const { return scale == 1 && offset == Point {}; }
    bool operator==(const ScreenMapping&) const = default;
};

struct WindowMatch {
    std::size_t window = 0; // index into the application's windows
    ScreenMapping mapping;
};

// Which of an application's windows (their extents as the application reports them) the X
// window under the screen point shows, and how the application's pixels map to the screen's.
// `shown` holds the X window's rectangles in screen pixels: the client window and the frame
// a window manager put around it (a toolkit may report either). A window matches a rectangle
// that holds the point when their sizes agree at one scale from 0.5 to 8, to a pixel of
// rounding at each edge; of several, the one whose mapping moves it least (a toolkit scales
// from the screen's corner, so its own window maps with no offset). None when no window
// matches: the caller looks for a window that holds the point as it is.
std::optional<WindowMatch> match_window(std::span<const Rect> windows, std::span<const Rect> shown, Point point);

} // namespace havrel::ax
