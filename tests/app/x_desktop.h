// A desktop for display tests of how the island blends: the root painted one colour (also as
// the background pixmap that a compositing manager paints it with), the desktop's scale,
// xcompmgr, and whether a window is cut by a bounding shape.
#pragma once

#include <optional>
#include <string>

#include <signal.h>

#include "common/json.h"
#include "common/process.h"
#include "intake/http_server.h"
#include "platform/geometry.h"
#include "support/isolation.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/xvfb.h"
#include "ui/scene.h"

// The X headers after every header whose names Xlib's macros clash with; the harness last, as
// it takes back the macros None, Bool and Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "app/agent_harness.h"

namespace havrel::testing {

// The root's colour (0xRRGGBB), also as the background pixmap that xcompmgr reads from
// _XROOTPMAP_ID.
inline void paint_root_colour(Display* display, unsigned long colour)
{
    const ::Window root = DefaultRootWindow(display);
    Pixmap tile = XCreatePixmap(display, root, 1, 1, unsigned(DefaultDepth(display, DefaultScreen(display))));
    GC gc = XCreateGC(display, tile, 0, nullptr);
    XSetForeground(display, gc, colour);
    XFillRectangle(display, tile, gc, 0, 0, 1, 1);
    XFreeGC(display, gc);
    const Atom property = XInternAtom(display, "_XROOTPMAP_ID", False);
    XChangeProperty(
        display, root, property, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
    XSetWindowBackground(display, root, colour);
    XClearWindow(display, root);
    XSync(display, False);
}

// Xft.dpi 192 in the root's resources: the desktop's scale 2.
inline void set_scale_two(Display* display)
{
    const std::string resources = "Xft.dpi:\t192\n";
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(resources.data()), int(resources.size()));
    XSync(display, False);
}

inline bool has_bounding_shape(Display* display, unsigned long window)
{
    int bounding = 0;
    int clip = 0;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    unsigned w = 0;
    unsigned h = 0;
    unsigned cw = 0;
    unsigned ch = 0;
    XShapeQueryExtents(display, window, &bounding, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch);
    return bounding != 0;
}

// xcompmgr on the display, stopped with the object (or by stop()). With `Shadows::soft` it is
// `xcompmgr -c`, with soft client-side shadows, as desktops start it.
class Compositor {
public:
    enum class Shadows { none, soft };
    explicit Compositor(const std::string& display, Shadows shadows = Shadows::none)
    {
        Command command;
        command.program = "xcompmgr";
        if (shadows == Shadows::soft)
            command.args = { "-c" };
        command.env = { { "DISPLAY", display } };
        command.output = ProcessOutput::null_device();
        command.error_output = ProcessOutput::null_device();
        auto spawned = spawn_child(command);
        EXPECT_TRUE(spawned.ok()) << "xcompmgr (scripts/install-deps installs it): " << spawned.error();
        if (spawned.ok())
            m_child = spawned.value();
    }
    ~Compositor() { stop(); }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    void stop()
    {
        if (!m_child)
            return;
        ::kill(m_child->pid(), SIGTERM);
        wait_until([&] {
            auto done = m_child->try_wait();
            return !done.ok() || done.value().has_value();
        });
        m_child.reset();
    }

private:
    std::optional<Child> m_child;
};

} // namespace havrel::testing
