// A render target without a window: a surfaceless EGL context drawing into a framebuffer
// object that tests and benchmarks read back.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "gfx/render_target.h"
#include "gfx/rgba_image.h"

namespace havrel {

class HeadlessTarget final : public RenderTarget {
public:
    // Opens Mesa's surfaceless EGL platform (no display server needed) with a GL ES 3.0
    // context. Errors name the step that failed.
    static Result<std::unique_ptr<HeadlessTarget>> create();
    ~HeadlessTarget() override;
    HeadlessTarget(const HeadlessTarget&) = delete;
    HeadlessTarget& operator=(const HeadlessTarget&) = delete;

    Result<void> make_current() override;
    void set_drawable_size(int width, int height) override;
    bool acquire_drawable() override;
    void present() override;
    bool viewport_fills_framebuffer() const override { return true; } // only the viewport is read

    // The drawable's pixels as drawn so far, top row first (GL's rows run bottom-up: this is
    // the one place that flips them).
    RgbaImage read_pixels();

    // GL_RENDERER of the context, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
    std::string renderer_name();

private:
    HeadlessTarget() = default;

    void* m_display = nullptr; // EGLDisplay
    void* m_context = nullptr; // EGLContext
    unsigned m_framebuffer = 0;
    unsigned m_colour = 0;
    int m_width = 0;
    int m_height = 0;
    int m_storage_width = 0;
    int m_storage_height = 0;
};

} // namespace havrel
