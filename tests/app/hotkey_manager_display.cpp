// The X11 hot-key facility against a real X server: key grabs that hold whatever the lock keys
// are, a held key that fires once, refusals when another client holds the combination, and
// releases that give the combination back. Keys are typed through XTest.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "platform/hotkey_manager.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::XTypist;
using havrel::testing::Xvfb;

constexpr std::uint32_t cmd = modifier_command;
constexpr std::uint32_t shift = modifier_shift;
constexpr std::uint32_t control = modifier_control;
constexpr std::uint16_t evdev_j = 36;
constexpr std::uint16_t evdev_l = 38;
constexpr unsigned x11_j = evdev_j + 8;
constexpr unsigned x11_l = evdev_l + 8;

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
    std::unique_ptr<XTypist> other;

    std::string start()
    {
        auto server = Xvfb::start(640, 480);
        if (!server.ok())
            return server.error();
        xvfb = server.release_value();
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        other = std::make_unique<XTypist>(xvfb->display());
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

    f.other->super_shift(x11_j);
    EXPECT_EQ(describe(collect(*f.manager)), press);

    f.other->chord({}, x11_j);
    f.other->chord({ XK_Shift_L }, x11_j);
    EXPECT_EQ(describe(collect(*f.manager, 500ms)), "") << "other modifiers are other combinations";

    for (KeySym lock : { XK_Caps_Lock, XK_Num_Lock }) {
        f.other->chord({}, f.other->keycode(lock));
        f.other->super_shift(x11_j);
        EXPECT_EQ(describe(collect(*f.manager)), press) << XKeysymToString(lock) << " on";
    }
    f.other->chord({}, f.other->keycode(XK_Caps_Lock));
    f.other->chord({}, f.other->keycode(XK_Num_Lock));

    // Held down long enough for the server's auto-repeat: one press and one release, then a
    // second tap is a second press.
    f.other->hold({ XK_Super_L, XK_Shift_L }, [&] {
        f.other->key(x11_j, true);
        std::this_thread::sleep_for(600ms);
        f.other->key(x11_j, false);
        f.other->chord({}, x11_j);
    });
    EXPECT_EQ(describe(collect(*f.manager)), press + press) << "the repeats of a held key are no presses";
}

TEST(X11Hotkeys, ACombinationHeldByAnotherClientIsRefusedAndNothingIsLeftGrabbed)
{
    Fixture f;
    const std::string failure = f.start();
    ASSERT_EQ(failure, "");
    // The other client holds Super+Shift+L with Caps Lock only: one of our four grabs fails.
    ASSERT_TRUE(f.other->grab(x11_l, { Mod4Mask | ShiftMask | LockMask }));
    auto l = f.manager->register_hotkey(evdev_l, cmd | shift);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), "BadAccess (attempt to access private resource denied)");
    f.other->ungrab(x11_l, { Mod4Mask | ShiftMask | LockMask });
    EXPECT_TRUE(f.other->grab(x11_l, { Mod4Mask | ShiftMask })) << "the grabs that had succeeded were given back";
    f.other->ungrab(x11_l, { Mod4Mask | ShiftMask });

    auto again = f.manager->register_hotkey(evdev_l, cmd | shift);
    ASSERT_TRUE(again.ok()) << again.error();
    auto twice = f.manager->register_hotkey(evdev_l, cmd | shift);
    EXPECT_FALSE(twice.ok()) << "one combination, one hot key";
    EXPECT_FALSE(f.other->grab(x11_l, { Mod4Mask | ShiftMask })) << "now ours";

    ASSERT_TRUE(f.manager->unregister_hotkey(again.value()).ok());
    EXPECT_FALSE(f.manager->unregister_hotkey(again.value()).ok());
    EXPECT_TRUE(f.other->grab(x11_l, { Mod4Mask | ShiftMask })) << "unregistering releases every grab";
    EXPECT_TRUE(f.other->grab(x11_l, { Mod4Mask | ShiftMask | LockMask }));

    auto r = f.manager->register_hotkey(19, cmd | control);
    EXPECT_TRUE(r.ok()) << "other keys are unaffected";
    auto outside = f.manager->register_hotkey(300, 0);
    EXPECT_FALSE(outside.ok());
}

} // namespace
} // namespace havrel
