// The GLFW event loop on X11: its overlay windows (glfw_overlay_window.h) made on a 32-bit (ARGB)
// visual with a GL ES 3.0 context and placed on the main screen of the screen source, the waits
// on the windows' connection and the others watched, window events translated into the shell's
// terms, windows cut or made whole as a compositing manager (compositor_watch.h) starts or stops,
// and windows that another client destroys reported (all of them when another client's kill
// closes the windows' connection, which is then opened again).
#include "platform/event_loop.h"

#define GLFW_INCLUDE_ES3
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>
#include <utility>

#include <EGL/egl.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>

#include "common/keycodes.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/compositor_watch.h"
#include "platform/glfw_overlay_window.h"
#include "platform/glfw_window_target.h"
#include "platform/input_watch.h"
#include "platform/window.h"
#include "platform/x_connection.h"
#include "platform/x_errors.h"

namespace havrel {

namespace {

// The macOS virtual key code of the key at this X key code (GLFW's scancode on X11), by its
// physical position; none outside the table of shortcut keys.
KeyCode mac_key_code(int scancode)
{
    if (scancode <= 0)
        return std::nullopt;
    if (auto key = keycodes::key_for_x11(std::uint32_t(scancode)))
        return key->mac;
    return std::nullopt;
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

// How often the windows' connection is read in full even when its socket shows nothing.
constexpr std::chrono::milliseconds full_read_period { 500 };

} // namespace

// How the GL ES contexts of the windows are made: through EGL where it offers a 32-bit
// (ARGB) visual, else through GLX, whose visuals include the 32-bit ones where EGL's do not
// (Mesa's software path on X servers without DRI3).
enum class ContextApi : std::uint8_t { Unknown, Egl, Glx };

class GlfwEventLoop final : public EventLoop {
public:
    GlfwEventLoop(const Clock& clock, std::shared_ptr<ScreenSource> screen)
        : m_clock(clock)
        , m_screen(std::move(screen))
    {
    }
    ~GlfwEventLoop() override { terminate_windowing(); }

    Result<std::unique_ptr<OverlayWindow>> create_window(const OverlayWindowOptions& options) override
    {
        const float scale = screen_scale();
        const int w = std::max(1, int(std::lround(options.frame.w * scale)));
        const int h = std::max(1, int(std::lround(options.frame.h * scale)));
        if (windows_connection_lost()) {
            if (!m_windows.empty())
                return make_error("the connection to the X server is lost");
            if (auto connected = connect_again(); !connected.ok())
                return make_error(connected.error());
        }
        // The GL library does not survive its connection breaking while it makes a window: a
        // loss meanwhile ends the process as any other connection's does.
        GLFWwindow* window = nullptr;
        {
            const MakingWindow making;
            window = create_argb_window(w, h, options.title);
        }
        // GLFW puts Xlib's default handler back after the requests it checks itself.
        install_x_error_handler();
        if (!window)
            return make_error("cannot create a window: " + last_windowing_error());
        // No window manager places, decorates or focuses the window: it stays where the program
        // puts it, above the others.
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        XChangeWindowAttributes(glfwGetX11Display(), glfwGetX11Window(window), CWOverrideRedirect, &attributes);
        GLFWwindow* previous = glfwGetCurrentContext();
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        glfwMakeContextCurrent(previous);

        auto created = std::make_unique<GlfwOverlayWindow>(*this, window, options.id);
        created->glfw_target().note_swaps_in(&m_swapped);
        glfwSetWindowUserPointer(window, created.get());
        install_callbacks(window);
        track_window(glfwGetX11Window(window));
        created->set_frame(options.frame);
        created->set_pointer_input(options.pointer);
        created->set_cut(!m_compositor.composited());
        m_windows[window] = created.get();
        return std::unique_ptr<OverlayWindow>(std::move(created));
    }

