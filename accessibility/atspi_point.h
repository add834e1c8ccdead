// The element under a screen point in an AT-SPI application: the window that the X window
// there shows, and the deepest element below it at the point.
#pragma once

#include <optional>
#include <vector>

#include "accessibility/atspi_objects.h"
#include "accessibility/window_scale.h"
#include "accessibility/x11_windows.h"

namespace havrel::ax::atspi {

// The deepest element under the point, from a window down through "accessible at point", or
// through the learnt boxes of a large container's children (atspi_layouts.h).
Ref<AtspiAccessible> descend_at_point(Ref<AtspiAccessible> current, float x, float y);

struct ShownWindow {
    Ref<AtspiAccessible> window;
    ScreenMapping mapping;
};

// Among the showing windows of the applications given, the one that the X window shows, with
// the mapping of its application's pixels to the screen's (found from the two sizes, so a
// program drawn at a scale of its own matches too); else the first that holds the point as
// it is.
std::optional<ShownWindow> window_for(
    std::vector<Ref<AtspiAccessible>>& apps, const x11::TopLevel& top, float x, float y);

} // namespace havrel::ax::atspi
