// Native windows with a GL ES 3.0 context each, the event pump, and the render target that
// a window gives the renderer. The Linux implementation uses GLFW on X11 with EGL contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "gfx/render_target.h"

namespace havrel {

enum class WindowDecoration : std::uint8_t { Decorated, Undecorated };
// Transparent asks for a framebuffer whose alpha the compositor honours (where there is one).
enum class WindowAlpha : std::uint8_t { Opaque, Transparent };

struct WindowOptions {
    std::string title;
    int width = 1; // screen coordinates
    int height = 1; // screen coordinates
    WindowDecoration decoration = WindowDecoration::Decorated;
    WindowAlpha alpha = WindowAlpha::Opaque;
};

// The X11 objects behind a window, for code that talks to the X server directly.
struct X11Handles {
    void* display = nullptr; // Display*
    unsigned long window = 0;
};

class Window {
public:
    virtual ~Window() = default;

    // The window's GL context and default framebuffer. The picture is anchored at the top of
    // the window when the drawable is smaller than the window.
    virtual RenderTarget& render_target() = 0;

    // Device pixels per screen coordinate.
    virtual float content_scale() const = 0;

    // Maps the window and waits until the server shows it.
    virtual void show() = 0;

    virtual bool close_requested() const = 0;

    virtual X11Handles x11_handles() const = 0;
};

// Connects to the display named by DISPLAY. Errors carry the windowing library's message.
// Main thread only, like everything in this header.
Result<void> init_windowing();

// The windowing library's last error message.
std::string last_windowing_error();

// Destroys nothing that still lives: windows must be gone first.
void terminate_windowing();

// Handles pending window events without waiting.
void poll_window_events();

// A hidden window with a GL ES 3.0 context (EGL) that waits for the display's refresh on
// present.
Result<std::unique_ptr<Window>> create_window(const WindowOptions& options);

} // namespace havrel
