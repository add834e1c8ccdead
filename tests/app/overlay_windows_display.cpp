// The island and its overlay windows as an X server shows them, without and with a compositing
// manager (xcompmgr): cut to the shell over a coloured root, whole ARGB windows that blend
// under a compositor, clicks through the island's margins either way, Recording Mode's magenta
// over the whole window, the click-through diagnostics window, the highlight outline over
// another program's window, and the island on the RandR primary monitor when that moves.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/fake_ax.h"
#include "app/overlay_windows.h"
#include "app/shell_fakes.h"
#include "app/tick.h"
#include "island/notch_geometry.h"
#include "platform/event_loop.h"
#include "platform/screen_x11.h"
#include "support/golden.h"
#include "support/png_image.h"
#include "support/x11_capture.h"

// After the headers above, whose names Xlib's macros clash with; the desktop and its harness come
// last, as the harness takes back the macros None, Bool and Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include "app/x_desktop.h"
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;

constexpr unsigned long root_colour = 0x30a050;

struct Colour {
    int r = 0;
    int g = 0;
    int b = 0;
};

Colour pixel(const RgbaImage& image, int x, int y)
{
    const std::uint8_t* p = image.at(x, y);
    return { p[0], p[1], p[2] };
}

bool is_root(Colour c)
{
    return c.r == 0x30 && c.g == 0xa0 && c.b == 0x50;
}

// An X connection for the test's own requests, closed with the object.
struct Connection {
    Display* display;
    explicit Connection(const std::string& name)
        : display(XOpenDisplay(name.c_str()))
    {
    }
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
    ::Window root() const { return DefaultRootWindow(display); }
};

int input_rectangles(Display* display, unsigned long window)
{
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    if (rectangles)
        XFree(rectangles);
    return count;
}

std::string save(const RgbaImage& image, const std::string& name)
{
    const std::filesystem::path path = test_artifacts_dir() / (name + ".png");
    return write_png(path, image).ok() ? path.string() : "(not written)";
}

// Whether the window-local point lies inside the hanging Closed island's outline: the body (the
// shell inset by the top radius 8 at the sides, bottom corners 10) and the two 8 pt ears that
// flare into the top edge (the fill right of x = 2 sqrt(8 y) - y on the left, mirrored on the
// right). `margin` is how far the point lies from that outline, for skipping ties.
bool inside_hanging_closed(float px, float py, float window_w, float window_h, float& margin)
{
    const float shell_x = 20;
    const float shell_y = 16;
    const float shell_w = window_w - 40;
    const float shell_h = window_h - 40;
    const float body_x = shell_x + 8;
    const float body_w = shell_w - 16;
    const float bottom = shell_y + shell_h;
    const float r = 10;
    // The body: a rectangle whose bottom corners are rounded by r.
    float body = std::max({ body_x - px, px - (body_x + body_w), shell_y - py, py - bottom });
    const float cx = px < body_x + r ? body_x + r : (px > body_x + body_w - r ? body_x + body_w - r : px);
    if (py > bottom - r && cx != px)
        body = std::hypot(px - cx, py - (bottom - r)) - r;
    // The ears.
    float ear = 1e9f;
    const float ly = py - shell_y;
    if (ly >= 0 && ly <= 8) {
        const float curve = 2 * std::sqrt(8 * ly) - ly;
        if (px >= shell_x && px <= body_x)
            ear = std::min(ear, curve - (px - shell_x));
        if (px >= body_x + body_w && px <= body_x + body_w + 8)
            ear = std::min(ear, (px - (body_x + body_w)) - (8 - curve));
    }
    const float d = std::min(body, ear);
    margin = std::fabs(d);
    return d <= 0;
}

