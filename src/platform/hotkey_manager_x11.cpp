// The hot-key facility's own X connection and the key events it receives.
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

#include "platform/hotkey_manager.h"

namespace havrel {

namespace {

class X11HotkeyManager final : public HotkeyManager {
public:
    explicit X11HotkeyManager(Display* display)
        : m_display(display)
    {
    }
    ~X11HotkeyManager() override { XCloseDisplay(m_display); }

    std::vector<HotkeyEvent> take_events() override
    {
        std::vector<HotkeyEvent> events;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress || event.type == KeyRelease)
                events.push_back({ std::uint32_t(event.xkey.keycode), event.type == KeyPress });
        }
        return events;
    }

private:
    Display* m_display;
};

} // namespace

Result<std::unique_ptr<HotkeyManager>> create_hotkey_manager()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return make_error("DISPLAY is not set");
    Display* display = XOpenDisplay(name);
    if (!display)
        return make_error(std::string("cannot open display ") + name);
    return std::unique_ptr<HotkeyManager>(new X11HotkeyManager(display));
}

} // namespace havrel
