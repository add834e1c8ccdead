// The GLFW event loop and the overlay windows on X11: override-redirect ARGB windows with an
// EGL GL ES 3.0 context, an empty XFixes input shape for click-through, and window events
// translated into the shell's terms.
#include "platform/event_loop.h"

#define GLFW_INCLUDE_ES3
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include "platform/glfw_window_target.h"
#include "platform/window.h"

namespace havrel {

namespace {

// macOS virtual key codes of the keys shortcuts may use, by physical position.
KeyCode mac_key_code(int key)
{
    static const std::unordered_map<int, std::uint16_t> codes = {
        { GLFW_KEY_A, 0 },
        { GLFW_KEY_S, 1 },
        { GLFW_KEY_D, 2 },
        { GLFW_KEY_F, 3 },
        { GLFW_KEY_H, 4 },
        { GLFW_KEY_G, 5 },
        { GLFW_KEY_Z, 6 },
        { GLFW_KEY_X, 7 },
        { GLFW_KEY_C, 8 },
        { GLFW_KEY_V, 9 },
        { GLFW_KEY_B, 11 },
        { GLFW_KEY_Q, 12 },
        { GLFW_KEY_W, 13 },
        { GLFW_KEY_E, 14 },
        { GLFW_KEY_R, 15 },
        { GLFW_KEY_Y, 16 },
        { GLFW_KEY_T, 17 },
        { GLFW_KEY_1, 18 },
        { GLFW_KEY_2, 19 },
        { GLFW_KEY_3, 20 },
        { GLFW_KEY_4, 21 },
        { GLFW_KEY_6, 22 },
        { GLFW_KEY_5, 23 },
        { GLFW_KEY_EQUAL, 24 },
        { GLFW_KEY_9, 25 },
        { GLFW_KEY_7, 26 },
        { GLFW_KEY_MINUS, 27 },
        { GLFW_KEY_8, 28 },
        { GLFW_KEY_0, 29 },
        { GLFW_KEY_RIGHT_BRACKET, 30 },
        { GLFW_KEY_O, 31 },
        { GLFW_KEY_U, 32 },
        { GLFW_KEY_LEFT_BRACKET, 33 },
        { GLFW_KEY_I, 34 },
        { GLFW_KEY_P, 35 },
        { GLFW_KEY_ENTER, 36 },
        { GLFW_KEY_L, 37 },
        { GLFW_KEY_J, 38 },
        { GLFW_KEY_APOSTROPHE, 39 },
        { GLFW_KEY_K, 40 },
        { GLFW_KEY_SEMICOLON, 41 },
        { GLFW_KEY_BACKSLASH, 42 },
        { GLFW_KEY_COMMA, 43 },
        { GLFW_KEY_SLASH, 44 },
        { GLFW_KEY_N, 45 },
        { GLFW_KEY_M, 46 },
        { GLFW_KEY_PERIOD, 47 },
        { GLFW_KEY_TAB, 48 },
        { GLFW_KEY_SPACE, 49 },
        { GLFW_KEY_GRAVE_ACCENT, 50 },
        { GLFW_KEY_BACKSPACE, 51 },
        { GLFW_KEY_ESCAPE, 53 },
        { GLFW_KEY_F1, 122 },
        { GLFW_KEY_F2, 120 },
        { GLFW_KEY_F3, 99 },
        { GLFW_KEY_F4, 118 },
        { GLFW_KEY_F5, 96 },
        { GLFW_KEY_F6, 97 },
        { GLFW_KEY_F7, 98 },
        { GLFW_KEY_F8, 100 },
        { GLFW_KEY_F9, 101 },
        { GLFW_KEY_F10, 109 },
        { GLFW_KEY_F11, 103 },
        { GLFW_KEY_F12, 111 },
    };
    auto found = codes.find(key);
    if (found == codes.end())
        return std::nullopt;
    return found->second;
}

std::uint32_t modifier_bits(int mods)
{
    std::uint32_t bits = 0;
    if (mods & GLFW_MOD_SHIFT)
        bits |= modifier_shift;
    if (mods & GLFW_MOD_SUPER)
        bits |= modifier_command;
    if (mods & GLFW_MOD_ALT)
        bits |= modifier_option;
    if (mods & GLFW_MOD_CONTROL)
        bits |= modifier_control;
    return bits;
}

// The modifier bit a modifier key itself stands for; 0 for other keys.
std::uint32_t modifier_of_key(int key)
{
    switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
        return modifier_shift;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
        return modifier_command;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
        return modifier_option;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
        return modifier_control;
    default:
        return 0;
    }
}

class GlfwEventLoop;

class GlfwOverlayWindow final : public OverlayWindow {
public:
    GlfwOverlayWindow(GlfwEventLoop& loop, GLFWwindow* window, WindowId id)
        : m_loop(loop)
        , m_window(window)
        , m_id(id)
        , m_target(window)
    {
    }
    ~GlfwOverlayWindow() override;

    WindowId id() const override { return m_id; }

