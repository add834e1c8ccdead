// The X11 screen source under Xvfb: the screen in points, and a change of the backing scale
// seen at once through the server's events, without waiting for the periodic query.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/screen_x11.h"
#include "support/xvfb.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace havrel {
namespace {

using namespace std::chrono_literals;

void set_root_resources(const std::string& display, const std::string& text)
{
    Display* other = XOpenDisplay(display.c_str());
    ASSERT_NE(other, nullptr);
    XChangeProperty(other, DefaultRootWindow(other), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    XSync(other, False);
    XCloseDisplay(other);
}

TEST(X11ScreenSource, FollowsAScaleChangeAsSoonAsTheServerReportsIt)
{
    auto xvfb = havrel::testing::Xvfb::start(1512, 982);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    auto source = create_x11_screen_source();

    auto screen = source->main_screen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->scale, 1.0f);
    EXPECT_FALSE(screen->refresh_rate) << "Xvfb's mode carries no timings: the island takes 60 Hz";
    EXPECT_EQ(screen->width, 1512.0f);
    EXPECT_EQ(screen->height, 982.0f);

    // The periodic query runs every 2 s; the change must be seen well before that.
    const auto changed_at = std::chrono::steady_clock::now();
    set_root_resources(xvfb.value()->display(), "Xft.antialias:\t1\nXft.dpi:\t192\n");
    float scale = 1;
    while (std::chrono::steady_clock::now() - changed_at < 1s) {
        scale = source->main_screen()->scale;
        if (scale != 1.0f)
            break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(scale, 2.0f);
    screen = source->main_screen();
    EXPECT_EQ(screen->width, 756.0f);
    EXPECT_EQ(screen->height, 491.0f);
    auto pointer = source->pointer_position();
    ASSERT_TRUE(pointer);
    EXPECT_LE(pointer->x, 756.0);

    // Another property of the root changes nothing.
    Display* other = XOpenDisplay(xvfb.value()->display().c_str());
    ASSERT_NE(other, nullptr);
    XStoreName(other, DefaultRootWindow(other), "root");
    XSync(other, False);
    XCloseDisplay(other);
    EXPECT_EQ(source->main_screen()->scale, 2.0f);
}

TEST(X11ScreenSource, ToldOfTheLoopsWaitsItLooksForChangesOnceBetweenTwo)
{
    auto xvfb = havrel::testing::Xvfb::start(1512, 982);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    auto source = create_x11_screen_source();
    source->note_loop_wait();
    ASSERT_TRUE(source->main_screen());
    EXPECT_EQ(source->main_screen()->scale, 1.0f);

    set_root_resources(xvfb.value()->display(), "Xft.antialias:\t1\nXft.dpi:\t192\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(source->main_screen()->scale, 1.0f) << "the change waits for the next wait";
    // After a wait the next look takes it, as soon as the server's event has come in.
    const auto changed_at = std::chrono::steady_clock::now();
    float scale = 1;
    while (std::chrono::steady_clock::now() - changed_at < 1s) {
        source->note_loop_wait();
        scale = source->main_screen()->scale;
        if (scale != 1.0f)
            break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(scale, 2.0f);
}

} // namespace
} // namespace havrel