TEST(IslandWindowDisplay, CutToTheShellWithoutACompositorWholeAndBlendedUnderOne)
{
    AgentOnDisplay run({}, { { "HAVREL_FPS", "1" } });
    ASSERT_TRUE(run.ready);
    Connection x(run.display);
    ASSERT_TRUE(x.display);
    paint_root_colour(x.display, root_colour);
    const ServerView island = query_island(run.display);
    ASSERT_EQ(island.depth, 32) << "an ARGB window, so a compositor can blend its transparent pixels";
    ASSERT_TRUE(wait_until([&] { return has_bounding_shape(x.display, island.window); }))
        << "no compositor: the window is cut to the island";

    // The window hangs 16 pt above the screen: rows from its shell's top are on screen.
    const int top = -island.y;
    const auto shell_visible = [&]() -> std::optional<RgbaImage> {
        auto shot = capture_x11_area(x.display, x.root(), island.x, 0, island.width, island.height - top);
        return shot.ok() ? std::optional(shot.release_value()) : std::nullopt;
    };
    std::optional<RgbaImage> shot;
    // Drawn: the body's middle is the island's black, the margins the root's colour.
    ASSERT_TRUE(wait_until([&] {
        shot = shell_visible();
        return shot && is_root(pixel(*shot, 2, 2)) && pixel(*shot, island.width / 2, 20).g < 24;
    })) << save(*shot, "island_shaped_not_drawn");
    const std::string saved = save(*shot, "island_cut_to_shell");
    int wrong = 0;
    for (int y = 0; y < shot->height; ++y) {
        for (int x_px = 0; x_px < shot->width; ++x_px) {
            float margin = 0;
            const bool inside = inside_hanging_closed(
                float(x_px) + 0.5f, float(y + top) + 0.5f, float(island.width), float(island.height), margin);
            if (margin < 0.05f)
                continue;
            if (inside == is_root(pixel(*shot, x_px, y)) && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x_px << "," << y + top << " of the window shows "
                              << (inside ? "the root inside" : "the window outside") << " the shell; " << saved;
        }
    }
    EXPECT_EQ(wrong, 0) << "the root shows around the shell, its rounded bottom corners and its ears";

    // The diagnostics window: a click-through overlay (no window manager's frame, no input),
    // cut to its rounded panel.
    const ServerView diagnostics = query_window(run.display, "Havrel Diagnostics");
    ASSERT_TRUE(diagnostics.found);
    EXPECT_TRUE(diagnostics.override_redirect) << "placed by the agent, never framed by a window manager";
    EXPECT_EQ(input_rectangles(x.display, diagnostics.window), 0) << "clicks pass through it";
    EXPECT_TRUE(wait_until([&] { return has_bounding_shape(x.display, diagnostics.window); }));
    std::optional<RgbaImage> panel;
    EXPECT_TRUE(wait_until([&] {
        auto shot = capture_x11_area(x.display, x.root(), diagnostics.x, diagnostics.y, 120, 48);
        panel = shot.ok() ? std::optional(shot.release_value()) : std::nullopt;
        return panel && pixel(*panel, 60, 2).g < 40;
    })) << "its panel is dark; "
        << (panel ? save(*panel, "diagnostics_not_drawn") : "");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(is_root(pixel(*panel, 0, 0)))
        << "its rounded corner shows the root; " << save(*panel, "diagnostics_cut");

    // Under a compositor the windows are whole and blend: the island's shadow darkens the root
    // below the shell, and the margins away from it keep the root's colour.
    Compositor compositor(run.display);
    ASSERT_TRUE(wait_until([&] { return !has_bounding_shape(x.display, island.window); }))
        << "a compositor started: the window is whole";
    const int below = 16 + (island.height - 40) + 4 - top; // 4 pt under the shell
    ASSERT_TRUE(wait_until([&] {
        shot = shell_visible();
        if (!shot)
            return false;
        const Colour shadow = pixel(*shot, island.width / 2, below);
        return shadow.g < 0xa0 - 20 && shadow.g > 40;
    })) << "the shadow under the shell blends with the root; "
        << (shot ? save(*shot, "island_composited") : "");
    save(*shot, "island_composited");
    EXPECT_TRUE(is_root(pixel(*shot, 2, 2))) << "transparent margin";
    EXPECT_LT(pixel(*shot, island.width / 2, 20).g, 24) << "the body stays black";
    EXPECT_FALSE(has_bounding_shape(x.display, diagnostics.window));

    compositor.stop();
    EXPECT_TRUE(wait_until([&] { return has_bounding_shape(x.display, island.window); }))
        << "the compositor stopped: cut again";
}

// Another program's window under the island, taking the clicks that reach it.
struct WindowBelow {
    Display* display;
    ::Window window;
    WindowBelow(Display* d, int x, int y, int w, int h)
        : display(d)
    {
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xffffff;
        attributes.event_mask = ButtonPressMask;
        window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapWindow(display, window);
        XLowerWindow(display, window);
        XSync(display, False);
    }
    ~WindowBelow()
    {
        XDestroyWindow(display, window);
        XSync(display, False);
    }
    // The presses it got since the last call.
    int presses()
    {
        XSync(display, False);
        int count = 0;
        XEvent event;
        while (XCheckTypedWindowEvent(display, window, ButtonPress, &event))
            ++count;
        return count;
    }
};

TEST(IslandWindowDisplay, UnderACompositorTheMarginsLetClicksThroughAndTheShellOpens)
{
    for (const int s : { 1, 2 }) {
        SCOPED_TRACE("scale " + std::to_string(s));
        AgentOnDisplay run;
        ASSERT_TRUE(run.ready);
        Connection x(run.display);
        ASSERT_TRUE(x.display);
        paint_root_colour(x.display, root_colour);
        if (s == 2) {
            const std::string resources = "Xft.dpi:\t192\n";
            XChangeProperty(x.display, x.root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                reinterpret_cast<const unsigned char*>(resources.data()), int(resources.size()));
            XSync(x.display, False);
            ASSERT_TRUE(wait_until([&] { return query_island(run.display).width == 2 * 380; }))
                << "the closed island at scale 2";
        }
        Compositor compositor(run.display);
        const ServerView island = query_island(run.display);
        ASSERT_TRUE(wait_until([&] { return !has_bounding_shape(x.display, island.window); })) << "composited: whole";
        const std::string closed = window_frame_answer();
        // A window of another program under the whole island window, open or closed, as a
        // browser's tabs are.
        WindowBelow below(x.display, 0, 0, 1512, 800);
        XTypist pointer(run.display);
        ASSERT_TRUE(pointer.ok());

        // The transparent margins, 20 pt beside the shell and 24 pt below it (in pixels: s
        // times that), the shadow just under the shell, and beside its rounded bottom corner.
        const int bottom = island.y + island.height;
        const struct {
            const char* name;
            int x;
            int y;
        } margins[] = {
            { "left margin", island.x + 6 * s, 10 * s },
            { "right margin", island.x + island.width - 6 * s, 10 * s },
            { "below the shell", island.x + island.width / 2, bottom - 8 * s },
            { "on the shadow", island.x + island.width / 2, bottom - 22 * s },
            { "beside the rounded corner", island.x + 29 * s, bottom - 25 * s },
        };
        // Each click goes once the input shape the agent set is on the server: the X server
        // has routed it when click_at returns, and below.presses() reads what reached that window.
        for (const auto& m : margins) {
            EXPECT_TRUE(wait_for_island_input_at(run.display, m.x, m.y, false))
                << m.name << " (" << m.x << "," << m.y << "): the input shape leaves it out";
            pointer.click_at(m.x, m.y);
            EXPECT_TRUE(wait_until([&] { return below.presses() == 1; }))
                << m.name << " (" << m.x << "," << m.y << "): the click reaches the window below";
        }
        EXPECT_EQ(window_frame_answer(), closed) << "the island stayed closed";

        // The shell itself still takes the pointer: it opens under it, and the click stays with it.
        ASSERT_TRUE(wait_for_island_input_at(run.display, island.x + island.width / 2, 12 * s));
        pointer.click_at(island.x + island.width / 2, 12 * s);
        EXPECT_TRUE(wait_until([&] { return window_frame_answer() != closed; }))
            << "the island opens under the pointer";
        EXPECT_EQ(below.presses(), 0) << "the click on the shell is the island's";

        // Open, with a session's card, the window takes the pointer on the panel and its card,
        // and its margins around the panel still let clicks through.
        auto pre = run_process(hook_command(run.home, "claude-04-PreToolUse.json"));
        ASSERT_TRUE(pre.ok()) << pre.error();
        pointer.move_to(island.x + island.width / 2, 12 * s);
        const auto open = wait_for_island_at_rest(
            *run.agent, run.display, [](const DrawnFrame& f) { return f.frame && f.frame->h > 100; });
        ASSERT_TRUE(open) << "open with the card: " << window_frame_answer();
        const RectF panel = *open->frame;
        const int left = int(panel.x * s);
        const int right = int((panel.x + panel.w) * s);
        const int panel_bottom = int((panel.y + panel.h) * s);
        const int middle = (left + right) / 2;
        // On the card, in the panel: the island's, and the island stays open.
        ASSERT_TRUE(wait_for_island_input_at(run.display, middle, panel_bottom - 30 * s))
            << "the open panel takes the pointer on its card";
        pointer.click_at(middle, panel_bottom - 30 * s);
        EXPECT_EQ(below.presses(), 0) << "the click on the open panel's card is the island's";
        const struct {
            const char* name;
            int x;
            int y;
        } open_margins[] = {
            { "beside the open panel, left", left - 6 * s, panel_bottom / 2 },
            { "beside the open panel, right", right + 6 * s, panel_bottom / 2 },
            { "below the open panel", middle, panel_bottom + 10 * s },
        };
        for (const auto& m : open_margins) {
            EXPECT_TRUE(wait_for_island_input_at(run.display, m.x, m.y, false))
                << m.name << " (" << m.x << "," << m.y << "): the input shape leaves it out";
            pointer.click_at(m.x, m.y);
            EXPECT_TRUE(wait_until([&] { return below.presses() == 1; }))
                << m.name << " (" << m.x << "," << m.y << "): the click reaches the window below";
        }
    }
}

bool is_magenta(Colour c)
{
    return c.r == 255 && c.g == 0 && c.b == 255;
}

TEST(IslandWindowDisplay, RecordingModeShowsMagentaOverTheWholeWindowWithoutACompositor)
{
    AgentOnDisplay run([](const TempHome& home) { home.write(".havrel/green-screen.json", R"({ "enabled": true })"); });
    ASSERT_TRUE(run.ready);
    Connection x(run.display);
    ASSERT_TRUE(x.display);
    paint_root_colour(x.display, root_colour);
    const ServerView island = query_island(run.display);
    // The window hangs 16 pt above the screen: the rest of it is on screen.
    const int top = -island.y;
    const auto visible = [&]() -> std::optional<RgbaImage> {
        auto shot = capture_x11_area(x.display, x.root(), island.x, 0, island.width, island.height - top);
        return shot.ok() ? std::optional(shot.release_value()) : std::nullopt;
    };
    std::optional<RgbaImage> shot;
    const auto count_magenta = [&] {
        int count = 0;
        for (int y = 0; y < shot->height; ++y) {
            for (int x_px = 0; x_px < shot->width; ++x_px)
                count += is_magenta(pixel(*shot, x_px, y));
        }
        return count;
    };
    // Magenta everywhere but the island's black shell: its margins, beside its ears and rounded
    // corners, below it.
    ASSERT_TRUE(wait_until([&] {
        shot = visible();
        return shot && is_magenta(pixel(*shot, 2, 2)) && pixel(*shot, island.width / 2, 20).g == 0
            && !is_magenta(pixel(*shot, island.width / 2, 20));
    })) << "no magenta around the shell: "
        << (shot ? save(*shot, "recording_mode_missing") : "");
    const std::string saved = save(*shot, "recording_mode_no_compositor");
    EXPECT_FALSE(has_bounding_shape(x.display, island.window)) << "the window shows whole";
    const int area = shot->width * shot->height;
    const int shell = (island.width - 40) * (island.height - 40); // its rectangle, from the screen's top
    const int magenta = count_magenta();
    EXPECT_GE(magenta, area - shell) << "every pixel outside the shell is magenta; " << saved;
    EXPECT_TRUE(is_magenta(pixel(*shot, shot->width - 2, shot->height - 2))) << saved;

    // Switched off at run time: the window is cut to the shell again and the root shows.
    run.home.write(".havrel/green-screen.json", R"({ "enabled": false })");
    http_exchange(default_http_port, http_request("POST", "/settings/reload-green-screen", "127.0.0.1:18484"));
    EXPECT_TRUE(wait_until([&] {
        shot = visible();
        return shot && is_root(pixel(*shot, 2, 2));
    })) << (shot ? save(*shot, "recording_mode_off") : "");
    EXPECT_TRUE(has_bounding_shape(x.display, island.window));
}

int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// Defines a RandR monitor (no outputs), primary or not, replacing one of the same name.
void set_monitor(Display* display, const char* name, int x, int y, int w, int h, bool primary)
{
    const Atom atom = XInternAtom(display, name, False);
    // Deleting a monitor that does not exist yet is an error the test ignores.
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignore_x_error);
    XRRDeleteMonitor(display, DefaultRootWindow(display), atom);
    XSync(display, False);
    XSetErrorHandler(previous);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
    monitor->name = atom;
    monitor->primary = primary;
    monitor->x = x;
    monitor->y = y;
    monitor->width = w;
    monitor->height = h;
    monitor->mwidth = w / 4;
    monitor->mheight = h / 4;
    XRRSetMonitor(display, DefaultRootWindow(display), monitor);
    XRRFreeMonitors(monitor);
    XSync(display, False);
}