    float backing_scale() const override
    {
        float x = 1;
        float y = 1;
        glfwGetWindowContentScale(m_window, &x, &y);
        return x > 0 ? x : 1;
    }

    void set_frame(const RectF& frame) override
    {
        const float s = backing_scale();
        int origin_x = 0;
        int origin_y = 0;
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
            glfwGetMonitorPos(monitor, &origin_x, &origin_y);
        const int x = origin_x + int(std::lround(frame.x * s));
        const int y = origin_y + int(std::lround(frame.y * s));
        const int w = std::max(1, int(std::lround(frame.w * s)));
        const int h = std::max(1, int(std::lround(frame.h * s)));
        XMoveResizeWindow(display(), native(), x, y, unsigned(w), unsigned(h));
        if (m_transaction_depth == 0)
            XFlush(display());
    }

    void begin_frame_transaction() override { ++m_transaction_depth; }

    void commit_frame_transaction() override
    {
        if (m_transaction_depth > 0 && --m_transaction_depth == 0)
            XFlush(display());
    }

    void request_redraw() override;

    void set_visible(bool visible) override
    {
        if (visible) {
            glfwShowWindow(m_window);
            XRaiseWindow(display(), native());
        } else {
            glfwHideWindow(m_window);
        }
        XFlush(display());
    }

    // While a button is held the focus waits for its release: without a window manager the
    // keyboard focus follows the pointer, moving it sends the window a focus-out, and GLFW
    // answers that by releasing every held button, which would end a drag as it starts.
    void take_focus() override
    {
        for (int button : { GLFW_MOUSE_BUTTON_LEFT, GLFW_MOUSE_BUTTON_RIGHT, GLFW_MOUSE_BUTTON_MIDDLE }) {
            if (glfwGetMouseButton(m_window, button) == GLFW_PRESS) {
                m_focus_on_release = true;
                return;
            }
        }
        focus_now();
    }

    void button_released()
    {
        if (std::exchange(m_focus_on_release, false))
            focus_now();
    }

    void set_pointer_input(PointerInput pointer) override
    {
        if (pointer == PointerInput::ClickThrough) {
            XserverRegion region = XFixesCreateRegion(display(), nullptr, 0);
            XFixesSetWindowShapeRegion(display(), native(), ShapeInput, 0, 0, region);
            XFixesDestroyRegion(display(), region);
        } else {
            XFixesSetWindowShapeRegion(display(), native(), ShapeInput, 0, 0, None);
        }
        XFlush(display());
    }

    RenderTarget& render_target() override { return m_target; }

    GLFWwindow* glfw() const { return m_window; }
    GlfwEventLoop& loop() const { return m_loop; }

private:
    Display* display() const { return glfwGetX11Display(); }
    ::Window native() const { return glfwGetX11Window(m_window); }

    void focus_now()
    {
        XSetInputFocus(display(), native(), RevertToParent, CurrentTime);
        XFlush(display());
    }

    GlfwEventLoop& m_loop;
    GLFWwindow* m_window;
    WindowId m_id;
    GlfwWindowTarget m_target;
    int m_transaction_depth = 0;
    bool m_focus_on_release = false;
};

class GlfwEventLoop final : public EventLoop {
public:
    explicit GlfwEventLoop(const Clock& clock)
        : m_clock(clock)
    {
    }
    ~GlfwEventLoop() override { terminate_windowing(); }

    Result<std::unique_ptr<OverlayWindow>> create_window(const OverlayWindowOptions& options) override
    {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
        glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
        glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
        glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
        float scale = 1;
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
            float y = 1;
            glfwGetMonitorContentScale(monitor, &scale, &y);
            if (!(scale > 0))
                scale = 1;
        }
        const int w = std::max(1, int(std::lround(options.frame.w * scale)));
        const int h = std::max(1, int(std::lround(options.frame.h * scale)));
        GLFWwindow* window = glfwCreateWindow(w, h, options.title.c_str(), nullptr, nullptr);
        if (!window)
            return make_error("cannot create a window: " + last_windowing_error());
        // No window manager places, decorates or focuses the window: it stays where the island
        // puts it, above the others.
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        XChangeWindowAttributes(glfwGetX11Display(), glfwGetX11Window(window), CWOverrideRedirect, &attributes);
        GLFWwindow* previous = glfwGetCurrentContext();
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        glfwMakeContextCurrent(previous);

        auto created = std::make_unique<GlfwOverlayWindow>(*this, window, options.id);
        glfwSetWindowUserPointer(window, created.get());
        install_callbacks(window);
        created->set_frame(options.frame);
        if (options.pointer == PointerInput::ClickThrough)
            created->set_pointer_input(PointerInput::ClickThrough);
        m_windows[window] = options.id;
        return std::unique_ptr<OverlayWindow>(std::move(created));
    }

    std::vector<WindowEvent> wait_until(MonoTime deadline) override
    {
        const MonoTime now = m_clock.mono_now();
        if (!m_events.empty() || deadline <= now) {
            glfwPollEvents();
        } else {
            const double seconds = std::chrono::duration<double>(deadline - now).count();
            glfwWaitEventsTimeout(seconds);
        }
        std::vector<WindowEvent> taken;
        taken.swap(m_events);
        m_redraw_queued.clear();
        return taken;
    }

