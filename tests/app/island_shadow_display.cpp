// The island's shadow under a compositing manager that draws soft shadows (`xcompmgr -c`) on a
// light desktop: closed and open, at scales 1 and 2, it fades to the desktop's colour inside the
// island's window, so no edge of the window shows. The screenshots go to the test artefacts.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "gfx/rgba_image.h"
#include "support/golden.h"
#include "support/png_image.h"
#include "support/temp_home.h"
#include "support/x11_capture.h"
#include "support/xvfb.h"

// After the headers above, whose names Xlib's macros clash with.
#include "app/x_desktop.h"
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;

constexpr unsigned long light_desktop = 0xf6f6f6;
constexpr int desktop_grey = 0xf6;
// How far a pixel at the window's bounds may stand from the desktop's colour: the shadow's
// last trace, below what an eye tells apart as an edge.
constexpr int edge_tolerance = 3;

int grey(const RgbaImage& image, int x, int y)
{
    const std::uint8_t* p = image.at(x, y);
    return (int(p[0]) + int(p[1]) + int(p[2])) / 3;
}

std::string save(const RgbaImage& image, const std::string& name)
{
    const std::filesystem::path path = test_artifacts_dir() / (name + ".png");
    return write_png(path, image).ok() ? path.string() : "(not written)";
}

// The largest step between the desktop and the window's outermost pixels on the screen: along
// its left and right columns and its bottom row (its top lies above the screen).
struct EdgeStep {
    int step = 0;
    int x = 0;
    int y = 0;
};

// `shot` holds the screen from (left, 0), the window at (wx, wy) of size ww x wh inside it.
EdgeStep largest_edge_step(const RgbaImage& shot, int wx, int wy, int ww, int wh)
{
    EdgeStep worst;
    const auto look = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= shot.width || y >= shot.height)
            return;
        const int step = std::abs(grey(shot, x, y) - desktop_grey);
        if (step > worst.step)
            worst = { step, x, y };
    };
    for (int y = std::max(wy, 0); y < wy + wh; ++y) {
        look(wx, y);
        look(wx + ww - 1, y);
    }
    for (int x = wx; x < wx + ww; ++x)
        look(x, wy + wh - 1);
    return worst;
}

// The visible part of the island's window and a margin of desktop around it, once drawn with
// its black body at `body` (screen pixels); the largest step at the window's edges.
struct Looked {
    std::optional<RgbaImage> shot;
    EdgeStep edge;
    std::string saved;
};

Looked look_at_island(
    Display* display, const std::string& display_name, int body_x, int body_y, const std::string& name, bool still)
{
    Looked looked;
    const int margin = 12;
    ServerView island;
    const bool drawn = wait_until([&] {
        island = query_island(display_name);
        const int left = std::max(island.x - margin, 0);
        auto shot = capture_x11_area(
            display, DefaultRootWindow(display), left, 0, island.width + 2 * margin, island.y + island.height + margin);
        if (!shot.ok())
            return false;
        looked.shot = shot.release_value();
        return grey(*looked.shot, body_x - left, body_y) < 24;
    });
    EXPECT_TRUE(drawn) << name << ": the island's body is drawn";
    if (!looked.shot)
        return looked;
    // The compositor has painted it: the same picture twice, 200 ms apart (an island that
    // animates nothing).
    wait_until([&] {
        if (!still)
            return true;
        const int left = std::max(island.x - margin, 0);
        std::this_thread::sleep_for(200ms);
        auto again = capture_x11_area(
            display, DefaultRootWindow(display), left, 0, island.width + 2 * margin, island.y + island.height + margin);
        if (!again.ok())
            return false;
        const bool same = again.value().pixels == looked.shot->pixels;
        looked.shot = again.release_value();
        return same;
    });
    const int left = std::max(island.x - margin, 0);
    looked.edge = largest_edge_step(*looked.shot, island.x - left, island.y, island.width, island.height);
    looked.saved = save(*looked.shot, name);
    return looked;
}

bool compositor_runs(Display* display)
{
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(display, selection) != 0;
}

TEST(IslandShadowDisplay, UnderACompositorOnALightDesktopTheShadowFadesInsideTheWindow)
{
    for (const int s : { 1, 2 }) {
        SCOPED_TRACE("scale " + std::to_string(s));
        // The desktop as a user's session has it before the agent starts: light, at its scale,
        // composited with soft shadows.
        auto started = Xvfb::start(1512, 982);
        ASSERT_TRUE(started.ok()) << started.error();
        const std::unique_ptr<Xvfb> xvfb = started.release_value();
        const std::string& name = xvfb->display();
        Display* display = XOpenDisplay(name.c_str());
        ASSERT_TRUE(display);
        paint_root_colour(display, light_desktop);
        if (s == 2)
            set_scale_two(display);
        Compositor compositor(name, Compositor::Shadows::soft);
        ASSERT_TRUE(wait_until([&] { return compositor_runs(display); })) << "xcompmgr runs";
        TempHome home;
        AgentRun agent(home, name);
        ASSERT_TRUE(wait_until([&] {
            const ServerView view = query_island(name);
            return view.viewable && view.width == 380 * s;
        })) << "the closed island at scale "
            << s << ": " << agent.log();
        const ServerView closed = query_island(name);
        ASSERT_FALSE(has_bounding_shape(display, closed.window)) << "composited: whole";

        const std::string scale = "_scale" + std::to_string(s);
        const Looked shut = look_at_island(
            display, name, closed.x + closed.width / 2, 10 * s, "island_shadow_closed_light" + scale, true);
        EXPECT_LE(shut.edge.step, edge_tolerance)
            << "closed: the window's edge at " << shut.edge.x << "," << shut.edge.y << " stands " << shut.edge.step
            << " from the desktop's grey; " << shut.saved;

        // Open with a session's card, the pointer on the panel.
        auto pre = run_process(hook_command(home, "claude-04-PreToolUse.json"));
        ASSERT_TRUE(pre.ok()) << pre.error();
        XTypist pointer(name);
        ASSERT_TRUE(pointer.ok());
        pointer.move_to(closed.x + closed.width / 2, 12 * s);
        std::optional<RectF> panel;
        ASSERT_TRUE(wait_until([&] {
            panel = window_frame_rect();
            return panel && panel->h > 100;
        })) << "open with the card: "
            << window_frame_answer();
        ASSERT_TRUE(wait_until([&] {
            const auto before = window_frame_rect();
            std::this_thread::sleep_for(300ms);
            panel = window_frame_rect();
            return before && panel && before->x == panel->x && before->y == panel->y && before->w == panel->w
                && before->h == panel->h;
        })) << window_frame_answer();
        const ServerView open = query_island(name);
        // Drawn open: black near the panel's bottom left, inside its bottom inset (the window's
        // shell starts 20 pt in and 16 pt down; the panel's frame has 14 pt margins).
        const int panel_bottom = open.y + int((16 + panel->h) * float(s));
        const Looked opened = look_at_island(display, name, open.x + (20 + 14 + 30) * s, panel_bottom - 8 * s,
            "island_shadow_open_light" + scale, false);
        EXPECT_LE(opened.edge.step, edge_tolerance)
            << "open: the window's edge at " << opened.edge.x << "," << opened.edge.y << " stands " << opened.edge.step
            << " from the desktop's grey; " << opened.saved;
        agent.stop();
        XCloseDisplay(display);
    }
}

} // namespace
} // namespace havrel
