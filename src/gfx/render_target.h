// What the renderer draws into: a GL ES 3.0 context with a drawable, one per window or headless.
#pragma once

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
};

} // namespace havrel