    void push(const WindowEvent& event) { m_events.push_back(event); }

    void queue_redraw(WindowId id)
    {
        if (std::find(m_redraw_queued.begin(), m_redraw_queued.end(), id) != m_redraw_queued.end())
            return;
        m_redraw_queued.push_back(id);
        WindowEvent event;
        event.window = id;
        event.kind = WindowEvent::Kind::RedrawRequested;
        m_events.push_back(event);
    }

    void forget(GLFWwindow* window) { m_windows.erase(window); }

private:
    static GlfwOverlayWindow& owner(GLFWwindow* window)
    {
        return *static_cast<GlfwOverlayWindow*>(glfwGetWindowUserPointer(window));
    }
    static GlfwEventLoop& loop_of(GLFWwindow* window);

    static WindowEvent event_of(GLFWwindow* window, WindowEvent::Kind kind)
    {
        WindowEvent event;
        event.window = owner(window).id();
        event.kind = kind;
        return event;
    }

    void install_callbacks(GLFWwindow* window)
    {
        glfwSetWindowCloseCallback(
            window, [](GLFWwindow* w) { loop_of(w).push(event_of(w, WindowEvent::Kind::CloseRequested)); });
        glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { loop_of(w).queue_redraw(owner(w).id()); });
        glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
            WindowEvent event = event_of(w, WindowEvent::Kind::Resized);
            const float s = owner(w).backing_scale();
            event.width = float(width) / s;
            event.height = float(height) / s;
            loop_of(w).push(event);
        });
        glfwSetWindowContentScaleCallback(window,
            [](GLFWwindow* w, float, float) { loop_of(w).push(event_of(w, WindowEvent::Kind::ScaleFactorChanged)); });
        glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int mods) {
            GlfwEventLoop& loop = loop_of(w);
            std::uint32_t bits = modifier_bits(mods);
            if (const std::uint32_t own = modifier_of_key(key))
                bits = action == GLFW_RELEASE ? (bits & ~own) : (bits | own);
            if (bits != loop.m_modifiers) {
                loop.m_modifiers = bits;
                WindowEvent changed = event_of(w, WindowEvent::Kind::ModifiersChanged);
                changed.modifiers = bits;
                loop.push(changed);
            }
            WindowEvent event = event_of(w, WindowEvent::Kind::Key);
            event.pressed = action != GLFW_RELEASE;
            event.repeat = action == GLFW_REPEAT;
            event.key_identified = key != GLFW_KEY_UNKNOWN;
            event.key = mac_key_code(key);
            event.modifiers = bits;
            loop.push(event);
        });
        glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
            WindowEvent event = event_of(w, WindowEvent::Kind::CursorMoved);
            event.position = { x, y };
            loop_of(w).push(event);
        });
        glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
            loop_of(w).push(event_of(w, entered ? WindowEvent::Kind::CursorEntered : WindowEvent::Kind::CursorLeft));
        });
        glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
            WindowEvent event = event_of(w, WindowEvent::Kind::Wheel);
            event.wheel_delta = { x, y };
            event.wheel_unit = WindowEvent::WheelUnit::Lines;
            loop_of(w).push(event);
        });
        glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
            WindowEvent event = event_of(w, WindowEvent::Kind::MouseButton);
            event.pressed = action == GLFW_PRESS;
            event.button = button == GLFW_MOUSE_BUTTON_LEFT ? WindowEvent::Button::Primary
                : button == GLFW_MOUSE_BUTTON_RIGHT         ? WindowEvent::Button::Secondary
                : button == GLFW_MOUSE_BUTTON_MIDDLE        ? WindowEvent::Button::Middle
                                                            : WindowEvent::Button::Other;
            loop_of(w).push(event);
            if (action == GLFW_RELEASE)
                owner(w).button_released();
        });
    }

    friend class GlfwOverlayWindow;

    const Clock& m_clock;
    std::vector<WindowEvent> m_events;
    std::vector<WindowId> m_redraw_queued;
    std::unordered_map<GLFWwindow*, WindowId> m_windows;
    std::uint32_t m_modifiers = 0;
};

GlfwEventLoop& GlfwEventLoop::loop_of(GLFWwindow* window)
{
    return owner(window).loop();
}

GlfwOverlayWindow::~GlfwOverlayWindow()
{
    m_loop.forget(m_window);
    if (glfwGetCurrentContext() == m_window)
        glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(m_window);
}

void GlfwOverlayWindow::request_redraw()
{
    m_loop.queue_redraw(m_id);
}

} // namespace

Result<std::unique_ptr<EventLoop>> create_event_loop(const Clock& clock)
{
    if (auto started = init_windowing(); !started.ok())
        return make_error(started.error());
    return std::unique_ptr<EventLoop>(new GlfwEventLoop(clock));
}

} // namespace havrel
