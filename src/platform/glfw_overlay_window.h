// An overlay window of the GLFW event loop on X11: an override-redirect window with a GL ES 3.0
// context, cut to its picture's shape while no compositing manager runs, taking the pointer only
// on its picture (an empty XFixes input shape for click-through), shown and hidden, and taking the
// keyboard focus after a click and giving it back. Internal to the GLFW implementation files;
// include after GLFW's headers (with the ES 3 and native X11 ones). The loop makes the windows:
// the members that ask it for something (the screen's scale and origin, redraws, forgetting the
// window) are defined with it, in event_loop_glfw.cpp.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include "platform/glfw_window_target.h"
#include "platform/island_window.h"
#include "platform/x_connection.h"
#include "platform/x_errors.h"

// From GLFW's native interface for GLX contexts, whose header would bring desktop GL's beside
// GL ES's: the GLX drawable of a window (a GLXWindow, an XID).
extern "C" XID glfwGetGLXWindow(GLFWwindow* window);

namespace havrel {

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

    float backing_scale() const override;

    // The main screen's origin and scale, from the one screen source that also gives the
    // island its size.
    void set_frame(const RectF& frame) override;

    void begin_frame_transaction() override { ++m_transaction_depth; }

    void commit_frame_transaction() override
    {
        if (m_transaction_depth > 0 && --m_transaction_depth == 0)
            send_x_requests(display());
    }

    void request_redraw() override;

    void set_visible(bool visible) override
    {
        m_shown = visible;
        if (visible) {
            glfwShowWindow(m_window);
            XRaiseWindow(display(), native());
            if (!m_cut)
                judge_again_when_mapped();
        } else {
            glfwHideWindow(m_window);
        }
        XFlush(display());
    }

    // The server's MapNotify is read by the show (GLFW waits for the window to become visible)
    // or by the next wait.
    bool viewable() const override { return m_shown && window_mapped(native()); }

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

    void release_focus() override
    {
        m_focus_on_release = false;
        if (!std::exchange(m_holds_focus, false))
            return;
        const ::Window previous = std::exchange(m_previous_focus, 0);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display(), &focus, &revert);
        if (focus != native())
            return; // another client has taken it since
        // The window that had the focus may have gone or been unmapped since: a refused focus is
        // an X error, trapped here, and the focus then follows the pointer.
        XSync(display(), False);
        s_focus_error = false;
        auto* handler = XSetErrorHandler([](Display*, XErrorEvent*) {
            s_focus_error = true;
            return 0;
        });
        bool restored = false;
        if (previous != None && previous != PointerRoot) {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes(display(), previous, &attributes) && attributes.map_state == IsViewable) {
                XSetInputFocus(display(), previous, m_previous_revert, CurrentTime);
                XSync(display(), False);
                restored = !s_focus_error;
            }
        }
        if (!restored)
            XSetInputFocus(display(), PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display(), False);
        XSetErrorHandler(handler);
    }

    void set_pointer_input(PointerInput pointer) override
    {
        m_pointer = pointer;
        apply_input_shape();
        XFlush(display());
    }

    void set_shape(const std::optional<std::vector<PixelRect>>& region) override
    {
        if (region == m_shape)
            return;
        m_shape = region;
        apply_shape();
    }

    void set_opaque_background(bool opaque) override
    {
        if (opaque == m_opaque)
            return;
        m_opaque = opaque;
        apply_shape();
    }

    bool shaped() const override { return m_cut && !m_opaque; }

    // Cuts the window to its shape (no compositing manager) or makes it whole again.
    void set_cut(bool cut)
    {
        if (cut == m_cut)
            return;
        m_cut = cut;
        apply_shape();
    }
    bool cut() const { return m_cut; }

    RenderTarget& render_target() override { return m_target; }
    GlfwWindowTarget& glfw_target() { return m_target; }

    GLFWwindow* glfw() const { return m_window; }
    void note_surface_size(int width, int height) { m_target.note_surface_size(width, height); }
    GlfwEventLoop& loop() const { return m_loop; }

    ::Window native_window() const { return native(); }
    // Another client destroyed the window: the requests on its GL drawable still made until the
    // shell drops it fail, unreported.
    void note_destroyed(bool glx)
    {
        if (glx)
            expect_x_errors_on(glfwGetGLXWindow(m_window));
    }

