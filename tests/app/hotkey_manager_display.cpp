// The X11 hot-key facility against a real X server: key grabs that hold whatever the lock keys
// are, a held key that fires once, refusals when another client holds the combination, and
// releases that give the combination back. Keys are typed through XTest.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hotkey_manager.h"
#include "support/xvfb.h"

// Last: their macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::Xvfb;

constexpr std::uint32_t cmd = 0x100;
constexpr std::uint32_t shift = 0x200;
constexpr std::uint32_t control = 0x1000;
constexpr std::uint16_t evdev_j = 36;
constexpr std::uint16_t evdev_l = 38;
constexpr unsigned x11_j = evdev_j + 8;
constexpr unsigned x11_l = evdev_l + 8;

// Another X client: types through XTest and grabs keys of its own.
class OtherClient {
public:
    explicit OtherClient(const std::string& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
    }
    ~OtherClient()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

    unsigned keycode(KeySym sym) { return XKeysymToKeycode(m_display, sym); }
    void key(unsigned code, bool down)
    {
        XTestFakeKeyEvent(m_display, code, down, 0);
        XSync(m_display, 0);
    }
    // Repeats start 100 ms into a held key, every 20 ms.
    void fast_repeat() { XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 100, 20); }
    void tap(unsigned code)
    {
        key(code, true);
        key(code, false);
    }
    // Super and Shift held around the presses.
    template<typename F> void with_super_shift(F presses)
    {
        key(keycode(XK_Super_L), true);
        key(keycode(XK_Shift_L), true);
        presses();
        key(keycode(XK_Shift_L), false);
        key(keycode(XK_Super_L), false);
    }
    // Whether this client may grab the combination on the root window (the grab is kept).
    bool grab(unsigned code, unsigned modifiers)
    {
        s_error = 0;
        XSync(m_display, 0);
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
            s_error = event->error_code;
            return 0;
        });
        XGrabKey(m_display, int(code), modifiers, DefaultRootWindow(m_display), 0, GrabModeAsync, GrabModeAsync);
        XSync(m_display, 0);
        XSetErrorHandler(previous);
        return s_error == 0;
    }
    void ungrab(unsigned code, unsigned modifiers)
    {
        XUngrabKey(m_display, int(code), modifiers, DefaultRootWindow(m_display));
        XSync(m_display, 0);
    }
    // Whether Super is the Mod4 modifier on this server, as the facility assumes.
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
};

// Every event the facility reports within the bound (waiting while none came, then a short
// while longer for stragglers).
std::vector<HotkeyEvent> collect(HotkeyManager& manager, std::chrono::milliseconds bound = 2s)
{
    std::vector<HotkeyEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto quiet_until = deadline;
    while (std::chrono::steady_clock::now() < std::min(deadline, quiet_until)) {
        for (const HotkeyEvent& e : manager.take_events()) {
            events.push_back(e);
            quiet_until = std::chrono::steady_clock::now() + 200ms;
        }
        std::this_thread::sleep_for(5ms);
    }
    return events;
}

std::string describe(const std::vector<HotkeyEvent>& events)
{
    std::string text;
    for (const HotkeyEvent& e : events)
        text += std::to_string(e.facility_id) + (e.pressed ? "+ " : "- ");
    return text;
}

struct Fixture {
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<HotkeyManager> manager;
    std::unique_ptr<OtherClient> other;

    std::string start()
    {
        auto server = Xvfb::start(640, 480);
        if (!server.ok())
            return server.error();
        xvfb = server.release_value();
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        other = std::make_unique<OtherClient>(xvfb->display());
        auto created = create_hotkey_manager();
        if (!created.ok())
            return created.error();
        manager = created.release_value();
        if (!other->ok() || !other->super_is_mod4())
            return "Super is not Mod4 on this server";
        return {};
    }
};

TEST(X11Hotkeys, APressFiresOnceWhateverTheLockKeysAndAHeldKeyDoesNotRepeat)
{
    Fixture f;
    const std::string failure = f.start();
    ASSERT_EQ(failure, "");
    f.other->fast_repeat();
    auto j = f.manager->register_hotkey(evdev_j, cmd | shift);
    ASSERT_TRUE(j.ok()) << j.error();
    const std::string press = std::to_string(j.value()) + "+ " + std::to_string(j.value()) + "- ";

    f.other->with_super_shift([&] { f.other->tap(x11_j); });
    EXPECT_EQ(describe(collect(*f.manager)), press);

    f.other->tap(x11_j);
    f.other->key(f.other->keycode(XK_Shift_L), true);
    f.other->tap(x11_j);
    f.other->key(f.other->keycode(XK_Shift_L), false);
    EXPECT_EQ(describe(collect(*f.manager, 500ms)), "") << "other modifiers are other combinations";

    for (KeySym lock : { XK_Caps_Lock, XK_Num_Lock }) {
        f.other->tap(f.other->keycode(lock));
        f.other->with_super_shift([&] { f.other->tap(x11_j); });
        EXPECT_EQ(describe(collect(*f.manager)), press) << XKeysymToString(lock) << " on";
    }
    f.other->tap(f.other->keycode(XK_Caps_Lock));
    f.other->tap(f.other->keycode(XK_Num_Lock));

    // Held down long enough for the server's auto-repeat: one press and one release, then a
    // second tap is a second press.
    f.other->with_super_shift([&] {
        f.other->key(x11_j, true);
        std::this_thread::sleep_for(600ms);
        f.other->key(x11_j, false);
        f.other->tap(x11_j);
    });
    EXPECT_EQ(describe(collect(*f.manager)), press + press) << "the repeats of a held key are no presses";
}

TEST(X11Hotkeys, ACombinationHeldByAnotherClientIsRefusedAndNothingIsLeftGrabbed)
{
    Fixture f;
    const std::string failure = f.start();
    ASSERT_EQ(failure, "");
    // The other client holds Super+Shift+L with Caps Lock only: one of our four grabs fails.
    ASSERT_TRUE(f.other->grab(x11_l, Mod4Mask | ShiftMask | LockMask));
    auto l = f.manager->register_hotkey(evdev_l, cmd | shift);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), "BadAccess (attempt to access private resource denied)");
    f.other->ungrab(x11_l, Mod4Mask | ShiftMask | LockMask);
    EXPECT_TRUE(f.other->grab(x11_l, Mod4Mask | ShiftMask)) << "the grabs that had succeeded were given back";
    f.other->ungrab(x11_l, Mod4Mask | ShiftMask);

    auto again = f.manager->register_hotkey(evdev_l, cmd | shift);
    ASSERT_TRUE(again.ok()) << again.error();
    auto twice = f.manager->register_hotkey(evdev_l, cmd | shift);
    EXPECT_FALSE(twice.ok()) << "one combination, one hot key";
    EXPECT_FALSE(f.other->grab(x11_l, Mod4Mask | ShiftMask)) << "now ours";

    ASSERT_TRUE(f.manager->unregister_hotkey(again.value()).ok());
    EXPECT_FALSE(f.manager->unregister_hotkey(again.value()).ok());
    EXPECT_TRUE(f.other->grab(x11_l, Mod4Mask | ShiftMask)) << "unregistering releases every grab";
    EXPECT_TRUE(f.other->grab(x11_l, Mod4Mask | ShiftMask | LockMask));

    auto r = f.manager->register_hotkey(19, cmd | control);
    EXPECT_TRUE(r.ok()) << "other keys are unaffected";
    auto outside = f.manager->register_hotkey(300, 0);
    EXPECT_FALSE(outside.ok());
}

} // namespace
} // namespace havrel