TEST(IslandWindowDisplay, SitsOnTheRandrPrimaryMonitorAndFollowsItWhenItMoves)
{
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    Connection x(run.display);
    ASSERT_TRUE(x.display);
    // Two monitors side by side on the 1512-pixel screen; the primary is the second, not the
    // screen's first (and only) output.
    set_monitor(x.display, "left", 0, 0, 700, 982, false);
    set_monitor(x.display, "right", 700, 0, 812, 982, true);
    auto centre = [&] {
        const ServerView island = query_island(run.display);
        return island.x + island.width / 2;
    };
    EXPECT_TRUE(wait_until([&] { return std::abs(centre() - (700 + 406)) <= 1; }))
        << "centred on the primary monitor at x 700, not on the first output: " << centre();
    EXPECT_EQ(query_island(run.display).y, -16) << "hanging from the monitor's top";

    // The primary monitor changes at run time: the island takes its origin with its width.
    set_monitor(x.display, "right", 700, 0, 812, 982, false);
    set_monitor(x.display, "left", 100, 0, 600, 982, true);
    EXPECT_TRUE(wait_until([&] { return std::abs(centre() - (100 + 300)) <= 1; }))
        << "centred on the new primary monitor at x 100: " << centre();

    // And to another monitor of the same size: only the origin tells the two apart.
    set_monitor(x.display, "right", 700, 0, 600, 982, false);
    ASSERT_TRUE(wait_until([&] { return std::abs(centre() - (100 + 300)) <= 1; }));
    set_monitor(x.display, "left", 100, 0, 600, 982, false);
    set_monitor(x.display, "right", 700, 0, 600, 982, true);
    EXPECT_TRUE(wait_until([&] { return std::abs(centre() - (700 + 300)) <= 1; }))
        << "centred on the new primary monitor of the same size at x 700: " << centre();
    EXPECT_EQ(query_island(run.display).y, -16);
}

