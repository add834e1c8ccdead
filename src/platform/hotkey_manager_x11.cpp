// The hot-key facility on X11: passive key grabs on the root window of a connection of its own,
// one per combination of the lock modifiers, and the key events they deliver.
#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "common/key_labels.h"
#include "platform/hotkey_manager.h"
#include "platform/input_watch.h"
#include "platform/x_connection.h"

namespace havrel {

namespace {

// The X server's key code of a physical key under the evdev keymap.
constexpr unsigned evdev_to_x11_offset = 8;
// The eight core modifier bits of an event's state (button bits left out).
constexpr unsigned core_modifier_bits
    = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

unsigned x11_modifiers(HotkeyModifierBits bits)
{
    unsigned mask = 0;
    if (bits & 0x100)
        mask |= Mod4Mask; // command: Super
    if (bits & 0x200)
        mask |= ShiftMask;
    if (bits & 0x800)
        mask |= Mod1Mask; // option: Alt
    if (bits & 0x1000)
        mask |= ControlMask;
    return mask;
}

// The modifier bit that Num Lock sets on this server; 0 when no modifier carries it.
unsigned num_lock_mask(Display* display)
{
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (!num_lock)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// Catches the protocol errors of one connection while grabs are made; errors of other
// connections (the windows' own) go on to the handler that was installed before.
struct ErrorCapture {
    Display* display = nullptr;
    int first_error = Success;
    XErrorHandler previous = nullptr;
};
ErrorCapture* active_capture = nullptr;

int capture_error(Display* display, XErrorEvent* event)
{
    if (active_capture && display == active_capture->display) {
        if (active_capture->first_error == Success)
            active_capture->first_error = event->error_code;
        return 0;
    }
    if (active_capture && active_capture->previous)
        return active_capture->previous(display, event);
    return 0;
}

// Runs the requests, waits for the server to have handled them and returns the first error
// they caused (Success when none). Main thread only, as every Xlib call of the facility.
template<typename Requests> int with_error_capture(Display* display, Requests requests)
{
    ErrorCapture capture;
    capture.display = display;
    XSync(display, False);
    capture.previous = XSetErrorHandler(capture_error);
    active_capture = &capture;
    requests();
    XSync(display, False);
    active_capture = nullptr;
    XSetErrorHandler(capture.previous);
    return capture.first_error;
}

std::string error_text(Display* display, int code)
{
    std::array<char, 256> text {};
    XGetErrorText(display, code, text.data(), int(text.size()));
    return text.data();
}

class X11HotkeyManager final : public HotkeyManager {
public:
    explicit X11HotkeyManager(Display* display)
        : m_display(display)
        , m_gate(display)
        , m_watch(std::make_shared<InputWatch>(ConnectionNumber(display)))
        , m_root(DefaultRootWindow(display))
    {
        // A held key then repeats as presses alone, not as release-press pairs.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(m_display, True, &supported);
        m_detectable_repeat = supported;
    }
    ~X11HotkeyManager() override { XCloseDisplay(m_display); }

    Result<std::uint32_t> register_hotkey(std::uint16_t evdev_code, HotkeyModifierBits modifiers) override
    {
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(m_display, &min_code, &max_code);
        const unsigned code = evdev_code + evdev_to_x11_offset;
        if (int(code) < min_code || int(code) > max_code)
            return make_error("key code " + std::to_string(code) + " is outside the keyboard's range");
        Grab grab;
        grab.keycode = code;
        grab.modifiers = x11_modifiers(modifiers);
        grab.locks = LockMask | num_lock_mask(m_display);
        // The server lets one client grab a combination twice; the facility does not, so a
        // press never belongs to two hot keys.
        for (const auto& [id, held] : m_grabs) {
            if (held.keycode == grab.keycode && held.modifiers == grab.modifiers)
                return make_error("the combination is already registered");
        }
        const int error = with_error_capture(m_display, [&] {
            for_each_lock_combination(grab, [&](unsigned mask) {
                XGrabKey(m_display, int(grab.keycode), mask, m_root, False, GrabModeAsync, GrabModeAsync);
            });
        });
        if (error != Success) {
            // Another client holds at least one of the combinations: give back those we got.
            ungrab(grab);
            return make_error(error_text(m_display, error));
        }
        const std::uint32_t id = m_next_id++;
        m_grabs.emplace(id, grab);
        return id;
    }

    Result<void> unregister_hotkey(std::uint32_t facility_id) override
    {
        auto found = m_grabs.find(facility_id);
        if (found == m_grabs.end())
            return make_error("hot key " + std::to_string(facility_id) + " is not registered");
        ungrab(found->second);
        m_grabs.erase(found);
        return {};
    }

    std::vector<HotkeyEvent> take_events() override
    {
        std::vector<HotkeyEvent> events;
        // Asked on every pass of the loop: a quiet connection costs nothing when the loop's wait
        // watches its socket, one poll() when none does.
        const InputWatch::Seen seen = m_watch->take();
        const bool input = seen == InputWatch::Seen::Input || m_gate.queued()
            || (seen == InputWatch::Seen::Unknown && m_gate.has_input());
        if (!input)
            return events;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress)
                take_press(event.xkey, events);
            else if (event.type == KeyRelease && !is_repeat(event.xkey))
                take_release(event.xkey, events);
        }
        m_gate.drained();
        return events;
    }

