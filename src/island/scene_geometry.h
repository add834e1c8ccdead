// Where the island's shell lies in its window and how it meets the screen's edges: the plain
// geometry the window layer hands to the scene root each frame.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "gfx/instance.h"
#include "island/island_state.h"
#include "island/status_dots.h"
#include "ui/paint_shapes.h"

namespace havrel {

// The shell inside the window during a frame (points, window coordinates).
struct ShellGeometry {
    QuadRect shell;
    float from_width = 0; // the frame animation's ends
    float from_height = 0;
    float to_width = 0;
    float to_height = 0;
    // While the island animates between its compact and open forms: the open progress, 0..1.
    std::optional<float> open_progress;
    QuadRect content; // the open panel's content rectangle
};

// The island hanging from the top edge, settled: the island at the notch.
inline EdgeAttachment hanging_edges()
{
    EdgeAttachment a;
    a.strength = 1;
    a.top = true;
    return a;
}

// The open panel's dot and gauge positions, relative to the top-left of the open shell: where
// the compact island's dots and rings move to while it opens.
struct DotLayout {
    std::vector<DotPosition> dots;
    std::array<PointF, 2> rings {}; // top-left corners of the two 36 x 36 gauge boxes
};

// The screen the island sits on, as far as the scene needs it.
struct SceneScreen {
    bool known = false; // a main screen exists (its notch geometry is known)
    bool notch = false; // it has a camera housing
    float notch_height = 0;
    float height = 0;
};

} // namespace havrel
