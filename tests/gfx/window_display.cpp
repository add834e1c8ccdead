// The kinds sheet drawn into a real X11 window on a private Xvfb with the green-screen clear,
// read back from the X server and compared with the headless picture. The screenshot is kept
// as a test artifact.
#include <cstdlib>

#include <gtest/gtest.h>

#include "gfx/headless_target.h"
#include "gfx/renderer.h"
#include "platform/window.h"
#include "support/golden.h"
#include "support/kinds_sheet.h"
#include "support/png_image.h"
#include "support/x11_capture.h"
#include "support/xvfb.h"

namespace havrel::testing {
namespace {

// The tolerance given to compare_images, applied to the window screenshot against the headless
// picture.
constexpr int window_tolerance = 2;

// Renders the same sheet off-screen at the window's scale. On failure it returns an empty image,
// which the comparison then reports as a size mismatch.
RgbaImage headless_sheet(const KindsSheet& sheet, float scale)
{
    auto target = HeadlessTarget::create();
    EXPECT_TRUE(target.ok()) << target.error();
    if (!target.ok())
        return {};
    auto renderer = create_renderer(*target.value(), sheet.width, sheet.height, scale);
    EXPECT_TRUE(renderer.ok()) << renderer.error();
    if (!renderer.ok())
        return {};
    renderer.value()->set_green_screen(GreenScreen::On);
    // The sheet's prepared uploads are copied into the renderer's queue before drawing, so its
    // glyphs reach the texture with the frame.
    renderer.value()->atlas_uploads() = sheet.atlas;
    draw_frame(*renderer.value(), sheet.unclipped, sheet.clipped, sheet.clip);
    return target.value()->read_pixels();
}

TEST(KindsSheetWindow, XvfbScreenshotMatchesTheHeadlessPicture)
{
    auto xvfb = Xvfb::start(640, 480);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // DISPLAY is set, overwriting any value, before init_windowing, so that the window opens on
    // the private Xvfb.
    setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
    ASSERT_TRUE(init_windowing().ok());

    const KindsSheet sheet = make_kinds_sheet();
    {
        auto window = create_window({ "havrel kinds sheet", int(sheet.width), int(sheet.height),
            WindowDecoration::Undecorated, WindowAlpha::Opaque });
        ASSERT_TRUE(window.ok()) << window.error();
        Window& w = *window.value();
        w.show();
        const float scale = w.content_scale();
        EXPECT_EQ(scale, 1.0f) << "Xvfb sets no Xft.dpi, so one pixel per point";

        auto renderer = create_renderer(w.render_target(), sheet.width, sheet.height, scale);
        ASSERT_TRUE(renderer.ok()) << renderer.error();
        renderer.value()->set_green_screen(GreenScreen::On);
        renderer.value()->atlas_uploads() = sheet.atlas;
        draw_frame(*renderer.value(), sheet.unclipped, sheet.clipped, sheet.clip);
        // Events are polled after drawing and before the capture.
        poll_window_events();

        X11Handles handles = w.x11_handles();
        auto shot = capture_x11_window(handles.display, handles.window);
        ASSERT_TRUE(shot.ok()) << shot.error();
        const auto artifact = test_artifacts_dir() / "kinds_sheet_xvfb.png";
        ASSERT_TRUE(write_png(artifact, shot.value()).ok());

        // The top-left pixel lies outside the panel, and its first three channels are expected to
        // be 255, 0, 255.
        const std::uint8_t* corner = shot.value().at(0, 0);
        EXPECT_EQ(int(corner[0]), 255) << "outside the panel the green-screen clear shows: opaque magenta";
        EXPECT_EQ(int(corner[1]), 0);
        EXPECT_EQ(int(corner[2]), 255);

        RgbaImage expected = headless_sheet(sheet, scale);
        ImageDiff diff = compare_images(shot.value(), expected, window_tolerance);
        ASSERT_TRUE(diff.same_size) << "window " << shot.value().width << "x" << shot.value().height;
        // The diff image is written only when some pixel exceeds the tolerance.
        if (diff.pixels_over > 0)
            (void)write_png(test_artifacts_dir() / "kinds_sheet_xvfb.diff.png", diff.diff);
        EXPECT_EQ(diff.pixels_over, 0u) << "the window shows what the headless target draws (worst "
                                        << diff.max_difference << " at " << diff.worst_x << "," << diff.worst_y
                                        << "); screenshot at " << artifact;
        // The renderer is released while the window, whose render target it draws into, still
        // exists.
        renderer.value().reset();
    }
    terminate_windowing();
}

} // namespace
} // namespace havrel::testing