TEST(IslandWindowDisplay, FollowsThePrimaryToAnotherMonitorOfTheSameSize)
{
    // Two 1920 x 1080 monitors side by side, the right one primary.
    AgentOnDisplay run({}, {}, { 2 * 1920, 1080 });
    ASSERT_TRUE(run.ready);
    Connection x(run.display);
    ASSERT_TRUE(x.display);
    set_monitor(x.display, "left", 0, 0, 1920, 1080, false);
    set_monitor(x.display, "right", 1920, 0, 1920, 1080, true);
    auto centre = [&] {
        const ServerView island = query_island(run.display);
        return island.x + island.width / 2;
    };
    ASSERT_TRUE(wait_until([&] { return std::abs(centre() - (1920 + 960)) <= 1; }))
        << "centred on the right monitor: " << centre();

    // The primary moves to the left monitor at run time: same size, same scale, another origin.
    set_monitor(x.display, "right", 1920, 0, 1920, 1080, false);
    set_monitor(x.display, "left", 0, 0, 1920, 1080, true);
    EXPECT_TRUE(wait_until([&] { return std::abs(centre() - 960) <= 1; }))
        << "centred on the new primary, the left monitor: " << centre();
    EXPECT_EQ(query_island(run.display).y, -16) << "hanging from its top";

    // And back.
    set_monitor(x.display, "left", 0, 0, 1920, 1080, false);
    set_monitor(x.display, "right", 1920, 0, 1920, 1080, true);
    EXPECT_TRUE(wait_until([&] { return std::abs(centre() - (1920 + 960)) <= 1; }))
        << "back on the right monitor: " << centre();
}

