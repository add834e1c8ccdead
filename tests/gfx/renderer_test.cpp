// The renderer's frame rules on a headless target: clearing, slots and buffers, orientation,
// blending, snapping, the zero-width border, atlas uploads and the clip.
#include <numbers>

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace havrel::testing {
namespace {

using Rendering = HeadlessRendererTest;

// Returns true only when every pixel matches all four channels exactly; an image with zero width
// or height passes, because neither loop runs.
bool all_pixels(const RgbaImage& image, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.at(x, y);
            if (p[0] != r || p[1] != g || p[2] != b || p[3] != a)
                return false;
        }
    return true;
}

// Checks each RGBA channel within the tolerance (1 by default) and labels a failure with the pixel
// and the channel letter taken from "rgba"[c].
void expect_pixel(const RgbaImage& image, int x, int y, std::array<int, 4> want, const char* why, int tolerance = 1)
{
    const std::uint8_t* p = image.at(x, y);
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(int(p[c]), want[std::size_t(c)], tolerance) << why << " (pixel " << x << "," << y << " channel "
                                                                << "rgba"[c] << ")";
}

TEST_F(Rendering, EmptyListsClearTransparentOrMagentaAndKeepTheFrameSlot)
{
    const Instance filler = rounded_rect_instance({ 0, 0, 8, 8 }, {}, { 1, 1, 1, 1 });
    render(16, 16, 1, std::span(&filler, 1));
    // The slot is read after a frame that drew something, so the checks below can tell whether the
    // empty frames that follow move it.
    const int slot = s_renderer->frame_slot();

    RgbaImage clear = render(16, 16, 1, {});
    EXPECT_TRUE(all_pixels(clear, 0, 0, 0, 0)) << "an empty frame still clears to transparent";
    EXPECT_EQ(s_renderer->frame_slot(), slot) << "an empty frame does not advance the frame slot";

    // Green screen changes only the clear colour; the list is still empty, so the slot must stay
    // where it was.
    s_renderer->set_green_screen(GreenScreen::On);
    RgbaImage green = render(16, 16, 1, {});
    EXPECT_TRUE(all_pixels(green, 255, 0, 255, 255)) << "the green-screen setting clears to opaque magenta";
    EXPECT_EQ(s_renderer->frame_slot(), slot);
}

TEST_F(Rendering, FrameSlotsAdvanceAndBuffersFollowTheCapacityRule)
{
    // Bring the slot index to 0 first.
    const Instance one = rounded_rect_instance({ 0, 0, 1, 1 }, {}, { 1, 1, 1, 1 });
    // Draws one-instance frames until the slot wraps to 0, so the buffer checks below are made
    // against slot 0; the test later expects three slots, so this loop runs at most twice.
    while (s_renderer->frame_slot() != 0)
        render(8, 8, 1, std::span(&one, 1));

    // 52 instances are 4160 bytes (80 bytes each); the unclipped buffer is expected to be at least
    // 8192 bytes, the next power of two above that, and the 10 clipped instances (800 bytes) at
    // least 4096.
    std::vector<Instance> big(52, one);
    std::vector<Instance> small(10, one);
    // The big list goes in the unclipped buffer and the small one in the clipped buffer, under a
    // clip that covers the whole 8 x 8 target.
    render(8, 8, 1, big, small, ShellClip { 0, 0, 8, 8, 0, 0, 0 });
    EXPECT_EQ(s_renderer->frame_slot(), 1);
    EXPECT_GE(s_renderer->buffer_capacity(0, InstanceList::Unclipped), 8192u) << "52 instances need 4160 bytes";
    // Kept so that the capacity of slot 0 can be compared again after the slots have come round to
    // 0.
    const std::uint64_t unclipped = s_renderer->buffer_capacity(0, InstanceList::Unclipped);
    EXPECT_GE(s_renderer->buffer_capacity(0, InstanceList::Clipped), 4096u);

    // These two frames use slots 1 and 2, so the buffers of slot 0 stay untouched until the frame
    // below.
    render(8, 8, 1, small);
    EXPECT_EQ(s_renderer->frame_slot(), 2);
    render(8, 8, 1, small);
    EXPECT_EQ(s_renderer->frame_slot(), 0) << "three slots, used in turn";
    // Slot 0 again, now with only 10 instances: the capacity must equal the earlier one exactly,
    // not just stay large enough.
    render(8, 8, 1, small);
    EXPECT_EQ(s_renderer->buffer_capacity(0, InstanceList::Unclipped), unclipped)
        << "a smaller list reuses the larger buffer: buffers never shrink";
}

TEST_F(Rendering, TopLeftOriginSurvivesReadback)
{
    // An 8 x 4 quad at the origin covers pixels x 0..7 and y 0..3 of the 32 x 16 image.
    const Instance top_left = rounded_rect_instance({ 0, 0, 8, 4 }, {}, { 1, 0, 0, 1 });
    RgbaImage image = render(32, 16, 1, std::span(&top_left, 1));
    expect_pixel(image, 0, 0, { 255, 0, 0, 255 }, "a quad at y = 0 is on the first row read back");
    expect_pixel(image, 7, 3, { 255, 0, 0, 255 }, "its bottom-right pixel");
    // Row 15 is the last row read back; if the rows were flipped, the red would land there instead
    // of on row 0.
    expect_pixel(image, 0, 15, { 0, 0, 0, 0 }, "the bottom-left stays empty: no flip in the shader");
    expect_pixel(image, 8, 0, { 0, 0, 0, 0 }, "x is not mirrored");
}

TEST_F(Rendering, BlendsPremultipliedOverWithoutSrgbConversion)
{
    // The list is drawn in order, so red lands on top of blue in the shared top-left square; the
    // grey and the white quads each sit alone in another quarter.
    const Instance pair[] = {
        rounded_rect_instance({ 0, 0, 8, 8 }, {}, { 0, 0, 1, 0.5f }),
        rounded_rect_instance({ 0, 0, 8, 8 }, {}, { 1, 0, 0, 0.5f }),
        rounded_rect_instance({ 8, 0, 8, 8 }, {}, { 0.5f, 0.5f, 0.5f, 1 }),
        rounded_rect_instance({ 0, 8, 8, 8 }, {}, { 1, 1, 1, 0.25f }),
    };
    RgbaImage image = render(16, 16, 1, pair);
    // (0.5, 0, 0, 0.5) + (0, 0, 0.5, 0.5) x (1 - 0.5)
    expect_pixel(image, 3, 3, { 128, 0, 64, 191 }, "red over blue, both half transparent, premultiplied over");
    // Worked through: red adds (0.5, 0, 0, 0.5) to half of blue's (0, 0, 0.5, 0.5), giving (0.5,
    // 0, 0.25, 0.75), which is 128, 0, 64, 191 out of 255. Grey 0.5 is 127.5 and rounds to 128.
    expect_pixel(image, 11, 3, { 128, 128, 128, 255 }, "0.5 is written as 128: no sRGB encoding");
    // White at alpha 0.25, premultiplied, is 0.25 in every channel: 63.75, written as 64.
    expect_pixel(image, 3, 11, { 64, 64, 64, 64 }, "output is premultiplied: white at alpha 0.25 is 64s");
}

TEST_F(Rendering, ThinStrokeIsOneDevicePixelAtScaleTwo)
{
    const Instance stroke = inner_stroke_instance({ 10, 10, 40, 30 }, {}, 0.3f, 0, { 1, 1, 1, 1 });
    // At scale 2 the 64 x 64 image is a 32 x 32 pt viewport, so only the quad's left and top
    // edges, at 10 pt (device pixel 20), fall inside it.
    RgbaImage image = render(64, 64, 2, std::span(&stroke, 1));
    // 25 pt lies between the quad's top at 10 pt and its bottom at 40 pt, so this row crosses only
    // the left edge.
    const int mid_y = 50; // 25 pt
    expect_pixel(image, 20, mid_y, { 255, 255, 255, 255 }, "the outermost device pixel column is fully covered");
    // 0.3 pt times 2 is 0.6 device pixels, which is drawn as a single full device pixel rather
    // than as partial coverage.
    expect_pixel(image, 21, mid_y, { 0, 0, 0, 0 }, "0.3 pt at scale 2 is one device pixel (0.5 pt) wide");
    expect_pixel(image, 19, mid_y, { 0, 0, 0, 0 }, "the stroke lies inside the quad");
    // Device column 40 is 20 pt, inside the quad's horizontal span, so this checks the top band at
    // device row 20.
    expect_pixel(image, 40, 20, { 255, 255, 255, 255 }, "the top edge likewise");
    expect_pixel(image, 40, 21, { 0, 0, 0, 0 }, "one pixel thick at the top too");
}

TEST_F(Rendering, SnappedStrokeMovesToWholeDevicePixels)
{
    // pos 10.3 snaps to 10 at scale 1 and to 10.5 at scale 2.
    const Instance stroke = inner_stroke_instance({ 10.3f, 10.3f, 20, 20 }, {}, 1, 0, { 1, 1, 1, 1 });
    // At scale 1 the 40 x 40 image is 40 pt; the checks use row y = 20, which lies inside the
    // stroked quad's vertical span of 10.3..30.3.
    RgbaImage one = render(40, 40, 1, std::span(&stroke, 1));
    expect_pixel(one, 10, 20, { 255, 255, 255, 255 }, "scale 1: the left edge snaps down to x = 10");
    expect_pixel(one, 11, 20, { 0, 0, 0, 0 }, "scale 1: one pixel wide");
    // At scale 2 the image is 80 x 80 device pixels: 10.3 pt is 20.6, snapped to 21, and the 1 pt
    // width covers devices 21 and 22.
    RgbaImage two = render(40, 40, 2, std::span(&stroke, 1));
    expect_pixel(two, 20, 40, { 0, 0, 0, 0 }, "scale 2: 10.3 snaps to 10.5, so x = 10 is empty");
    expect_pixel(two, 21, 40, { 255, 255, 255, 255 }, "scale 2: the band starts at device pixel 21");
    expect_pixel(two, 22, 40, { 255, 255, 255, 255 }, "scale 2: 1 pt is two device pixels");
    expect_pixel(two, 23, 40, { 0, 0, 0, 0 }, "scale 2: and no more");
}

TEST_F(Rendering, SnappingRoundsHalfAwayFromZero)
{
    // At scale 2, 10.25 pt is 20.5 device pixels and 1.25 pt is 2.5: both go up, where GLSL's
    // round() may go to the even neighbour.
    const Instance stroke = inner_stroke_instance({ 10.25f, 10.25f, 20, 20 }, {}, 1.25f, 0, { 1, 1, 1, 1 });
    RgbaImage image = render(40, 40, 2, std::span(&stroke, 1));
    // The left edge is 10.25 x 2 = 20.5 device pixels, which rounds to 21; the width is 1.25 x 2 =
    // 2.5, which rounds to 3, so the band covers 21, 22 and 23.
    expect_pixel(image, 20, 40, { 0, 0, 0, 0 }, "20.5 rounds to 21, so device pixel 20 stays empty");
    for (int x = 21; x <= 23; ++x)
        expect_pixel(image, x, 40, { 255, 255, 255, 255 }, "a 2.5-pixel stroke is 3 pixels wide");
    expect_pixel(image, 24, 40, { 0, 0, 0, 0 }, "and no wider");
}

TEST_F(Rendering, BorderOfWidthZeroDrawsNothing)
{
    // Width 0 with rounded corners, a negative width, and width 0 with a nonzero fourth argument
    // (3) must all stay invisible.
    const Instance borders[] = {
        inner_stroke_instance({ 4, 4, 40, 30 }, CornerRadii::all(6), 0, 0, { 1, 0, 0, 1 }),
        inner_stroke_instance({ 4, 4, 40, 30 }, {}, -2, 0, { 1, 0, 0, 1 }),
        inner_stroke_instance({ 4, 4, 40, 30 }, {}, 0, 3, { 1, 0, 0, 1 }),
    };
    // Both scales are checked, since the one-pixel minimum that applies to positive widths could
    // otherwise turn a zero width into a line at either scale.
    for (float scale : { 1.0f, 2.0f }) {
        RgbaImage image = render(48, 40, scale, borders);
        EXPECT_TRUE(all_pixels(image, 0, 0, 0, 0))
            << "scale " << scale << ": a border of width 0 (or less) must not become a one-pixel hairline";
    }
    // The smallest positive width still draws the one-pixel minimum.
    const Instance hair = inner_stroke_instance({ 4, 4, 40, 30 }, {}, 0.01f, 0, { 1, 0, 0, 1 });
    RgbaImage image = render(48, 40, 1, std::span(&hair, 1));
    // (4, 20) is on the left edge at x = 4 and inside the vertical span 4..34; 0.01 pt is raised
    // to one full pixel.
    expect_pixel(image, 4, 20, { 255, 0, 0, 255 }, "a positive width below a pixel is drawn one pixel wide");
}

TEST_F(Rendering, EarOrientationZeroWithSmallCxDrawsAsOne)
{
    // The tile radius is 24, so r/2 is 12: cx 12 is at the limit and counts as small, while cx
    // 12.5 is just above it.
    const Instance zero = ear_instance({ 4, 4, 24, 24 }, 24, 12, 0, 0, { 1, 1, 1, 1 });
    // The reference instance is orientation 1 with cx equal to r; the whole pixel vectors are
    // compared, so every byte must match.
    const Instance one = ear_instance({ 4, 4, 24, 24 }, 24, 24, 0, 1, { 1, 1, 1, 1 });
    const Instance kept = ear_instance({ 4, 4, 24, 24 }, 24, 12.5f, 0, 0, { 1, 1, 1, 1 });
    RgbaImage a = render(32, 32, 2, std::span(&zero, 1));
    RgbaImage b = render(32, 32, 2, std::span(&one, 1));
    RgbaImage c = render(32, 32, 2, std::span(&kept, 1));
    EXPECT_EQ(a.pixels, b.pixels) << "orientation 0 with cx <= r/2 is the right flare";
    EXPECT_NE(c.pixels, b.pixels) << "cx above r/2 keeps orientation 0";
}

TEST_F(Rendering, ArcSweepAboveTauIsTheFullRing)
{
    const float tau = 2 * std::numbers::pi_v<float>;
    // A sweep of 9 radians is more than tau (about 6.283); both arcs start at 0.7 with the same
    // radii, so only the sweep differs.
    const Instance over = arc_instance({ 2, 2, 28, 28 }, 8, 12, 0.7f, 9, { 1, 1, 1, 1 });
    const Instance full = arc_instance({ 2, 2, 28, 28 }, 8, 12, 0.7f, tau, { 1, 1, 1, 1 });
    RgbaImage a = render(32, 32, 1, std::span(&over, 1));
    RgbaImage b = render(32, 32, 1, std::span(&full, 1));
    EXPECT_EQ(a.pixels, b.pixels) << "a sweep above 2 pi is clamped to the full ring";
}

TEST_F(Rendering, ClippedListDrawsOnTopAndAloneIsClipped)
{
    const Instance under = rounded_rect_instance({ 0, 0, 32, 32 }, {}, { 0, 0, 1, 1 });
    const Instance over = rounded_rect_instance({ 0, 0, 32, 32 }, {}, { 1, 0, 0, 1 });
    // The blue quad goes in the unclipped list and the red one in the clipped list, clipped to the
    // 16 x 16 square at (8, 8) with its last three fields zero.
    RgbaImage image = render(32, 32, 1, std::span(&under, 1), std::span(&over, 1), ShellClip { 8, 8, 16, 16, 0, 0, 0 });
    expect_pixel(image, 2, 2, { 0, 0, 255, 255 }, "outside the clip the unclipped list shows");
    // (16, 16) lies inside the clip's span of 8..24; (2, 2) lies outside it.
    expect_pixel(image, 16, 16, { 255, 0, 0, 255 }, "inside the clip the clipped list lies on top");
}

TEST_F(Rendering, OddWidthUploadsKeepTheirRows)
{
    // The sheet pattern is 13 texels wide: with 4-byte row alignment its rows would shear.
    const float u = 2.0f / 1024;
    // The texture coordinates are texel counts divided by 1024: the glyph reads the 13 x 9 texel
    // block starting at texel (2, 2), one texel per pixel at scale 1, so each pixel centre samples
    // one texel centre.
    const Instance glyph = glyph_instance({ 0, 0, 13, 9 }, u, u, 13.0f / 1024, 9.0f / 1024, { 1, 1, 1, 1 });
    RgbaImage image = render(13, 9, 1, std::span(&glyph, 1));
    AtlasUpload pattern = odd_width_glyph_upload(2, 2);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x)
            ASSERT_NEAR(int(image.at(x, y)[3]), int(pattern.bytes[std::size_t(y * 13 + x)]), 1)
                << "texel (" << x << ", " << y << ") sampled at its centre must be the uploaded byte";
}

