// Surfaceless EGL context with a framebuffer object as the drawable.
#include "gfx/headless_target.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

namespace havrel {

// eglGetError returns and clears the calling thread's last error, so this must run straight after
// the failing call; the code is printed as 0x and four hex digits.
static std::string egl_error_text(const char* step)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", unsigned(eglGetError()));
    return std::string(step) + " failed (EGL error " + code + ")";
}

// The surfaceless display is shared by every headless target of the process and stays
// initialised: terminating it would pull it from under targets that still live.
static Result<EGLDisplay> surfaceless_display()
{
    // Setup runs once per process; a failure is kept in `failure` and returned on every later
    // call, never retried.
    static std::once_flag once;
    static EGLDisplay display = EGL_NO_DISPLAY;
    static std::string failure;
    std::call_once(once, [] {
        // Client extensions, queried without a display; a null answer counts as no surfaceless
        // platform.
        const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (!client_extensions || !std::strstr(client_extensions, "EGL_MESA_platform_surfaceless")) {
            failure = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless)";
            return;
        }
        auto get_platform_display
            = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get_platform_display) {
            failure = "eglGetPlatformDisplayEXT is missing";
            return;
        }
        EGLDisplay candidate = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (candidate == EGL_NO_DISPLAY) {
            failure = egl_error_text("eglGetPlatformDisplayEXT");
            return;
        }
        EGLint major = 0;
        EGLint minor = 0;
        if (!eglInitialize(candidate, &major, &minor)) {
            failure = egl_error_text("eglInitialize");
            return;
        }
        display = candidate;
    });
    if (display == EGL_NO_DISPLAY)
        return make_error(failure);
    return display;
}

Result<std::unique_ptr<HeadlessTarget>> HeadlessTarget::create()
{
    EGLDisplay display = TRY(surfaceless_display());
    // The bound API is per-thread EGL state, so it is bound on every create.
    if (!eglBindAPI(EGL_OPENGL_ES_API))
        return make_error(egl_error_text("eglBindAPI"));

    const EGLint config_attributes[] = { EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint count = 0;
    // With no matching config the context is asked for without one; a driver that refuses makes
    // eglCreateContext fail and report it.
    if (!eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1)
        config = EGL_NO_CONFIG_KHR;

    const EGLint context_attributes[] = { EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE };
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT)
        return make_error(egl_error_text("eglCreateContext"));

    std::unique_ptr<HeadlessTarget> target(new HeadlessTarget());
    // The context belongs to the target from here, so if make_current fails the destructor still
    // destroys it.
    target->m_display = display;
    target->m_context = context;
    TRY(target->make_current());
    // GL names only: storage is allocated by acquire_drawable, and the drawable is 1 x 1 until the
    // caller sets a size.
    glGenFramebuffers(1, &target->m_framebuffer);
    glGenRenderbuffers(1, &target->m_colour);
    target->set_drawable_size(1, 1);
    return target;
}

HeadlessTarget::~HeadlessTarget()
{
    if (!m_context)
        return;
    // GL objects can only be deleted with their context current; if that fails they are skipped,
    // and the context is still released and destroyed.
    if (eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context)) {
        glDeleteRenderbuffers(1, &m_colour);
        glDeleteFramebuffers(1, &m_framebuffer);
    }
    eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(m_display, m_context);
}

Result<void> HeadlessTarget::make_current()
{
    if (eglGetCurrentContext() == m_context)
        return {};
    if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
        return make_error(egl_error_text("eglMakeCurrent"));
    return {};
}

void HeadlessTarget::set_drawable_size(int width, int height)
{
    // Clamped to 1: a size of (0, 600) becomes 1 x 600.
    m_width = width < 1 ? 1 : width;
    m_height = height < 1 ? 1 : height;
}

bool HeadlessTarget::acquire_drawable()
{
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // Storage is reallocated only when the requested size differs; the stored size starts at 0, so
    // the first acquire always allocates and attaches it.
    if (m_storage_width != m_width || m_storage_height != m_height) {
        glBindRenderbuffer(GL_RENDERBUFFER, m_colour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, m_width, m_height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colour);
        m_storage_width = m_width;
        m_storage_height = m_height;
    }
    // An incomplete framebuffer returns false before the viewport is set.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return false;
    glViewport(0, 0, m_width, m_height);
    return true;
}

void HeadlessTarget::present()
{
    glFlush();
}

RgbaImage HeadlessTarget::read_pixels()
{
    RgbaImage image;
    // Empty before the first acquire_drawable; the size read is the allocated storage, so a size
    // set but not yet acquired is not seen.
    if (!make_current().ok() || m_storage_width == 0)
        return image;
    image.width = m_storage_width;
    image.height = m_storage_height;
    image.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    const std::size_t row = std::size_t(image.width) * 4;
    std::vector<std::uint8_t> swap(row);
    // Swaps rows pairwise from both ends: with height 5, rows 0 and 4, then 1 and 3, are exchanged
    // and row 2 stays.
    for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        std::uint8_t* a = &image.pixels[std::size_t(top) * row];
        std::uint8_t* b = &image.pixels[std::size_t(bottom) * row];
        std::memcpy(swap.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, swap.data(), row);
    }
    return image;
}

std::string HeadlessTarget::renderer_name()
{
    if (!make_current().ok())
        return {};
    const GLubyte* name = glGetString(GL_RENDERER);
    return name ? reinterpret_cast<const char*>(name) : "";
}

} // namespace havrel