// A window of another program: black bars on white, like a line of text. The picture is its
// background, so the server paints it again wherever it is exposed.
::Window make_widget(Display* display, int x, int y, int w, int h)
{
    const int screen = DefaultScreen(display);
    const Pixmap picture = XCreatePixmap(
        display, DefaultRootWindow(display), unsigned(w), unsigned(h), unsigned(DefaultDepth(display, screen)));
    GC gc = XCreateGC(display, picture, 0, nullptr);
    XSetForeground(display, gc, WhitePixel(display, screen));
    XFillRectangle(display, picture, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(display, gc, BlackPixel(display, screen));
    for (int bar = 12; bar + 3 < w - 12; bar += 7)
        XFillRectangle(display, picture, gc, bar, 18, 3, unsigned(h - 36));
    XFreeGC(display, gc);
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixmap = picture;
    const ::Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h), 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

double luminance(Colour c)
{
    auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

TEST(HighlightWindowDisplay, TheOutlineLeavesTheWidgetUnderItReadable)
{
    auto xvfb = Xvfb::start(1280, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    Connection x(xvfb.value()->display());
    ASSERT_TRUE(x.display);
    paint_root_colour(x.display, root_colour);
    constexpr int wx = 300;
    constexpr int wy = 200;
    constexpr int ww = 240;
    constexpr int wh = 80;
    make_widget(x.display, wx, wy, ww, wh);
    auto before = capture_x11_area(x.display, x.root(), wx, wy, ww, wh);
    ASSERT_TRUE(before.ok());

    // Highlight mode of an App on the real event loop and screen, the element under the pointer
    // reported by a fake accessibility bridge as the widget.
    const Clock& clock = system_clock();
    const std::shared_ptr<ScreenSource> screen = create_x11_screen_source();
    auto geometry = std::make_shared<GeometryProvider>(screen, clock);
    install_geometry_provider(geometry);
    auto loop = create_event_loop(clock, screen);
    ASSERT_TRUE(loop.ok()) << loop.error();
    {
        App app(clock, clock.mono_now());
        app.store = std::make_shared<SessionStore>(clock);
        app.demo = std::make_shared<DemoFlag>(false);
        app.window_frame = std::make_shared<WindowFrameSlot>();
        app.usage_slot = std::make_shared<UsageSlot>();
        app.slot_map = std::make_shared<SlotMap>();
        app.browser_tabs = std::make_shared<BrowserTabStore>();
        app.start_usage_refresh = [] {};
        app.island_window.window = std::make_unique<FakeWindow>();
        app.island.geometry_key = GeometryKey { geometry->notch_geometry(), geometry->screen_origin() };
        app.ax_tree = axtree::AXTree(FakeAx::functions);
        app.create_window = [&](const OverlayWindowOptions& options) { return loop.value()->create_window(options); };
        app.island.highlight_mode = true;
        FakeAx::element = element_json(wx, wy, ww, wh, int(getpid()) + 1);
        TickServices services { *geometry };
        auto pump = [&] {
            tick(app, clock.mono_now(), services);
            for (const WindowEvent& event : loop.value()->wait_until(clock.mono_now() + std::chrono::milliseconds(60)))
                handle_overlay_event(app, event, clock.mono_now());
        };
        auto shows_outline = [&](std::optional<RgbaImage>& shot) {
            pump();
            auto taken = capture_x11_area(x.display, x.root(), wx, wy, ww, wh);
            if (!taken.ok())
                return false;
            shot = taken.release_value();
            // The outline's blue on the element's edge, 2 pixels in.
            const Colour edge = pixel(*shot, ww / 2, 1);
            return edge.b > edge.r + 40;
        };

        std::optional<RgbaImage> shot;
        ASSERT_TRUE(wait_until([&] { return shows_outline(shot); }))
            << "no outline: " << (shot ? save(*shot, "highlight_missing") : "");
        const std::string saved = save(*shot, "highlight_no_compositor");
        ASSERT_TRUE(app.highlight_window.window);
        EXPECT_TRUE(app.highlight_window.window->shaped());
        // Inside the outline the widget shows as it was: no fill over it. (The outline's rounded
        // corners reach in by up to its radius, 14.4 pt for this 80 pt high element.)
        int changed = 0;
        const auto in_corner = [&](int px, int py) { return (px < 16 || px >= ww - 16) && (py < 16 || py >= wh - 16); };
        for (int y = 4; y < wh - 4; ++y) {
            for (int x_px = 4; x_px < ww - 4; ++x_px) {
                if (in_corner(x_px, y))
                    continue;
                const Colour a = pixel(before.value(), x_px, y);
                const Colour b = pixel(*shot, x_px, y);
                changed += a.r != b.r || a.g != b.g || a.b != b.b;
            }
        }
        EXPECT_EQ(changed, 0) << "the widget under the outline is untouched without a compositor; " << saved;

        // Under a compositor the fill is the outline's blue at 20 %: the bars stay readable.
        Compositor compositor(xvfb.value()->display());
        ASSERT_TRUE(wait_until([&] {
            pump();
            return !app.highlight_window.window->shaped();
        }));
        ASSERT_TRUE(wait_until([&] {
            if (!shows_outline(shot))
                return false;
            const Colour paper = pixel(*shot, 10, wh / 2);
            return paper.b == 255 && paper.r < 240; // tinted
        })) << "no tinted fill under the compositor; "
            << (shot ? save(*shot, "highlight_composited") : "");
        save(*shot, "highlight_composited");
        const Colour paper = pixel(*shot, 10, wh / 2);
        const Colour ink = pixel(*shot, 13, wh / 2);
        const double contrast = (luminance(paper) + 0.05) / (luminance(ink) + 0.05);
        EXPECT_GE(contrast, 7.0) << "white and black under the 20 % fill keep a contrast of " << contrast;
        EXPECT_GT(luminance(paper), 0.5) << "the fill is translucent, never an opaque navy box";
    }
    install_geometry_provider(nullptr);
}

} // namespace
} // namespace havrel