TEST_F(Rendering, BadUploadsAreDroppedAndResetZeroesTheAtlas)
{
    const float texel = 1.0f / 1024;
    // Each upload gives x, y, width, height and bytes: the good one is 3 x 1 with 3 bytes.
    AtlasUpload good { 40, 40, 3, 1, { 255, 255, 255 } };
    // It starts at x = 1022 and is 3 wide, so it would reach texel 1025, past the 1024-wide
    // texture.
    AtlasUpload outside { 1022, 40, 3, 1, { 255, 255, 255 } };
    // 3 x 2 needs 6 bytes but only 3 are given.
    AtlasUpload short_bytes { 50, 40, 3, 2, { 255, 255, 255 } };
    s_renderer->atlas_uploads().push(good);
    s_renderer->atlas_uploads().push(outside);
    s_renderer->atlas_uploads().push(short_bytes);
    // Each probe fills one image row (y = 0, 2, 4) from one upload's region. The second probe
    // reads only texels 1022 and 1023, which lie inside the texture, so they would show 255 if the
    // upload had been clipped instead of dropped.
    const Instance probes[] = {
        glyph_instance({ 0, 0, 3, 1 }, 40 * texel, 40 * texel, 3 * texel, texel, { 1, 1, 1, 1 }),
        glyph_instance({ 0, 2, 2, 1 }, 1022 * texel, 40 * texel, 2 * texel, texel, { 1, 1, 1, 1 }),
        glyph_instance({ 0, 4, 3, 1 }, 50 * texel, 40 * texel, 3 * texel, texel, { 1, 1, 1, 1 }),
    };
    RgbaImage image = render(4, 6, 1, probes);
    EXPECT_TRUE(s_renderer->atlas_uploads().empty()) << "the frame drains the queue";
    EXPECT_GT(int(image.at(1, 0)[3]), 200) << "a good upload lands";
    EXPECT_EQ(int(image.at(0, 2)[3]), 0) << "an upload reaching past the texture is dropped, not clipped";
    EXPECT_EQ(int(image.at(1, 4)[3]), 0) << "an upload with too few bytes is dropped";

    // The reset applies at the next frame; the same probes are drawn again, so a zero at the good
    // upload's texels shows the texture was cleared.
    s_renderer->atlas_uploads().mark_reset();
    image = render(4, 6, 1, probes);
    EXPECT_EQ(int(image.at(1, 0)[3]), 0) << "a reset zeroes the texture";
    // The shared glyph pattern is gone too: put it back for the other tests.
    s_renderer->atlas_uploads().push(odd_width_glyph_upload(2, 2));
}

