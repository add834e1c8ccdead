// The loop's X connections while nothing arrives: a wait that times out, a look for hot-key
// presses and a look at the screen read no socket (each such read is a system call that finds
// nothing, many times a frame), and an event that does arrive is still taken. With the hot keys'
// and the screen's sockets watched by the loop's wait, their looks poll nothing either. The quit
// signals are taken in the loop's waits rather than asked for on every pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include "common/clock.h"
#include "platform/event_loop.h"
#include "platform/hotkey_manager.h"
#include "platform/input_watch.h"
#include "platform/screen_x11.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "app/x_typist.h"

namespace {

// Every recvmsg() of this program: xcb reads its connections with it.
std::atomic<int> socket_reads { 0 };
// Every poll() of this program (the loop's waits use ppoll()).
std::atomic<int> socket_polls { 0 };

} // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    static const auto next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    socket_polls.fetch_add(1, std::memory_order_relaxed);
    return next(fds, count, timeout);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags)
{
    using Recvmsg = ssize_t (*)(int, struct msghdr*, int);
    static const auto next = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
    socket_reads.fetch_add(1, std::memory_order_relaxed);
    return next(fd, message, flags);
}

namespace havrel {
namespace {

using namespace std::chrono_literals;

TEST(XConnectionReads, QuietConnectionsAreNotReadAndArrivingEventsAreTaken)
{
    auto xvfb = havrel::testing::Xvfb::start(800, 600);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    const Clock& clock = system_clock();
    const std::shared_ptr<ScreenSource> screen = create_x11_screen_source();
    auto loop = create_event_loop(clock, screen);
    ASSERT_TRUE(loop.ok()) << loop.error();
    OverlayWindowOptions options;
    options.title = "reads";
    options.frame = { 100, 100, 200, 60 };
    auto window = loop.value()->create_window(options);
    ASSERT_TRUE(window.ok()) << window.error();
    // A window takes the pointer only where it is drawn.
    window.value()->set_shape(std::vector<PixelRect> { { 0, 0, 200, 60 } });
    window.value()->set_visible(true);
    auto hotkeys = create_hotkey_manager();
    ASSERT_TRUE(hotkeys.ok()) << hotkeys.error();

    // The window's mapping and first exposure are taken, and more than the loop's period of
    // full reads passes, so the quiet waits below are the steady state.
    const auto settle_until = clock.mono_now() + 700ms;
    while (clock.mono_now() < settle_until) {
        loop.value()->wait_until(clock.mono_now() + 20ms);
        (void)hotkeys.value()->take_events();
        (void)screen->main_screen();
    }

    // Ten quiet waits of the loop, looks for hot keys and looks at the screen.
    socket_reads = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(loop.value()->wait_until(clock.mono_now() + 2ms).empty());
        EXPECT_TRUE(hotkeys.value()->take_events().empty());
        EXPECT_TRUE(screen->main_screen());
    }
    EXPECT_EQ(socket_reads.load(), 0);