private:
    Display* display() const { return glfwGetX11Display(); }
    ::Window native() const { return glfwGetX11Window(m_window); }

    // A compositing manager may judge a window by a frame change it saw before the window was
    // mapped: xcompmgr -c then takes the 32-bit window for an opaque one and keeps a shadow of
    // the whole window, which shows through the transparent margins and ends hard at the
    // window's edges. A change of size after the map makes it judge the window again: the
    // window is made one pixel wider and given back its size at once.
    void judge_again_when_mapped()
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display(), native(), &attributes))
            return;
        XResizeWindow(display(), native(), unsigned(attributes.width + 1), unsigned(attributes.height));
        XResizeWindow(display(), native(), unsigned(attributes.width), unsigned(attributes.height));
    }

    // The bounding shape, what shows: cut to the picture only where nothing composes its
    // transparent pixels and no opaque background fills the window (else whole, set again only
    // when it was cut); and the input shape.
    void apply_shape()
    {
        const bool bounding_cut = shaped() && m_shape;
        if (bounding_cut || m_bounding_cut) {
            if (bounding_cut)
                set_rectangles(ShapeBounding, *m_shape);
            else
                XShapeCombineMask(display(), native(), ShapeBounding, 0, 0, None, ShapeSet);
            m_bounding_cut = bounding_cut;
        }
        apply_input_shape();
        if (m_transaction_depth == 0)
            send_x_requests(display());
    }

    // Click-through windows take no pointer input anywhere; the others where they are drawn.
    void apply_input_shape()
    {
        if (m_pointer == PointerInput::ClickThrough) {
            XserverRegion region = XFixesCreateRegion(display(), nullptr, 0);
            XFixesSetWindowShapeRegion(display(), native(), ShapeInput, 0, 0, region);
            XFixesDestroyRegion(display(), region);
        } else if (m_shape) {
            set_rectangles(ShapeInput, *m_shape);
        } else {
            XFixesSetWindowShapeRegion(display(), native(), ShapeInput, 0, 0, None);
        }
    }

    void set_rectangles(int kind, const std::vector<PixelRect>& region)
    {
        m_rectangles.clear();
        m_rectangles.reserve(region.size());
        for (const PixelRect& r : region)
            m_rectangles.push_back({ short(r.x), short(r.y), (unsigned short)(r.w), (unsigned short)(r.h) });
        XShapeCombineRectangles(
            display(), native(), kind, 0, 0, m_rectangles.data(), int(m_rectangles.size()), ShapeSet, Unsorted);
    }

    void focus_now()
    {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display(), &focus, &revert);
        if (focus != native()) {
            m_previous_focus = focus;
            m_previous_revert = revert;
        }
        XSetInputFocus(display(), native(), RevertToParent, CurrentTime);
        XFlush(display());
        m_holds_focus = true;
    }

    GlfwEventLoop& m_loop;
    GLFWwindow* m_window;
    WindowId m_id;
    GlfwWindowTarget m_target;
    int m_transaction_depth = 0;
    bool m_shown = false; // set_visible's last word
    bool m_focus_on_release = false;
    PointerInput m_pointer = PointerInput::Receives;
    // Nothing is drawn before the first picture: a cut window shows nothing until then.
    std::optional<std::vector<PixelRect>> m_shape = std::vector<PixelRect> {};
    bool m_cut = false;
    bool m_opaque = false;
    bool m_bounding_cut = false; // the bounding shape set on the server is a cut one
    std::vector<XRectangle> m_rectangles;
    // The focus this window took with a click, and the window that had it before.
    bool m_holds_focus = false;
    ::Window m_previous_focus = 0;
    int m_previous_revert = RevertToPointerRoot;
    static inline bool s_focus_error = false;
};

} // namespace havrel