// Hides the drawable of a headless target, like a window that has none to give.
class NoDrawableTarget final : public RenderTarget {
public:
    // Holds the headless target by reference, so that target must outlive this wrapper.
    explicit NoDrawableTarget(HeadlessTarget& inner)
        : m_inner(inner)
    {
    }
    Result<void> make_current() override { return m_inner.make_current(); }
    void set_drawable_size(int w, int h) override { m_inner.set_drawable_size(w, h); }
    // While drawable is false, this returns false without asking the inner target, so the renderer
    // sees a frame with nothing to draw into.
    bool acquire_drawable() override { return drawable && m_inner.acquire_drawable(); }
    void present() override { m_inner.present(); }
    bool drawable = false;

private:
    HeadlessTarget& m_inner;
};

TEST(RenderingWithoutDrawable, UploadsStillApplyAndTheSlotStays)
{
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << target.error();
    NoDrawableTarget gated(*target.value());
    // A fresh renderer at 13 x 9, scale 1, so its slot starts at 0 and the glyph maps one texel
    // per pixel as in the atlas test.
    auto renderer = create_renderer(gated, 13, 9, 1);
    ASSERT_TRUE(renderer.ok()) << renderer.error();
    Renderer& r = *renderer.value();

    r.atlas_uploads().push(odd_width_glyph_upload(2, 2));
    const float u = 2.0f / 1024;
    const Instance glyph = glyph_instance({ 0, 0, 13, 9 }, u, u, 13.0f / 1024, 9.0f / 1024, { 1, 1, 1, 1 });
    // Unclipped glyph, empty clipped list, no clip: the frame gets no drawable, but the queued
    // upload must still be applied.
    draw_frame(r, std::span(&glyph, 1), {}, std::nullopt);
    EXPECT_TRUE(r.atlas_uploads().empty()) << "uploads are applied even when no drawable comes";
    EXPECT_EQ(r.frame_slot(), 0) << "a skipped frame does not advance the slot";

    gated.drawable = true;
    draw_frame(r, std::span(&glyph, 1), {}, std::nullopt);
    // Pixels are read from the inner headless target, since the wrapper passes its drawing through
    // to it.
    RgbaImage image = target.value()->read_pixels();
    EXPECT_EQ(int(image.at(0, 0)[3]), 255) << "the glyph uploaded in the skipped frame is there";
    EXPECT_EQ(r.frame_slot(), 1);
}

