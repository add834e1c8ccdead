// The Linux windows: GLFW on X11, GL ES 3.0 contexts created through EGL.
#include "platform/window.h"

#define GLFW_INCLUDE_ES3
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <string>

#include <GLFW/glfw3native.h>

#include "platform/glfw_window_target.h"

namespace havrel {

namespace {

// Holds the most recent GLFW error text, which each error overwrites; it stays empty until the
// first error and is appended to the messages of init_windowing and create_window.
std::string& last_glfw_error()
{
    static std::string text;
    return text;
}

void record_glfw_error(int code, const char* description)
{
    last_glfw_error()
        = std::string(description ? description : "unknown error") + " (GLFW error " + std::to_string(code) + ")";
}

class GlfwWindow final : public Window {
public:
    explicit GlfwWindow(GLFWwindow* window)
        : m_window(window)
        , m_target(window)
    {
    }
    // The context is released only when it is current on this thread, so the window is never
    // destroyed while still current.
    ~GlfwWindow() override
    {
        if (glfwGetCurrentContext() == m_window)
            glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(m_window);
    }

    RenderTarget& render_target() override { return m_target; }

    // Only the horizontal scale is returned; a value that is zero or negative falls back to 1.
    float content_scale() const override
    {
        float x = 1;
        float y = 1;
        glfwGetWindowContentScale(m_window, &x, &y);
        return x > 0 ? x : 1;
    }

    void show() override { glfwShowWindow(m_window); }

    bool close_requested() const override { return glfwWindowShouldClose(m_window); }

    X11Handles x11_handles() const override { return { glfwGetX11Display(), glfwGetX11Window(m_window) }; }

private:
    GLFWwindow* m_window;
    GlfwWindowTarget m_target;
};

} // namespace

Result<void> init_windowing()
{
    // The callback is set before glfwInit so that a failure during initialisation is already
    // recorded for the message below.
    glfwSetErrorCallback(record_glfw_error);
    if (!glfwInit())
        return make_error("cannot open the display: " + last_glfw_error());
    return {};
}

std::string last_windowing_error()
{
    return last_glfw_error();
}

void terminate_windowing()
{
    glfwTerminate();
}

void poll_window_events()
{
    glfwPollEvents();
}

Result<std::unique_ptr<Window>> create_window(const WindowOptions& options)
{
    // Resetting the hints keeps the settings of an earlier call from leaking into this window.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // The window stays hidden until show() is called.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.decoration == WindowDecoration::Decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.alpha == WindowAlpha::Transparent ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window)
        return make_error("cannot create a window: " + last_glfw_error());
    // glfwSwapInterval acts on the current context, so the new context is made current only
    // briefly, and then the caller's context (possibly none) is restored.
    GLFWwindow* previous = glfwGetCurrentContext();
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwMakeContextCurrent(previous);
    return std::unique_ptr<Window>(new GlfwWindow(window));
}

} // namespace havrel
