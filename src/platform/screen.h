// The main screen as the island sees it: its size in points, its backing scale and the areas
// beside a camera housing, and the pointer position.
#pragma once

#include <memory>
#include <optional>

#include "platform/geometry.h"

namespace havrel {

class InputWatch;

struct ScreenDescription {
    float width = 0; // points
    float height = 0; // points
    float scale = 1; // device pixels per point
    // Height of the camera housing at the top edge; 0 on a screen without one (every X11 screen).
    float top_inset = 0;
    // Menu-bar areas left and right of the housing, in points of the screen; absent or empty
    // when unknown.
    std::optional<RectF> left_area;
    std::optional<RectF> right_area;
    // Where the screen's top-left lies in the coordinates native windows are placed in.
    PointD origin;
    // Frames per second of the screen's current mode; none when unknown.
    std::optional<float> refresh_rate;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The screen that holds the menu bar (on X11 the RandR primary monitor, else the first);
    // none when there is no screen. Main thread only.
    virtual std::optional<ScreenDescription> main_screen() = 0;
    // The pointer in top-left points of the main screen; none without a screen. Main thread only.
    virtual std::optional<PointD> pointer_position() = 0;
    // The event loop is about to wait for input: once it has, the next look at the screen may
    // find changes that came meanwhile. A source told this looks for changes once between two
    // waits; one never told looks on every call.
    virtual void note_loop_wait() { }
    // The source's socket for the event loop's waits to watch; none when it has none.
    virtual std::shared_ptr<InputWatch> input_watch() { return nullptr; }
};

} // namespace havrel
