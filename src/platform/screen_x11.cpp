// The main screen and the pointer through Xlib and RandR.
#include "platform/screen_x11.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/input_watch.h"
#include "platform/x_connection.h"

namespace havrel {

float scale_from_resources(const char* resources)
{
    if (!resources)
        return 1;
    const char* at = resources;
    while ((at = std::strstr(at, "Xft.dpi:")) != nullptr) {
        // Only a resource that starts a line counts.
        if (at == resources || at[-1] == '\n') {
            char* end = nullptr;
            const double dpi = std::strtod(at + 8, &end);
            if (end != at + 8 && dpi > 0 && dpi < 10000)
                return float(dpi / 96.0);
            return 1;
        }
        at += 8;
    }
    return 1;
}

std::optional<float> mode_refresh_rate(
    unsigned long dot_clock, unsigned h_total, unsigned v_total, bool double_scan, bool interlace)
{
    if (dot_clock == 0 || h_total == 0 || v_total == 0)
        return std::nullopt;
    double lines = double(v_total);
    if (double_scan)
        lines *= 2;
    if (interlace)
        lines /= 2;
    const double rate = double(dot_clock) / (double(h_total) * lines);
    if (!(rate >= 1 && rate <= 1000))
        return std::nullopt;
    return float(rate);
}

namespace {

class X11ScreenSource final : public ScreenSource {
public:
    X11ScreenSource()
        : m_display(XOpenDisplay(nullptr))
        , m_gate(m_display)
        , m_watch(std::make_shared<InputWatch>(m_gate.fd()))
    {
        if (m_display) {
            int event_base = 0;
            int error_base = 0;
            m_randr = XRRQueryExtension(m_display, &event_base, &error_base);
            // Changes of the monitors and of the root's resources arrive as events, so an
            // unchanged screen costs no round trip to the server.
            const Window root = DefaultRootWindow(m_display);
            XSelectInput(m_display, root, PropertyChangeMask);
            if (m_randr)
                XRRSelectInput(m_display, root,
                    RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask
                        | RRResourceChangeNotifyMask);
            XFlush(m_display);
        }
    }
    ~X11ScreenSource() override
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::optional<ScreenDescription> main_screen() override
    {
        refresh_if_changed();
        auto monitor = m_monitor;
        if (!monitor)
            return std::nullopt;
        const float scale = m_scale;
        ScreenDescription screen;
        screen.scale = scale;
        screen.width = float(monitor->w) / scale;
        screen.height = float(monitor->h) / scale;
        screen.origin = { monitor->x / scale, monitor->y / scale };
        screen.refresh_rate = m_refresh_rate;
        return screen;
    }

    void note_loop_wait() override
    {
        m_loop_waits = true;
        m_looked = false;
    }

    std::shared_ptr<InputWatch> input_watch() override { return m_display ? m_watch : nullptr; }

    std::optional<PointD> pointer_position() override
    {
        refresh_if_changed();
        auto monitor = m_monitor;
        if (!monitor)
            return std::nullopt;
        Window root_return = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(
                m_display, DefaultRootWindow(m_display), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
            return std::nullopt;
        const float scale = m_scale;
        return PointD { (root_x - monitor->x) / scale, (root_y - monitor->y) / scale };
    }

private:
    struct PixelRect {
        double x = 0;
        double y = 0;
        double w = 0;
        double h = 0;
        RROutput output = 0; // the monitor's first output; 0 without RandR
    };

    // Queries the server again when it reported a change, and at least every few seconds
    // in case a change came without an event.
    void refresh_if_changed()
    {
        if (!m_display)
            return;
        bool changed = !m_valid;
        // Asked several times a frame: the socket is looked at once between two waits of the
        // event loop (by the wait itself when it watches the socket, else one poll() on a quiet
        // connection); what comes later is taken after the next wait.
        const InputWatch::Seen seen = m_watch->take();
        const bool look = seen == InputWatch::Seen::Unknown && (!m_loop_waits || !m_looked);
        m_looked = true;
        if (seen == InputWatch::Seen::Input || (look ? m_gate.has_input() : m_gate.queued())) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type != PropertyNotify || event.xproperty.atom == XA_RESOURCE_MANAGER)
                    changed = true;
            }
            m_gate.drained();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - m_queried_at >= std::chrono::seconds(2))
            changed = true;
        if (!changed)
            return;
        m_monitor = primary_monitor();
        m_refresh_rate = m_monitor ? refresh_rate_of(m_monitor->output) : std::nullopt;
        m_scale = current_scale();
        m_queried_at = now;
        m_valid = true;
    }

    std::optional<PixelRect> primary_monitor()
    {
        if (!m_display)
            return std::nullopt;
        const Window root = DefaultRootWindow(m_display);
        if (m_randr) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(m_display, root, True, &count);
            std::optional<PixelRect> chosen;
            for (int i = 0; monitors && i < count; ++i) {
                const XRRMonitorInfo& m = monitors[i];
                if (i == 0 || m.primary)
                    chosen = PixelRect { double(m.x), double(m.y), double(m.width), double(m.height),
                        m.noutput > 0 ? m.outputs[0] : RROutput(0) };
                if (m.primary)
                    break;
            }
            if (monitors)
                XRRFreeMonitors(monitors);
            if (chosen && chosen->w > 0 && chosen->h > 0)
                return chosen;
        }
        const int screen = DefaultScreen(m_display);
        return PixelRect { 0, 0, double(DisplayWidth(m_display, screen)), double(DisplayHeight(m_display, screen)) };
    }

    // The refresh rate of the mode that drives an output; none when unknown.
    std::optional<float> refresh_rate_of(RROutput output)
    {
        if (!m_randr || output == 0)
            return std::nullopt;
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m_display, DefaultRootWindow(m_display));
        if (!resources)
            return std::nullopt;
        std::optional<float> rate;
        if (XRROutputInfo* info = XRRGetOutputInfo(m_display, resources, output)) {
            if (info->crtc != 0) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(m_display, resources, info->crtc)) {
                    for (int i = 0; i < resources->nmode; ++i) {
                        const XRRModeInfo& mode = resources->modes[i];
                        if (mode.id != crtc->mode)
                            continue;
                        rate = mode_refresh_rate(mode.dotClock, mode.hTotal, mode.vTotal,
                            (mode.modeFlags & RR_DoubleScan) != 0, (mode.modeFlags & RR_Interlace) != 0);
                        break;
                    }
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(resources);
        return rate;
    }

    // Xft.dpi from the root window's resource property as it is now (the copy Xlib took at
    // connection time would miss later changes).
    float current_scale()
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(m_display, DefaultRootWindow(m_display), XA_RESOURCE_MANAGER, 0, 1 << 16,
            False, XA_STRING, &type, &format, &items, &after, &data);
        float scale = 1;
        if (status == Success && data && type == XA_STRING && format == 8) {
            std::string text(reinterpret_cast<const char*>(data), items);
            scale = scale_from_resources(text.c_str());
        }
        if (data)
            XFree(data);
        return scale;
    }

    Display* m_display;
    XInputGate m_gate;
    std::shared_ptr<InputWatch> m_watch;
    bool m_randr = false;
    bool m_valid = false;
    bool m_loop_waits = false; // the event loop notes its waits
    bool m_looked = false; // the socket was looked at since the last wait
    std::optional<PixelRect> m_monitor;
    std::optional<float> m_refresh_rate;
    float m_scale = 1;
    std::chrono::steady_clock::time_point m_queried_at;
};

} // namespace

std::shared_ptr<ScreenSource> create_x11_screen_source()
{
    return std::make_shared<X11ScreenSource>();
}

} // namespace havrel
