// The real agent under Xvfb without a place for its hook socket: the island says so as it
// appears (a flash wider than the closed island), then closes, and its open panel says why above
// the Sessions tab's content.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/agent_harness.h"
#include "support/golden.h"
#include "support/png_image.h"
#include "support/x11_capture.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace havrel {
namespace {

using namespace havrel::testing;

// What the screen shows where the island window lies.
std::optional<RgbaImage> island_on_screen(const std::string& display_name)
{
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return std::nullopt;
    const ServerView island = query_island(display_name);
    const int top = std::max(island.y, 0);
    auto shot = capture_x11_area(
        display, DefaultRootWindow(display), island.x, top, island.width, island.height - (top - island.y));
    XCloseDisplay(display);
    if (!shot.ok())
        return std::nullopt;
    return shot.release_value();
}

// Pixels below row `from` that match the test.
template<typename Test> int count_pixels(const RgbaImage& image, int from, Test test)
{
    int count = 0;
    for (int y = from; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x)
            count += test(image.at(x, y)) ? 1 : 0;
    }
    return count;
}

// Without its hook socket the agent used to run on with one line on standard error as the only
// sign, while every hook ended at once.
TEST(IntakeNoticeDisplay, WithoutItsHookSocketTheIslandSaysHookEventsAreOff)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    // Without XDG_RUNTIME_DIR the socket's folder is ~/.havrel/run: a file there leaves no place.
    AgentOnDisplay run([](const TempHome& home) { home.write(".havrel/run", "not a folder"); },
        { { "XDG_RUNTIME_DIR", std::nullopt } });
    ASSERT_TRUE(run.ready);
    EXPECT_NE(run.agent->log().find("Island: bind failed: "), std::string::npos) << run.agent->log();

    // The closed island is 340 pt wide (agent_display.cpp); the flash is wider, and its white
    // text shows once the first frames are drawn.
    std::optional<RgbaImage> flash;
    EXPECT_TRUE(wait_until([&] {
        const auto frame = window_frame_rect();
        if (!frame || frame->w <= 340)
            return false;
        flash = island_on_screen(run.display);
        return flash && count_pixels(*flash, 0, [](const std::uint8_t* p) { return p[0] > 200 && p[1] > 200; }) > 100;
    })) << window_frame_answer();
    if (flash)
        (void)write_png(test_artifacts_dir() / "intake-notice-flash.png", *flash);
    EXPECT_TRUE(wait_until([] {
        const auto frame = window_frame_rect();
        return frame && frame->w == 340;
    })) << "the flash ends: "
        << window_frame_answer();

    // The pointer on the island opens its panel: below the header (140 px down the window) the
    // notice is the one red text.
    const ServerView view = query_island(run.display);
    Command move;
    move.program = "xdotool";
    move.args
        = { "mousemove", "--sync", std::to_string(view.x + view.width / 2), std::to_string(std::max(view.y, 0) + 20) };
    move.env = { { "DISPLAY", run.display } };
    move.timeout = std::chrono::seconds(10);
    ASSERT_TRUE(run_process(move).ok());
    std::optional<RgbaImage> panel;
    EXPECT_TRUE(wait_until([&] {
        panel = island_on_screen(run.display);
        return panel && count_pixels(*panel, 140, [](const std::uint8_t* p) {
            return p[0] > 200 && p[1] < 120 && p[2] < 120;
        }) > 300;
    })) << "the Sessions tab names the reason";
    if (panel)
        (void)write_png(test_artifacts_dir() / "intake-notice-panel.png", *panel);
}

} // namespace
} // namespace havrel
