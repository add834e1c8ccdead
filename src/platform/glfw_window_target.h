// The render target of a GLFW window: its EGL context and default framebuffer. Internal to the
// GLFW implementation files; include after GLFW's headers.
#pragma once

#include <algorithm>

#include "gfx/render_target.h"
#include "platform/window.h"

namespace havrel {

class GlfwWindowTarget final : public RenderTarget {
public:
    explicit GlfwWindowTarget(GLFWwindow* window)
        : m_window(window)
    {
    }

    Result<void> make_current() override
    {
        if (glfwGetCurrentContext() != m_window)
            glfwMakeContextCurrent(m_window);
        if (glfwGetCurrentContext() != m_window)
            return make_error("cannot make the window's GL context current: " + last_windowing_error());
        return {};
    }

    void set_drawable_size(int width, int height) override
    {
        m_width = std::max(width, 1);
        m_height = std::max(height, 1);
    }

    bool acquire_drawable() override
    {
        int surface_width = 0;
        int surface_height = 0;
        glfwGetFramebufferSize(m_window, &surface_width, &surface_height);
        if (surface_width <= 0 || surface_height <= 0)
            return false;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // GL counts rows from the bottom: a drawable shorter than the surface starts at
        // surface height - drawable height so the picture hangs from the top edge.
        glViewport(0, surface_height - m_height, m_width, m_height);
        m_fills = surface_width == m_width && surface_height == m_height;
        return true;
    }

    bool viewport_fills_framebuffer() const override { return m_fills; }

    void present() override { glfwSwapBuffers(m_window); }

private:
    GLFWwindow* m_window;
    int m_width = 1;
    int m_height = 1;
    bool m_fills = false;
};

} // namespace havrel
