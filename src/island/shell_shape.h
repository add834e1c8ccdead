// The island's black shell: its corner radii, the rectangle its content is clipped to, the
// shadows, the body with the strips, corner squares and ear flares along touched screen edges,
// and the drag handle's icon.
#pragma once

#include <optional>
#include <vector>

#include "gfx/instance.h"
#include "island/scene_geometry.h"
#include "island/view_mode.h"

namespace havrel {

struct ShellShape {
    QuadRect shell;
    float top = 0; // T: the view's top radius (8 Closed, 14 open; 8 + 6p while animating)
    float bottom = 0; // B: 10 Closed, 17 open; 10 + 7p while animating
    float top_radius = 0; // T' after detaching
    float bottom_radius = 0; // B'
    CornerRadii corners; // T' and B' per corner, square along a settled touched edge
    QuadRect attached; // the shell inset along touched edges or by the pull offsets
    QuadRect body; // the shell inset by T along touched edges (the shell when none is touched)
    bool detached_closed = false; // Closed and not touching the top edge
};

// `top_attachment` m is 0 while the island hangs at the top of the screen and rises to 1 as a
// floating island moves 40 pt below it; `open_progress` is set while the island animates
// between its compact and open forms.
ShellShape shell_shape(const IslandView& view, QuadRect shell, std::optional<float> open_progress,
    const EdgeAttachment& edges, float top_attachment);

// Appends the two shadows (unless `green_screen`) and the shell's black pieces.
void push_shell(std::vector<Instance>& out, const ShellShape& shape, const EdgeAttachment& edges, bool green_screen);

// Appends the shell's black pieces alone: the body, the strips and corner squares along touched
// edges and the ears; the outline the island's window is cut to without a compositing manager.
void push_shell_pieces(std::vector<Instance>& out, const ShellShape& shape, const EdgeAttachment& edges);

// The clip of the content list: the attached rectangle with T' and B'.
ShellClip shell_clip(const ShellShape& shape);

// Appends the drag handle's 22 x 22 icon at `top_left`: a rounded square and three bars, all
// faded in by `reveal` (0..1).
void list_button_icon(std::vector<Instance>& out, PointF top_left, bool dark, bool hovered, float reveal);

} // namespace havrel