    const std::vector<WindowEvent>& wait_until(MonoTime deadline) override
    {
        install_x_error_handler();
        if (m_screen)
            m_screen->note_loop_wait();
        const MonoTime now = m_clock.mono_now();
        // Only redraws the agent asked for are waiting: they are handed out at once, and the
        // server's events wait for the next wait (a frame later at most) rather than cost a
        // poll of their own.
        const bool own_redraws_only = m_events.size() == m_redraw_queued.size()
            && std::none_of(m_events.begin(), m_events.end(), [](const WindowEvent& e) { return e.exposed; });
        bool compositor_input = false;
        if (!m_events.empty() && own_redraws_only && deadline > now) {
            // nothing to ask of the server
        } else {
            const bool wait = m_events.empty() && deadline > now;
            compositor_input = wait_for_input(now, wait ? deadline - now : std::chrono::nanoseconds(0));
        }
        // A compositing manager that started or stopped: windows are cut or made whole, and
        // show their whole pictures again (parts of them were never put while cut away, or the
        // compositing manager starts from a blank copy).
        if (compositor_input && m_compositor.poll()) {
            for (auto& [glfw, window] : m_windows) {
                const bool cut = !m_compositor.composited();
                if (window->cut() != cut) {
                    window->set_cut(cut);
                    queue_redraw(window->id(), true);
                }
            }
        }
        note_destroyed_windows();
        // The two lists trade places, so both keep their storage from wait to wait.
        m_taken.swap(m_events);
        m_events.clear();
        m_redraw_queued.clear();
        return m_taken;
    }

    void take_signals_in_waits(const sigset_t& signals) override
    {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(&signals, signal) == 1)
                sigdelset(&mask, signal);
        }
        m_wait_mask = mask;
    }

    void watch_input(std::shared_ptr<InputWatch> watch) override
    {
        if (!watch)
            return;
        m_watches.push_back(watch.get());
        m_watch_owners.push_back(std::move(watch));
    }

    // The main screen's scale and its top-left in root-window pixels.
    float screen_scale() const
    {
        const auto screen = m_screen ? m_screen->main_screen() : std::nullopt;
        return screen && screen->scale > 0 ? screen->scale : 1.0f;
    }
    PointD screen_origin_pixels() const
    {
        const auto screen = m_screen ? m_screen->main_screen() : std::nullopt;
        if (!screen)
            return {};
        return { screen->origin.x * screen->scale, screen->origin.y * screen->scale };
    }

    void push(const WindowEvent& event) { m_events.push_back(event); }

    void queue_redraw(WindowId id, bool exposed = false)
    {
        if (std::find(m_redraw_queued.begin(), m_redraw_queued.end(), id) != m_redraw_queued.end()) {
            for (WindowEvent& queued : m_events) {
                if (queued.kind == WindowEvent::Kind::RedrawRequested && queued.window == id)
                    queued.exposed = queued.exposed || exposed;
            }
            return;
        }
        m_redraw_queued.push_back(id);
        WindowEvent event;
        event.window = id;
        event.kind = WindowEvent::Kind::RedrawRequested;
        event.exposed = exposed;
        m_events.push_back(event);
    }

    void forget(GLFWwindow* window) { m_windows.erase(window); }

private:
    // Windows another client destroyed, each reported once. With the connection lost, all are,
    // the island's last: the windows' library connects again only once every window of the
    // lost connection is dropped, so the island is made again after the others are dropped.
    void note_destroyed_windows()
    {
        const std::size_t first = m_events.size();
        for (const ::Window gone : take_destroyed_windows()) {
            for (auto& [glfw, window] : m_windows) {
                if (window->native_window() != gone)
                    continue;
                window->note_destroyed(m_api == ContextApi::Glx);
                WindowEvent event;
                event.window = window->id();
                event.kind = WindowEvent::Kind::Destroyed;
                m_events.push_back(event);
            }
        }
        std::stable_partition(m_events.begin() + std::ptrdiff_t(first), m_events.end(),
            [](const WindowEvent& event) { return event.window != WindowId::Island; });
    }

    // A new connection in place of the lost one, once no window of the lost one is left.
    Result<void> connect_again()
    {
        m_windows_gate.reset();
        terminate_windowing();
        if (auto started = init_windowing(); !started.ok())
            return make_error(started.error());
        install_x_error_handler();
        watch_window_destruction(glfwGetX11Display());
        m_api = ContextApi::Unknown;
        log_havrel("connected to the X server again");
        return {};
    }