    // The pointer moved into the window by another client: the next waits take its arrival.
    Display* other = XOpenDisplay(xvfb.value()->display().c_str());
    ASSERT_NE(other, nullptr);
    XWarpPointer(other, 0L, DefaultRootWindow(other), 0, 0, 0, 0, 150, 120);
    XSync(other, False);
    XCloseDisplay(other);
    bool entered = false;
    const auto deadline = clock.mono_now() + 5s;
    while (!entered && clock.mono_now() < deadline) {
        for (const WindowEvent& event : loop.value()->wait_until(clock.mono_now() + 100ms))
            entered = entered || event.kind == WindowEvent::Kind::CursorEntered;
    }
    EXPECT_TRUE(entered);
    EXPECT_GT(socket_reads.load(), 0);
}

bool pressed(const std::vector<HotkeyEvent>& events)
{
    return std::any_of(events.begin(), events.end(), [](const HotkeyEvent& e) { return e.pressed; });
}

TEST(XConnectionReads, WatchedConnectionsAreLookedAtInTheWaitsAndTheirEventsStillTaken)
{
    auto xvfb = havrel::testing::Xvfb::start(800, 600);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    const Clock& clock = system_clock();
    const std::shared_ptr<ScreenSource> screen = create_x11_screen_source();
    auto loop = create_event_loop(clock, screen);
    ASSERT_TRUE(loop.ok()) << loop.error();
    auto hotkeys = create_hotkey_manager();
    ASSERT_TRUE(hotkeys.ok()) << hotkeys.error();
    loop.value()->watch_input(hotkeys.value()->input_watch());
    loop.value()->watch_input(screen->input_watch());
    havrel::testing::XTypist other(xvfb.value()->display());
    ASSERT_TRUE(other.ok() && other.super_is_mod4());
    constexpr std::uint16_t evdev_j = 36;
    ASSERT_TRUE(hotkeys.value()->register_hotkey(evdev_j, modifier_command | modifier_shift).ok());

    auto pass = [&](std::chrono::milliseconds wait) {
        loop.value()->wait_until(clock.mono_now() + wait);
        const bool taken = pressed(hotkeys.value()->take_events());
        EXPECT_TRUE(screen->main_screen());
        return taken;
    };
    const auto settle_until = clock.mono_now() + 700ms;
    while (clock.mono_now() < settle_until)
        pass(20ms);

    // Quiet passes: the wait is the only look at the sockets.
    socket_reads = 0;
    socket_polls = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(pass(2ms));
    EXPECT_EQ(socket_reads.load(), 0);
    EXPECT_EQ(socket_polls.load(), 0);

    // A press that arrives while the loop waits is taken by the next pass.
    other.super_shift(evdev_j + 8);
    bool taken = false;
    const auto deadline = clock.mono_now() + 5s;
    while (!taken && clock.mono_now() < deadline)
        taken = pass(100ms);
    EXPECT_TRUE(taken);

    // A press read into Xlib's queue by a round trip leaves the socket quiet; it is taken all
    // the same, after a wait that found nothing.
    for (int i = 0; i < 3; ++i)
        pass(2ms);
    other.super_shift(evdev_j + 8);
    (void)hotkeys.value()->key_character(evdev_j);
    loop.value()->wait_until(clock.mono_now() + 2ms);
    EXPECT_TRUE(pressed(hotkeys.value()->take_events()));
}

volatile sig_atomic_t signals_handled = 0;

// The agent's quit signals are blocked but for the loop's waits: a signal pending before a wait
// or sent during it runs its handler and ends the wait; between waits it stays pending.
TEST(EventLoopSignals, ASignalTakenInWaitsEndsTheWaitAndWaitsBetweenThem)
{
    auto xvfb = havrel::testing::Xvfb::start(800, 600);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    const Clock& clock = system_clock();
    auto loop = create_event_loop(clock, nullptr);
    ASSERT_TRUE(loop.ok()) << loop.error();

    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGUSR1);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &taken, &before);
    struct sigaction action { };
    struct sigaction previous { };
    action.sa_handler = [](int) { signals_handled = signals_handled + 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
    signals_handled = 0;
    loop.value()->take_signals_in_waits(taken);

    // Pending before the wait: a signal not taken there would leave the count at 0 (and the
    // wait would last to its deadline).
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(signals_handled, 0) << "blocked outside the waits";
    loop.value()->wait_until(clock.mono_now() + 3s);
    EXPECT_EQ(signals_handled, 1);

    // Sent by another thread while the loop waits.
    const pthread_t waiting = pthread_self();
    std::thread sender([waiting] {
        std::this_thread::sleep_for(50ms);
        pthread_kill(waiting, SIGUSR1);
    });
    loop.value()->wait_until(clock.mono_now() + 3s);
    sender.join();
    if (signals_handled == 1)
        loop.value()->wait_until(clock.mono_now() + 3s); // sent after the first wait ended
    EXPECT_EQ(signals_handled, 2);

    sigaction(SIGUSR1, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
} // namespace havrel