    std::optional<char32_t> key_character(std::uint16_t evdev_code) override
    {
        XkbStateRec state {};
        const int current = XkbGetState(m_display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
        const int group = keycodes::ascii_capable_group(current, XkbNumKbdGroups,
            [&](int g) { return XkbKeycodeToKeysym(m_display, keycodes::letter_a_x11, g, 0); });
        const KeySym symbol = XkbKeycodeToKeysym(m_display, evdev_code + evdev_to_x11_offset, group, 0);
        return keycodes::keysym_character(std::uint32_t(symbol));
    }

    std::shared_ptr<InputWatch> input_watch() override { return m_watch; }

private:
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        unsigned locks = 0; // Caps Lock and Num Lock bits at the time of the grab
        bool held = false; // pressed and not yet released
    };

    template<typename F> static void for_each_lock_combination(const Grab& grab, F f)
    {
        // Every subset of the lock bits, the empty one included.
        unsigned subset = 0;
        do {
            f(grab.modifiers | subset);
            subset = (subset - grab.locks) & grab.locks;
        } while (subset != 0);
    }

    void ungrab(const Grab& grab)
    {
        with_error_capture(m_display, [&] {
            for_each_lock_combination(
                grab, [&](unsigned mask) { XUngrabKey(m_display, int(grab.keycode), mask, m_root); });
        });
    }

    void take_press(const XKeyEvent& key, std::vector<HotkeyEvent>& events)
    {
        for (auto& [id, grab] : m_grabs) {
            if (grab.keycode != key.keycode || (key.state & core_modifier_bits & ~grab.locks) != grab.modifiers)
                continue;
            // A press while the key is still down is its repeat.
            if (!grab.held) {
                grab.held = true;
                events.push_back({ id, true });
            }
            return;
        }
    }

    void take_release(const XKeyEvent& key, std::vector<HotkeyEvent>& events)
    {
        // The modifiers may already be up: a release belongs to the held grab of its key.
        for (auto& [id, grab] : m_grabs) {
            if (grab.keycode == key.keycode && grab.held) {
                grab.held = false;
                events.push_back({ id, false });
            }
        }
    }

    // Without detectable auto-repeat a held key repeats as a release and a press with the same
    // time stamp; the pair is dropped.
    bool is_repeat(const XKeyEvent& release)
    {
        if (m_detectable_repeat || XEventsQueued(m_display, QueuedAfterReading) == 0)
            return false;
        XEvent next;
        XPeekEvent(m_display, &next);
        if (next.type != KeyPress || next.xkey.keycode != release.keycode || next.xkey.time != release.time)
            return false;
        XNextEvent(m_display, &next);
        return true;
    }

    Display* m_display;
    XInputGate m_gate;
    std::shared_ptr<InputWatch> m_watch;
    Window m_root;
    bool m_detectable_repeat = false;
    std::uint32_t m_next_id = 1;
    std::map<std::uint32_t, Grab> m_grabs;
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
