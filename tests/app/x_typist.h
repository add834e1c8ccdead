// Another X client for the hot-key tests: it types and clicks through XTest, grabs key
// combinations as a program that owns them would, and may hold the keyboard focus with a
// window of its own. Include it after the project's headers: Xlib's macros clash with them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#define Bool int
#define Status int
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

namespace havrel::testing {

class XTypist {
public:
    enum class Focus { Keep, Take };

    // With Focus::Take a small window of its own is mapped and given the keyboard focus.
    explicit XTypist(const std::string& display, Focus focus = Focus::Keep)
        : m_display(XOpenDisplay(display.c_str()))
    {
        if (!m_display || focus == Focus::Keep)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 10, 300, 200, 100, 0, 0, 0);
        XSetWindowAttributes attributes;
        attributes.override_redirect = 1;
        XChangeWindowAttributes(m_display, m_window, CWOverrideRedirect, &attributes);
        XMapRaised(m_display, m_window);
        XSync(m_display, 0);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, 0);
    }
    ~XTypist()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XTypist(const XTypist&) = delete;
    XTypist& operator=(const XTypist&) = delete;

    bool ok() const { return m_display != nullptr; }

    // Whether its own window has the keyboard focus.
    bool has_focus()
    {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return m_window && focus == m_window;
    }

    unsigned keycode(KeySym sym) { return XKeysymToKeycode(m_display, sym); }
    void key(unsigned code, bool down)
    {
        XTestFakeKeyEvent(m_display, code, down, 0);
        XSync(m_display, 0);
    }
    // The key at this X key code pressed and released, with the modifier keys held around it.
    void chord(std::initializer_list<KeySym> modifiers, unsigned code)
    {
        hold(modifiers, [&] {
            key(code, true);
            key(code, false);
        });
    }
    void super_shift(unsigned code) { chord({ XK_Super_L, XK_Shift_L }, code); }
    // The modifier keys held down while `presses` runs.
    template<typename F> void hold(std::initializer_list<KeySym> modifiers, F presses)
    {
        for (KeySym m : modifiers)
            key(keycode(m), true);
        presses();
        for (KeySym m : modifiers)
            key(keycode(m), false);
    }
    void move_to(int x, int y)
    {
        XTestFakeMotionEvent(m_display, -1, x, y, 0);
        XSync(m_display, 0);
    }
    void click_at(int x, int y)
    {
        XTestFakeMotionEvent(m_display, -1, x, y, 0);
        XTestFakeButtonEvent(m_display, 1, 1, 0);
        XTestFakeButtonEvent(m_display, 1, 0, 0);
        XSync(m_display, 0);
    }
    // One notch of the wheel, down (towards the user) or up.
    void wheel(bool down)
    {
        XTestFakeButtonEvent(m_display, down ? 5 : 4, 1, 0);
        XTestFakeButtonEvent(m_display, down ? 5 : 4, 0, 0);
        XSync(m_display, 0);
    }
    // Repeats start 100 ms into a held key, every 20 ms.
    void fast_repeat() { XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 100, 20); }

    // Grabs the key with each of the modifier masks on the root window (the grabs are kept).
    // False when the server refuses any of them.
    static std::vector<unsigned> every_lock_state(unsigned modifiers)
    {
        return { modifiers, modifiers | LockMask, modifiers | Mod2Mask, modifiers | LockMask | Mod2Mask };
    }
    bool grab(unsigned code, const std::vector<unsigned>& masks)
    {
        s_error = 0;
        XSync(m_display, 0);
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
            s_error = event->error_code;
            return 0;
        });
        for (unsigned mask : masks)
            XGrabKey(m_display, int(code), mask, DefaultRootWindow(m_display), 0, GrabModeAsync, GrabModeAsync);
        XSync(m_display, 0);
        XSetErrorHandler(previous);
        return s_error == 0;
    }
    void ungrab(unsigned code, const std::vector<unsigned>& masks)
    {
        for (unsigned mask : masks)
            XUngrabKey(m_display, int(code), mask, DefaultRootWindow(m_display));
        XSync(m_display, 0);
    }

    // Whether Super is the Mod4 modifier on this server, as the hot-key facility assumes.
    bool super_is_mod4()
    {
        XModifierKeymap* map = XGetModifierMapping(m_display);
        bool found = false;
        for (int k = 0; k < map->max_keypermod; ++k)
            found = found || map->modifiermap[Mod4MapIndex * map->max_keypermod + k] == keycode(XK_Super_L);
        XFreeModifiermap(map);
        return found;
    }

private:
    static inline int s_error = 0;
    Display* m_display;
    ::Window m_window = 0;
};

} // namespace havrel::testing
