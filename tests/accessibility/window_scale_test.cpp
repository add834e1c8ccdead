// Matching a program's windows, as it reports them in its own pixels, to the X window under the
// pointer.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "accessibility/window_scale.h"

namespace havrel::ax {
namespace {

// Builds a Rect from position then size, so each case below reads as x, y, width, height.
Rect rect(double x, double y, double w, double h)
{
    return { { x, y }, { w, h } };
}

struct Case {
    const char* why;
    std::vector<Rect> windows; // as the program reports them
    std::vector<Rect> shown; // the X client window, and the window manager's frame
    Point point;
    // Index into windows of the match the case expects; nullopt expects no match, and then the
    // mapping is not compared.
    std::optional<std::size_t> window;
    // The expected scale and offset from the program's pixels to the X server's; {} is the
    // identity. In the scale 2 case 100×2=200 and 184×2=368; with offset 1 the odd case gives
    // 100×2+1=201; at 1.5, −30×1.5=−45 and 860×1.5=1290.
    ScreenMapping mapping;
};

TEST(MatchWindow, Table)
{
    const Case cases[] = {
        { "scale 1: the window as the X server has it", { rect(100, 80, 184, 224) }, { rect(100, 80, 184, 224) },
            { 150, 100 }, 0, {} },
        { "GDK_SCALE=2: half the size at half the place", { rect(100, 120, 184, 248) }, { rect(200, 240, 368, 496) },
            { 300, 300 }, 0, { 2, { 0, 0 } } },
        { "an odd pixel position keeps the window's own offset", { rect(100, 120, 184, 248) },
            { rect(201, 241, 368, 496) }, { 300, 300 }, 0, { 2, { 1, 1 } } },
        { "scale 1.5 (a Qt scale factor)", { rect(-30, -70, 860, 640) }, { rect(-45, -105, 1290, 960) }, { 100, 100 },
            0, { 1.5, { 0, 0 } } },
        { "the frame a window manager drew, which the toolkit reports", { rect(99, 60, 186, 245) },
            { rect(100, 80, 184, 224), rect(99, 60, 186, 245) }, { 150, 100 }, 0, {} },
        { "of two windows of one size, the one that stays in place",
            { rect(600, 300, 184, 248), rect(100, 120, 184, 248) }, { rect(200, 240, 368, 496) }, { 300, 300 }, 1,
            { 2, { 0, 0 } } },
        { "a window of another shape does not match", { rect(100, 120, 300, 100) }, { rect(200, 240, 368, 496) },
            { 300, 300 }, std::nullopt, {} },
        { "the point outside the X window matches nothing", { rect(100, 120, 184, 248) }, { rect(200, 240, 368, 496) },
            { 10, 10 }, std::nullopt, {} },
        { "an empty window and a scale above 8 are skipped", { rect(0, 0, 0, 0), rect(0, 0, 10, 10) },
            { rect(0, 0, 100, 100) }, { 50, 50 }, std::nullopt, {} },
    };
    for (const Case& c : cases) {
        const auto match = match_window(c.windows, c.shown, c.point);
        // ASSERT rather than EXPECT: a wrong presence of a match ends the test, so *c.window is
        // only read when both sides hold a value.
        ASSERT_EQ(match.has_value(), c.window.has_value()) << c.why;
        if (!match)
            continue;
        EXPECT_EQ(match->window, *c.window) << c.why;
        EXPECT_EQ(match->mapping, c.mapping) << c.why;
    }
}

TEST(ScreenMapping, BothWays)
{
    // Worked numbers: to_screen doubles then adds the offset, 10×2+1=21 and 20×2−3=37, while a
    // size is only doubled, 30→60 and 40→80; to_application undoes it, (21−1)/2=10 and
    // (37+3)/2=20.
    const ScreenMapping m { 2, { 1, -3 } };
    EXPECT_EQ(m.to_screen(Point { 10, 20 }), (Point { 21, 37 }));
    EXPECT_EQ(m.to_screen(rect(10, 20, 30, 40)), rect(21, 37, 60, 80));
    EXPECT_EQ(m.to_application({ 21, 37 }), (Point { 10, 20 }));
    EXPECT_TRUE(ScreenMapping {}.is_identity());
    EXPECT_FALSE(m.is_identity());
}

} // namespace
} // namespace havrel::ax
