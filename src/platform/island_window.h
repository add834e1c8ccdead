// A borderless overlay window with a GL ES context: the island, and the click-through overlays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gfx/covered_region.h"
#include "gfx/render_target.h"
#include "platform/geometry.h"
#include "platform/window.h"

namespace havrel {

// Identifies the window an event belongs to.
enum class WindowId : std::uint8_t { None, Island, Diagnostics, Highlight };

enum class PointerInput : std::uint8_t { Receives, ClickThrough };

struct OverlayWindowOptions {
    WindowId id = WindowId::Island;
    std::string title;
    RectF frame; // outer position and inner size, points, top-left of the main screen
    // The island takes the keyboard only after a click into it; the overlays never.
    PointerInput pointer = PointerInput::Receives;
};

class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;

    virtual WindowId id() const = 0;

    // Device pixels per point.
    virtual float backing_scale() const = 0;

    // Moves and resizes the window: outer position and inner size in points, top-left of the
    // main screen. Within a frame transaction the change reaches the server at the commit,
    // together with the picture drawn after it.
    virtual void set_frame(const RectF& frame) = 0;

    // One frame's move, resize, draw and present: begin before the first set_frame of a
    // frame, commit after its present. Transactions nest; the outermost commit sends.
    virtual void begin_frame_transaction() = 0;
    virtual void commit_frame_transaction() = 0;

    // Queues a redraw event for the loop's next delivery.
    virtual void request_redraw() = 0;

    // Shows or hides the window without taking the keyboard focus.
    virtual void set_visible(bool visible) = 0;

    // Whether the screen shows the window: it was last shown (set_visible), and from what its
    // connection has read, the server has mapped it and no client has unmapped or destroyed it
    // since. A picture drawn into a window that is not viewable reaches no one.
    virtual bool viewable() const = 0;

    // Gives the window the keyboard focus (after a click into it).
    virtual void take_focus() = 0;

    // While the window holds the keyboard focus it took: gives it back to the window that had
    // it before (or releases it to the pointer's window when that one is gone). Nothing
    // otherwise.
    virtual void release_focus() = 0;

    // Lets pointer events through to the windows below (an empty input shape) or not.
    virtual void set_pointer_input(PointerInput pointer) = 0;

    // The part of the window its picture covers, in device pixels of the window; none: all of
    // it. A window that takes the pointer takes it only there (X Shape: its input shape),
    // whatever the compositor: its transparent margins and shadows let clicks through to the
    // windows below. Where no compositing manager blends the window's transparent pixels (they
    // would show black), the window is also cut to this region (its bounding shape), and the
    // cut follows a compositing manager that starts or stops; under one the window shows
    // whole. Before the first call the window takes no pointer input and a cut window shows
    // nothing (it has drawn nothing yet). A region equal to the last costs nothing.
    virtual void set_shape(const std::optional<std::vector<PixelRect>>& region) = 0;

    // The picture fills the whole window with an opaque background (Recording Mode's magenta):
    // the window shows whole, compositor or not, and still takes the pointer only on its shape.
    virtual void set_opaque_background(bool opaque) = 0;

    // Whether the window is cut to its shape now (no compositing manager runs and no opaque
    // background fills it).
    virtual bool shaped() const = 0;

    virtual RenderTarget& render_target() = 0;
};

} // namespace havrel