    // Waits up to `timeout` for input on the windows' connection or the compositor watch's (the
    // watched sockets of other connections looked at on the way), and
    // hands the windows' events to GLFW when there are some. A connection is read only when its
    // socket has bytes or events may wait in its queues: a wait that ends with nothing arriving
    // costs one ppoll(). Returns whether the compositor watch has input.
    bool wait_for_input(MonoTime now, std::chrono::nanoseconds timeout)
    {
        if (windows_connection_lost())
            return wait_without_windows(timeout);
        Display* display = glfwGetX11Display();
        if (!m_windows_gate)
            m_windows_gate.emplace(display);
        XInputGate& gate = *m_windows_gate;
        // Reads the windows' connection in full now and then all the same, should events have
        // come in through a read that nothing here knows of.
        if (std::exchange(m_swapped, false) || now - m_last_drain >= full_read_period)
            gate.note_foreign_reads();
        send_x_requests(display);
        bool windows = gate.queued();
        bool compositor = m_compositor.queued();
        pollfd sockets[2] = { { gate.fd(), POLLIN, 0 }, { m_compositor.fd(), POLLIN, 0 } };
        const nfds_t count = sockets[1].fd >= 0 ? 2 : 1;
        const std::chrono::nanoseconds wait = windows || compositor ? std::chrono::nanoseconds(0) : timeout;
        if (wait_for_sockets(std::span(sockets, count), m_watches, wait, m_wait_mask ? &*m_wait_mask : nullptr) > 0) {
            windows = windows || sockets[0].revents != 0;
            compositor = compositor || (count > 1 && sockets[1].revents != 0);
        }
        if (windows) {
            glfwPollEvents();
            gate.drained();
            m_last_drain = m_clock.mono_now();
        }
        return compositor;
    }

    // The wait of wait_for_input while the windows' connection is lost: on the compositor
    // watch and the watched sockets only.
    bool wait_without_windows(std::chrono::nanoseconds timeout)
    {
        pollfd socket { m_compositor.fd(), POLLIN, 0 };
        const bool queued = m_compositor.queued();
        const int ready = wait_for_sockets(std::span(&socket, 1), m_watches,
            queued ? std::chrono::nanoseconds(0) : timeout, m_wait_mask ? &*m_wait_mask : nullptr);
        return queued || (ready > 0 && socket.revents != 0);
    }

    static void hint_context(ContextApi api)
    {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
        glfwWindowHint(
            GLFW_CONTEXT_CREATION_API, api == ContextApi::Glx ? GLFW_NATIVE_CONTEXT_API : GLFW_EGL_CONTEXT_API);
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
    }

