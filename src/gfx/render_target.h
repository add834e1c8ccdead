// What the renderer draws into: a GL ES 3.0 context with a drawable, one per window or headless.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace havrel {

// A target owns its GL context. It outlives every renderer made on it, and all calls come
// from the thread that created it.
class RenderTarget {
public:
    virtual ~RenderTarget() = default;

    // Makes the target's context current on this thread.
    virtual Result<void> make_current() = 0;

    // The drawable's size in device pixels (each at least 1), set by resize_renderer.
    virtual void set_drawable_size(int width, int height) = 0;

    // Binds the framebuffer of the next picture and sets the GL viewport to the drawable size,
    // anchored at the top of the surface when the surface is taller. False: no drawable now,
    // and the frame is skipped.
    virtual bool acquire_drawable() = 0;

    // Shows the picture drawn since acquire_drawable.
    virtual void present() = 0;

    // Whether the viewport of the last acquire_drawable covers the whole framebuffer, so that
    // nothing outside it needs clearing.
    virtual bool viewport_fills_framebuffer() const { return false; }

    // Whether the target shows a part of a picture by itself (present_region) for less than a
    // whole present() costs: a software rasteriser's present() copies the whole window to the
    // display.
    virtual bool presents_regions() const { return false; }
    // Shows `rgba` (width x height premultiplied RGBA pixels, rows top first) at (x, y) of the
    // drawable, counted in pixels from its top-left; the rest of the window keeps its picture.
    // The pixels are the target's to reorder in place.
    virtual void present_region(int x, int y, int width, int height, std::uint8_t* rgba)
    {
        (void)x;
        (void)y;
        (void)width;
        (void)height;
        (void)rgba;
    }
    // After the region presents of one frame: they are sent on to the display.
    virtual void regions_presented() { }
};

} // namespace havrel
