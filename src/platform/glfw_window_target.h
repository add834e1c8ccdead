// The render target of a GLFW window: its EGL context and default framebuffer. Internal to the
// GLFW implementation files; include after GLFW's headers (with the ES 3 and native X11 ones).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "gfx/render_target.h"
#include "platform/window.h"
#include "platform/x_connection.h"
#include "platform/x_errors.h"

namespace havrel {

class GlfwWindowTarget final : public RenderTarget {
public:
    explicit GlfwWindowTarget(GLFWwindow* window)
        : m_window(window)
    {
    }
    ~GlfwWindowTarget() override
    {
        if (Display* display = glfwGetX11Display(); display && m_gc)
            XFreeGC(display, m_gc);
    }
    GlfwWindowTarget(const GlfwWindowTarget&) = delete;
    GlfwWindowTarget& operator=(const GlfwWindowTarget&) = delete;

    // Nothing is drawn once another client has destroyed the window: the GL drivers would draw
    // into a drawable whose size they can no longer ask for. What the connection has received
    // is read first, so that a destruction that has come is known.
    Result<void> make_current() override
    {
        if (Display* display = glfwGetX11Display()) {
            XEventsQueued(display, QueuedAfterReading);
            if (window_destroyed(glfwGetX11Window(m_window)))
                return make_error("the window was destroyed");
        }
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

    // The window's size in pixels as its owner last set or learnt it: the next frames need not
    // ask the server for it (a round trip per frame).
    void note_surface_size(int width, int height)
    {
        m_surface_width = width;
        m_surface_height = height;
    }

    bool acquire_drawable() override
    {
        int surface_width = m_surface_width;
        int surface_height = m_surface_height;
        if (surface_width <= 0 || surface_height <= 0)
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

    void present() override
    {
        glfwSwapBuffers(m_window);
        // The swap may wait for replies through xcb, which queues the events read meanwhile
        // where the socket no longer shows them.
        if (m_swapped)
            *m_swapped = true;
    }

    // A flag set at every swap of the buffers.
    void note_swaps_in(bool* flag) { m_swapped = flag; }

    // Mesa's software rasterisers present a frame by putting the whole window's pixels to the
    // X server, after asking it for the window's geometry: a part that changed costs less put
    // by itself.
    bool presents_regions() const override
    {
        if (!m_region_checked) {
            m_region_checked = true;
            const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            const bool software = name && (std::strstr(name, "llvmpipe") || std::strstr(name, "softpipe"));
            m_regions = software && region_format_known();
        }
        return m_regions;
    }

    void present_region(int x, int y, int width, int height, std::uint8_t* rgba) override
    {
        Display* display = glfwGetX11Display();
        const ::Window window = glfwGetX11Window(m_window);
        // Premultiplied RGBA bytes to the visual's 0xAARRGGBB words, least significant byte first.
        const std::size_t count = std::size_t(width) * std::size_t(height);
        for (std::uint8_t* pixel = rgba; pixel != rgba + count * 4; pixel += 4)
            std::swap(pixel[0], pixel[2]);
        XImage* image = XCreateImage(display, m_visual, unsigned(m_depth), ZPixmap, 0, reinterpret_cast<char*>(rgba),
            unsigned(width), unsigned(height), 32, 0);
        if (!image)
            return;
        image->byte_order = LSBFirst;
        if (!m_gc)
            m_gc = XCreateGC(display, window, 0, nullptr);
        XPutImage(display, window, m_gc, image, 0, 0, x, y, unsigned(width), unsigned(height));
        image->data = nullptr; // the pixels are the caller's
        XDestroyImage(image);
    }

    void regions_presented() override { send_x_requests(glfwGetX11Display()); }

private:
    // The window's visual has 8-bit red, green and blue at 0xff0000, 0xff00 and 0xff (alpha in
    // the top byte of a 32-bit visual) in 32-bit pixels.
    bool region_format_known() const
    {
        Display* display = glfwGetX11Display();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, glfwGetX11Window(m_window), &attributes) || !attributes.visual)
            return false;
        const Visual* visual = attributes.visual;
        if ((attributes.depth != 24 && attributes.depth != 32) || visual->red_mask != 0xff0000
            || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
            return false;
        int formats = 0;
        bool thirty_two = false;
        if (XPixmapFormatValues* list = XListPixmapFormats(display, &formats)) {
            for (int i = 0; i < formats; ++i)
                thirty_two = thirty_two || (list[i].depth == attributes.depth && list[i].bits_per_pixel == 32);
            XFree(list);
        }
        m_visual = attributes.visual;
        m_depth = attributes.depth;
        return thirty_two;
    }

    GLFWwindow* m_window;
    bool* m_swapped = nullptr;
    mutable bool m_region_checked = false;
    mutable bool m_regions = false;
    mutable Visual* m_visual = nullptr;
    mutable int m_depth = 0;
    GC m_gc = nullptr;
    int m_width = 1;
    int m_height = 1;
    int m_surface_width = 0; // 0: unknown, asked of the server
    int m_surface_height = 0;
    bool m_fills = false;
};

} // namespace havrel