    static bool server_offers_argb()
    {
        XVisualInfo info {};
        Display* display = glfwGetX11Display();
        return XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info) != 0;
    }

    // Whether EGL has a GL ES 3 window configuration on a 32-bit visual of the screen.
    static bool egl_offers_argb()
    {
        Display* display = glfwGetX11Display();
        EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
        if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr))
            return false;
        const EGLint wanted[] = { EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
            EGL_ALPHA_SIZE, 8, EGL_NONE };
        EGLint count = 0;
        if (!eglChooseConfig(egl, wanted, nullptr, 0, &count) || count <= 0)
            return false;
        std::vector<EGLConfig> configs(static_cast<std::size_t>(count));
        eglChooseConfig(egl, wanted, configs.data(), count, &count);
        for (EGLint i = 0; i < count; ++i) {
            EGLint visual = 0;
            if (!eglGetConfigAttrib(egl, configs[std::size_t(i)], EGL_NATIVE_VISUAL_ID, &visual) || visual == 0)
                continue;
            XVisualInfo pattern {};
            pattern.visualid = VisualID(visual);
            int matches = 0;
            XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &pattern, &matches);
            const bool argb = info && matches > 0 && info->depth == 32;
            if (info)
                XFree(info);
            if (argb)
                return true;
        }
        return false;
    }

    // A window on a 32-bit visual where the server has one: through EGL when it offers such a
    // visual, else through GLX, decided once before the first window (trying a window and
    // destroying it would show other clients a window that comes and goes).
    GLFWwindow* create_argb_window(int width, int height, const std::string& title)
    {
        if (m_api == ContextApi::Unknown)
            m_api = !egl_offers_argb() && server_offers_argb() ? ContextApi::Glx : ContextApi::Egl;
        hint_context(m_api);
        GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
        if (!window && m_api == ContextApi::Glx) {
            // No GL ES through GLX: EGL's 24-bit window is still a window.
            m_api = ContextApi::Egl;
            hint_context(m_api);
            window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
        }
        return window;
    }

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
        glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { loop_of(w).queue_redraw(owner(w).id(), true); });
        glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
            owner(w).note_surface_size(width, height);
            WindowEvent event = event_of(w, WindowEvent::Kind::Resized);
            const float s = owner(w).backing_scale();
            event.width = float(width) / s;
            event.height = float(height) / s;
            loop_of(w).push(event);
        });
        glfwSetWindowContentScaleCallback(window,
            [](GLFWwindow* w, float, float) { loop_of(w).push(event_of(w, WindowEvent::Kind::ScaleFactorChanged)); });
        glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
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
            event.key = mac_key_code(scancode);
            event.key_identified = key != GLFW_KEY_UNKNOWN || event.key;
            event.modifiers = bits;
            loop.push(event);
        });
        // The text a key press types arrives after its key event: it joins that event, so one
        // Key event carries the key and its text (repeats included).
        glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int codepoint) {
            GlfwEventLoop& loop = loop_of(w);
            const WindowId id = owner(w).id();
            if (loop.m_events.empty() || loop.m_events.back().kind != WindowEvent::Kind::Key
                || loop.m_events.back().window != id || !loop.m_events.back().pressed) {
                WindowEvent event = event_of(w, WindowEvent::Kind::Key);
                event.pressed = true;
                loop.push(event);
            }
            append_utf8(loop.m_events.back().text, char32_t(codepoint));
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
    std::shared_ptr<ScreenSource> m_screen;
    CompositorWatch m_compositor;
    std::optional<XInputGate> m_windows_gate;
    bool m_swapped = false; // a window swapped its buffers since the last wait
    MonoTime m_last_drain {};
    ContextApi m_api = ContextApi::Unknown;
    std::vector<WindowEvent> m_events;
    std::vector<WindowEvent> m_taken; // the last wait's events
    std::vector<WindowId> m_redraw_queued;
    std::unordered_map<GLFWwindow*, GlfwOverlayWindow*> m_windows;
    std::uint32_t m_modifiers = 0;
    std::optional<sigset_t> m_wait_mask; // the thread's mask while it waits
    std::vector<std::shared_ptr<InputWatch>> m_watch_owners;
    std::vector<InputWatch*> m_watches;
};

GlfwEventLoop& GlfwEventLoop::loop_of(GLFWwindow* window)
{
    return owner(window).loop();
}

GlfwOverlayWindow::~GlfwOverlayWindow()
{
    m_loop.forget(m_window);
    forget_window(native());
    if (glfwGetCurrentContext() == m_window)
        glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(m_window);
}

void GlfwOverlayWindow::request_redraw()
{
    m_loop.queue_redraw(m_id);
}

float GlfwOverlayWindow::backing_scale() const
{
    return m_loop.screen_scale();
}

void GlfwOverlayWindow::set_frame(const RectF& frame)
{
    const float s = backing_scale();
    const PointD origin = m_loop.screen_origin_pixels();
    const int x = int(std::lround(origin.x + double(frame.x * s)));
    const int y = int(std::lround(origin.y + double(frame.y * s)));
    const int w = std::max(1, int(std::lround(frame.w * s)));
    const int h = std::max(1, int(std::lround(frame.h * s)));
    XMoveResizeWindow(display(), native(), x, y, unsigned(w), unsigned(h));
    m_target.note_surface_size(w, h);
    if (m_transaction_depth == 0)
        send_x_requests(display());
}

void copy_to_clipboard(const std::string& text)
{
    glfwSetClipboardString(nullptr, text.c_str());
}

Result<std::unique_ptr<EventLoop>> create_event_loop(const Clock& clock, std::shared_ptr<ScreenSource> screen)
{
    if (auto started = init_windowing(); !started.ok())
        return make_error(started.error());
    install_x_error_handler();
    watch_window_destruction(glfwGetX11Display());
    return std::unique_ptr<EventLoop>(new GlfwEventLoop(clock, std::move(screen)));
}

} // namespace havrel