TEST(RenderingPrograms, EachProgramIsLinkedWhenAFrameFirstDrawsWithIt)
{
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << target.error();
    // Larger than a rectangle drawn with one program for several kinds; each frame is whole.
    auto made = create_renderer(*target.value(), 80, 80, 1);
    ASSERT_TRUE(made.ok()) << made.error();
    Renderer& r = *made.value();
    EXPECT_EQ(r.linked_programs(), 1u) << "only the rounded rectangle's program is linked up front";

    const Instance square = rounded_rect_instance({ 0, 0, 20, 20 }, {}, { 1, 0, 0, 1 });
    const Instance ring = arc_instance({ 20, 20, 20, 20 }, 4, 9, 0, 7, { 0, 0, 1, 1 });
    const Instance both[] = { square, ring };
    // After each frame, redraw_whole_next_frame makes the next frame redraw the whole target, so
    // it uses each kind's own program.
    draw_frame(r, std::span(&square, 1), {}, std::nullopt);
    r.redraw_whole_next_frame();
    EXPECT_EQ(r.linked_programs(), 1u);
    // The ring's sweep of 7 is above tau, so it is a full ring centred at (30, 30) with radii 4
    // and 9.
    draw_frame(r, both, {}, std::nullopt);
    r.redraw_whole_next_frame();
    EXPECT_EQ(r.linked_programs(), 2u) << "the arc's program comes with the first arc";
    RgbaImage image = target.value()->read_pixels();
    expect_pixel(image, 10, 10, { 255, 0, 0, 255 }, "the square");
    // (30, 23) is 7 above the ring's centre, between radius 4 and radius 9.
    expect_pixel(image, 30, 23, { 0, 0, 255, 255 }, "the ring, drawn by the program linked for it");

    // The clip covers 0..30 on both axes, with 8, 8 and 0 in its last three fields.
    const ShellClip clip { 0, 0, 30, 30, 8, 8, 0 };
    // Both kinds go into the clipped list alone, which needs clipped versions of the rounded
    // rectangle and arc programs: 2 more, 4 in all.
    draw_frame(r, {}, both, clip);
    r.redraw_whole_next_frame();
    EXPECT_EQ(r.linked_programs(), 4u) << "with the clip, both kinds need their clipped programs";
    draw_frame(r, both, both, clip);
    EXPECT_EQ(r.linked_programs(), 4u) << "a program is linked once";

    // A small change is drawn with one program for the kinds in its rectangle, in each list.
    Instance faded[] = { square, ring };
    // Only the ring's alpha changes, so the redrawn rectangle is small; the square and the ring in
    // both lists overlap it, giving 4 instances in one draw per list.
    faded[1].color[3] = 0.5f;
    draw_frame(r, faded, both, clip);
    EXPECT_LT(r.redrawn_pixels(), 80u * 80u / 4);
    EXPECT_EQ(r.drawn_instances(), 4u);
    EXPECT_EQ(r.draw_calls(), 2u) << "the square and the ring in one draw per list";
    EXPECT_EQ(r.linked_programs(), 6u) << "the program of both kinds, without and with the clip";
    // The same set of kinds changes again, so the programs linked for it are reused.
    faded[1].color[3] = 0.6f;
    draw_frame(r, faded, both, clip);
    EXPECT_EQ(r.draw_calls(), 2u);
    EXPECT_EQ(r.linked_programs(), 6u) << "a program of several kinds is linked once";

    // Programs for sets of kinds are few: a third set draws with its kinds' own programs.
    const Instance bar = line_instance({ 0, 0, 20, 20 }, 2, 2, 18, 18, 2, { 0, 1, 0, 1 });
    Instance crossed[] = { square, bar };
    draw_frame(r, crossed, {}, std::nullopt);
    // The whole-frame redraw asked for at 291 uses each kind's own program; only the line's
    // program is new.
    EXPECT_EQ(r.linked_programs(), 7u) << "the line's own program";
    crossed[1].color[3] = 0.5f;
    draw_frame(r, crossed, {}, std::nullopt);
    EXPECT_LT(r.redrawn_pixels(), 80u * 80u / 4);
    EXPECT_EQ(r.draw_calls(), 2u) << "the square and the line, each with its own program";
    EXPECT_EQ(r.linked_programs(), 7u) << "no program for the square and the line together";
    image = target.value()->read_pixels();
    // Green at alpha 0.5 over opaque red: (0, 0.5, 0, 0.5) + (1, 0, 0, 1) x 0.5 = (0.5, 0.5, 0,
    // 1), which is 128, 128, 0, 255.
    expect_pixel(image, 10, 10, { 128, 128, 0, 255 }, "the half-transparent line over the square");

    // Once a linked set has gone undrawn for 300 frames, a set drawn now takes its place.
    for (int frame = 0; frame < 300; ++frame) {
        // Alternating the alpha keeps every frame a small change over the square and the line, so
        // each frame draws this set; the rectangle-and-arc sets last drew before this loop.
        crossed[1].color[3] = frame % 2 == 0 ? 0.4f : 0.5f;
        draw_frame(r, crossed, {}, std::nullopt);
        if (frame == 100) {
            EXPECT_EQ(r.draw_calls(), 2u) << "the linked sets have not been idle long enough";
        }
    }
    // After 300 frames an idle set's slot is given to the square and the line, which now draw with
    // one program.
    EXPECT_EQ(r.draw_calls(), 1u) << "the square and the line in one draw, in an idle set's place";
    // The total stays at 7: one program deleted and one linked.
    EXPECT_EQ(r.linked_programs(), 7u) << "the idle set's program deleted, the new set's linked";
    image = target.value()->read_pixels();
    expect_pixel(image, 10, 10, { 128, 128, 0, 255 }, "the same pixels from the set's program");
}

TEST(RenderingSize, ZeroSizedViewportStillHasOneDevicePixel)
{
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << target.error();
    // Zero points at scale 2 still give a 1 x 1 device target.
    auto renderer = create_renderer(*target.value(), 0, 0, 2);
    ASSERT_TRUE(renderer.ok()) << renderer.error();
    draw_frame(*renderer.value(), {}, {}, std::nullopt);
    RgbaImage image = target.value()->read_pixels();
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    // 30.5 pt x 2 = 61 device pixels, and 10 x 2 = 20.
    resize_renderer(*renderer.value(), 30.5f, 10, 2);
    draw_frame(*renderer.value(), {}, {}, std::nullopt);
    image = target.value()->read_pixels();
    EXPECT_EQ(image.width, 61);
    EXPECT_EQ(image.height, 20);
}

} // namespace
} // namespace havrel::testing
