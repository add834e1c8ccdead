// A renderer that redraws only what changed keeps giving the pixels of a whole frame: one
// renderer follows a sequence of small changes to the kinds sheet drawing only the damaged
// rectangle, a second draws every step whole, and both pictures must match exactly.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/headless_target.h"
#include "gfx/renderer.h"
#include "support/golden.h"
#include "support/kinds_sheet.h"

namespace havrel::testing {
namespace {

// The three inputs of draw_frame held together, so a step can change any of them and both
// renderers draw the same values.
struct Frame {
    std::vector<Instance> unclipped;
    std::vector<Instance> clipped;
    std::optional<ShellClip> clip;
};

// A step changes the running frame in place, so changes pile up from step to step; partial false
// means the step must redraw every pixel.
struct Step {
    std::string name;
    std::function<void(Frame&)> change;
    bool partial = true; // only part of the picture is drawn again
    // Queued for both renderers before the step's frame: glyph bitmaps of new text.
    std::vector<AtlasUpload> uploads = {};
    // When set, both queues are marked reset after the step's uploads are pushed, which is why
    // that step pushes both glyphs the frame uses.
    bool atlas_recycled = false;
};

// The packer's next cell after the sheet's 13 x 9 glyph at (2, 2).
constexpr std::uint32_t new_glyph_x = 17;

// The UV rectangle is the 13 x 9 cell at (17, 2) with each number over 1024; the boxes the steps
// pass are 26 x 18, twice the cell.
Instance new_glyph(QuadRect box)
{
    return glyph_instance(box, new_glyph_x / 1024.0f, 2.0f / 1024, 13.0f / 1024, 9.0f / 1024, { 0.3f, 1, 0.5f, 1 });
}

// skip counts the matching instances to pass over: 0 gives the first, 1 the second. The
// post-decrement runs only for instances of the kind, because && stops at a mismatch.
Instance& first_of(std::vector<Instance>& list, InstanceKind kind, int skip = 0)
{
    for (Instance& instance : list) {
        if (kind_from_float(instance.kind) == kind && skip-- == 0)
            return instance;
    }
    // No match records a non-fatal failure and returns the list's first element, so the step can
    // still run.
    ADD_FAILURE() << "no instance of kind " << int(kind);
    return list.front();
}

// Built anew on each call, but the steps run in order on one frame, so later steps see earlier
// changes; for example, pop_back removes whatever is last by then.
std::vector<Step> small_changes()
{
    return {
        { "a rectangle moves by a fraction of a point",
            [](Frame& f) {
                // The fourth rounded rectangle; fractional offsets put its edges mid-pixel in both
                // its old and new place.
                Instance& r = first_of(f.unclipped, InstanceKind::RoundedRect, 3);
                r.pos[0] += 3.3f;
                r.pos[1] += 0.7f;
            } },
        { "a glyph fades", [](Frame& f) { first_of(f.unclipped, InstanceKind::Glyph).color[3] = 0.4f; } },
        { "a border gets wider",
            [](Frame& f) { first_of(f.unclipped, InstanceKind::InnerStroke).uv_rect[0] += 1.3f; } },
        { "an arc sweeps further", [](Frame& f) { first_of(f.unclipped, InstanceKind::Arc).radii[3] += 0.8f; } },
        { "a line's end moves", [](Frame& f) { first_of(f.unclipped, InstanceKind::Line).radii[2] -= 4; } },
        { "nothing changes", [](Frame&) {} },
        { "the last instance goes", [](Frame& f) { f.unclipped.pop_back(); } },
        { "an ear comes into the clipped list",
            [](Frame& f) {
                // Inserted at index 1, not appended, so the clipped list changes in its middle.
                f.clipped.insert(
                    f.clipped.begin() + 1, ear_instance({ 300, 150, 20, 20 }, 20, 20, 0, 1, { 1, 1, 1, 1 }));
            } },
        { "an opaque tile that hides the panel below it moves",
            [](Frame& f) {
                // skip 1 is the second rounded rectangle; moving it exposes what was under it,
                // which the partial redraw must paint.
                Instance& tile = first_of(f.unclipped, InstanceKind::RoundedRect, 1);
                tile.pos[1] += 5.5f;
            } },
        { "a glow brightens", [](Frame& f) { first_of(f.unclipped, InstanceKind::Blur).color[3] = 0.9f; } },
        { "a clipped shape fades", [](Frame& f) { f.clipped.back().color[3] *= 0.5f; } },
        { "the clip changes", [](Frame& f) { f.clip->bottom_radius += 3; }, false },
        { "a gradient darkens", [](Frame& f) { first_of(f.unclipped, InstanceKind::Gradient).radii[3] = 0.2f; } },
        { "new text appears with its glyph uploaded",
            [](Frame& f) {
                // Appended in the same step that pushes its bitmap at new_glyph_x.
                f.unclipped.push_back(new_glyph({ 300, 60, 26, 18 }));
            },
            true, { odd_width_glyph_upload(new_glyph_x, 2) } },
        { "the atlas recycles its space",
            [](Frame& f) {
                // This step pushes the sheet's glyph at (2, 2) and the new one again before the
                // reset is marked, and it expects a whole redraw.
                f.unclipped.push_back(new_glyph({ 40, 120, 26, 18 }));
            },
            false, { odd_width_glyph_upload(2, 2), odd_width_glyph_upload(new_glyph_x, 2) }, true },
    };
}

// Passes the frame's three parts to draw_frame.
void draw(Renderer& renderer, const Frame& frame)
{
    draw_frame(renderer, frame.unclipped, frame.clipped, frame.clip);
}

// Draws `frame` whole with `whole` on `target` and expects `shown` to hold exactly its pixels.
void expect_whole_frames_pixels(const RgbaImage& shown, Renderer& whole, HeadlessTarget& target, const Frame& frame)
{
    // Forces the reference renderer to draw every pixel whatever it drew before; both renderers
    // share one target, so shown must be read before this call overwrites it.
    whole.redraw_whole_next_frame();
    draw(whole, frame);
    // With tolerance 0 and a zero max_difference required, the partial and whole pictures must be
    // identical.
    const ImageDiff diff = compare_images(shown, target.read_pixels(), 0);
    EXPECT_TRUE(diff.same_size);
    EXPECT_EQ(diff.max_difference, 0) << diff.pixels_over << " pixels differ";
}

// Parameterised by device scale.
class PartialRedraw : public ::testing::TestWithParam<float> { };

TEST_P(PartialRedraw, SmallChangesGiveTheWholeFramesPixels)
{
    const float scale = GetParam();
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
    KindsSheet sheet = make_kinds_sheet();
    // Both renderers draw on the same target.
    auto kept = create_renderer(*target.value(), sheet.width, sheet.height, scale);
    auto whole = create_renderer(*target.value(), sheet.width, sheet.height, scale);
    ASSERT_TRUE(kept.ok() && whole.ok());
    Renderer& partial_renderer = *kept.value();
    Renderer& whole_renderer = *whole.value();
    partial_renderer.atlas_uploads() = sheet.atlas;
    whole_renderer.atlas_uploads() = sheet.atlas;

    Frame frame { sheet.unclipped, sheet.clipped, sheet.clip };
    draw(partial_renderer, frame);
    // The first frame counts as whole, so this is the pixel count of a full redraw at this size
    // and scale.
    const std::uint64_t all_pixels = partial_renderer.redrawn_pixels();
    EXPECT_GT(all_pixels, 0u) << "the first frame is drawn whole";

    for (const Step& step : small_changes()) {
        SCOPED_TRACE(step.name);
        step.change(frame);
        // Both renderers get the same uploads and resets, so their atlases stay alike.
        for (Renderer* renderer : { &partial_renderer, &whole_renderer }) {
            for (const AtlasUpload& upload : step.uploads)
                renderer->atlas_uploads().push(upload);
            if (step.atlas_recycled)
                renderer->atlas_uploads().mark_reset();
        }
        draw(partial_renderer, frame);
        // Read before the reference renderer draws over the shared target.
        const RgbaImage partial = target.value()->read_pixels();
        const std::uint64_t redrawn = partial_renderer.redrawn_pixels();
        expect_whole_frames_pixels(partial, whole_renderer, *target.value(), frame);
        // A partial step must redraw under a quarter of the picture; the other steps must redraw
        // exactly the whole.
        if (step.partial)
            EXPECT_LT(redrawn, all_pixels / 4) << "a small change redraws a small part";
        else
            EXPECT_EQ(redrawn, all_pixels);
    }

    // A new size draws everything again.
    resize_renderer(partial_renderer, sheet.width - 20, sheet.height, scale);
    draw(partial_renderer, frame);
    // After the resize the count equals the new drawable's width times its height.
    EXPECT_EQ(partial_renderer.redrawn_pixels(),
        std::uint64_t(drawable_size(sheet.width - 20, sheet.height, scale).width)
            * std::uint64_t(drawable_size(sheet.width - 20, sheet.height, scale).height));
}

// A window that shows regions by itself, as a software rasteriser's does: a whole present
// shows the drawable, a region present only the pixels it is given.
class RegionWindow final : public RenderTarget {
public:
    // Wraps a HeadlessTarget and records what it shows: present copies the whole target into
    // shown, present_region writes only the rows it is given, and each kind of present is counted.
    explicit RegionWindow(HeadlessTarget& inner)
        : m_inner(inner)
    {
    }
    Result<void> make_current() override { return m_inner.make_current(); }
    void set_drawable_size(int w, int h) override { m_inner.set_drawable_size(w, h); }
    bool acquire_drawable() override { return m_inner.acquire_drawable(); }
    bool viewport_fills_framebuffer() const override { return true; }
    void present() override
    {
        shown = m_inner.read_pixels();
        ++whole_presents;
    }
    // A test sets regions to false to make the window refuse region presents.
    bool presents_regions() const override { return regions; }
    void present_region(int x, int y, int width, int height, std::uint8_t* rgba) override
    {
        // The rgba buffer holds height rows of width pixels packed at 4 bytes each; shown.at(x, y
        // + row) is the start of the destination row, so shown must already have the drawable's
        // size from an earlier whole present.
        for (int row = 0; row < height; ++row)
            std::copy_n(rgba + std::size_t(row) * std::size_t(width) * 4, std::size_t(width) * 4, shown.at(x, y + row));
        ++region_presents;
    }

    RgbaImage shown; // what the window shows
    bool regions = true;
    int whole_presents = 0;
    int region_presents = 0;

private:
    HeadlessTarget& m_inner;
};

TEST_P(PartialRedraw, RegionPresentsShowTheWholeFramesPixels)
{
    const float scale = GetParam();
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
    RegionWindow window(*target.value());
    KindsSheet sheet = make_kinds_sheet();
    auto kept = create_renderer(window, sheet.width, sheet.height, scale);
    // The reference renderer draws straight on the target, not through the window.
    auto whole = create_renderer(*target.value(), sheet.width, sheet.height, scale);
    ASSERT_TRUE(kept.ok() && whole.ok());
    kept.value()->atlas_uploads() = sheet.atlas;
    whole.value()->atlas_uploads() = sheet.atlas;

    Frame frame { sheet.unclipped, sheet.clipped, sheet.clip };
    draw(*kept.value(), frame);
    // This is also the present that sizes shown for later region copies.
    EXPECT_EQ(window.whole_presents, 1) << "the first frame is shown whole";
    for (const Step& step : small_changes()) {
        SCOPED_TRACE(step.name);
        step.change(frame);
        for (Renderer* renderer : { kept.value().get(), whole.value().get() }) {
            for (const AtlasUpload& upload : step.uploads)
                renderer->atlas_uploads().push(upload);
            if (step.atlas_recycled)
                renderer->atlas_uploads().mark_reset();
        }
        const int regions_before = window.region_presents;
        const int wholes_before = window.whole_presents;
        draw(*kept.value(), frame);
        expect_whole_frames_pixels(window.shown, *whole.value(), *target.value(), frame);
        // One region present per redrawn rectangle; a step that redraws nothing, such as "nothing
        // changes", is not checked for presents.
        if (step.partial && kept.value()->redrawn_pixels() > 0) {
            EXPECT_EQ(window.region_presents, regions_before + int(kept.value()->redrawn_rects()))
                << "a small change is shown by its region";
            EXPECT_EQ(window.whole_presents, wholes_before);
        } else if (!step.partial) {
            EXPECT_EQ(window.whole_presents, wholes_before + 1);
        }
    }
}

TEST_P(PartialRedraw, FarApartChangesAreRedrawnAndShownAsSeparateRectangles)
{
    const float scale = GetParam();
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
    RegionWindow window(*target.value());
    KindsSheet sheet = make_kinds_sheet();
    auto kept = create_renderer(window, sheet.width, sheet.height, scale);
    auto whole = create_renderer(*target.value(), sheet.width, sheet.height, scale);
    ASSERT_TRUE(kept.ok() && whole.ok());
    kept.value()->atlas_uploads() = sheet.atlas;
    whole.value()->atlas_uploads() = sheet.atlas;
    Frame frame { sheet.unclipped, sheet.clipped, sheet.clip };
    draw(*kept.value(), frame);

    // The red tile at the left and the gradient at the right, 260 points apart.
    first_of(frame.unclipped, InstanceKind::RoundedRect, 1).color[3] = 0.5f;
    first_of(frame.unclipped, InstanceKind::Gradient).radii[3] = 0.2f;
    const int regions_before = window.region_presents;
    draw(*kept.value(), frame);
    // The two changes stay separate rectangles instead of being merged.
    EXPECT_EQ(kept.value()->redrawn_rects(), 2u);
    EXPECT_EQ(window.region_presents, regions_before + 2);
    // The rectangle around both would be 360 x 60 points.
    EXPECT_LT(kept.value()->redrawn_pixels(), std::uint64_t(360 * 60 * scale * scale / 4));
    expect_whole_frames_pixels(window.shown, *whole.value(), *target.value(), frame);
}

TEST_P(PartialRedraw, AChangeInsideAnOpaquePanelIsDrawnFromThePanelOn)
{
    const float scale = GetParam();
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
    auto kept = create_renderer(*target.value(), 200, 100, scale);
    auto whole = create_renderer(*target.value(), 200, 100, scale);
    ASSERT_TRUE(kept.ok() && whole.ok());
    // A translucent veil under an opaque panel with a dot on it.
    Frame frame;
    // A veil at alpha 0.4 over the whole window, an opaque panel with corner radius 8 inside it,
    // and a 6 x 6 dot on the panel.
    frame.unclipped = { rounded_rect_instance({ 0, 0, 200, 100 }, {}, { 0.2f, 0.1f, 0.6f, 0.4f }),
        rounded_rect_instance({ 10, 10, 180, 80 }, CornerRadii::all(8), { 0.07f, 0.07f, 0.09f, 1 }),
        rounded_rect_instance({ 50, 40, 6, 6 }, CornerRadii::all(3), { 0.3f, 0.9f, 0.4f, 1 }) };
    draw(*kept.value(), frame);

    // Only the dot changes, and its rectangle lies wholly inside the opaque panel.
    frame.unclipped[2].color[3] = 0.6f;
    draw(*kept.value(), frame);
    const RgbaImage partial = target.value()->read_pixels();
    EXPECT_EQ(kept.value()->redrawn_rects(), 1u);
    // The panel covers the dot's rectangle, so drawing starts from the panel and the veil below it
    // is skipped.
    EXPECT_EQ(kept.value()->drawn_instances(), 2u) << "the panel and the dot; no veil";
    EXPECT_EQ(kept.value()->draw_calls(), 1u) << "a small rectangle takes one draw per list";
    expect_whole_frames_pixels(partial, *whole.value(), *target.value(), frame);
}

// shows must be true only when the lists and clip equal those last drawn and the kept picture is
// still valid; every other case needs a frame.
TEST(RendererShows, OnlyTheSameListsOverAValidPictureNeedNoFrame)
{
    auto target = HeadlessTarget::create();
    ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
    KindsSheet sheet = make_kinds_sheet();
    auto created = create_renderer(*target.value(), sheet.width, sheet.height, 1);
    ASSERT_TRUE(created.ok());
    Renderer& renderer = *created.value();
    renderer.atlas_uploads() = sheet.atlas;
    Frame frame { sheet.unclipped, sheet.clipped, sheet.clip };
    EXPECT_FALSE(renderer.shows(frame.unclipped, frame.clipped, frame.clip)) << "nothing drawn yet";
    draw(renderer, frame);
    EXPECT_TRUE(renderer.shows(frame.unclipped, frame.clipped, frame.clip));

    Frame moved = frame;
    moved.unclipped.front().pos[0] += 0.25f;
    EXPECT_FALSE(renderer.shows(moved.unclipped, moved.clipped, moved.clip)) << "one value of one instance";
    Frame shorter = frame;
    shorter.clipped.pop_back();
    EXPECT_FALSE(renderer.shows(shorter.unclipped, shorter.clipped, shorter.clip));
    Frame reclipped = frame;
    reclipped.clip->top_radius += 1;
    EXPECT_FALSE(renderer.shows(reclipped.unclipped, reclipped.clipped, reclipped.clip));

    renderer.atlas_uploads().push(odd_width_glyph_upload(new_glyph_x, 2));
    EXPECT_FALSE(renderer.shows(frame.unclipped, frame.clipped, frame.clip)) << "glyphs wait for the atlas";
    // This draw takes the pending upload, so the same lists count as shown again.
    draw(renderer, frame);
    EXPECT_TRUE(renderer.shows(frame.unclipped, frame.clipped, frame.clip));
    renderer.redraw_whole_next_frame();
    EXPECT_FALSE(renderer.shows(frame.unclipped, frame.clipped, frame.clip)) << "the window lost its picture";
    draw(renderer, frame);
    resize_renderer(renderer, sheet.width + 1, sheet.height, 1);
    EXPECT_FALSE(renderer.shows(frame.unclipped, frame.clipped, frame.clip)) << "a new size";
}

INSTANTIATE_TEST_SUITE_P(Scales, PartialRedraw, ::testing::Values(1.0f, 2.0f));

// A renderer on a window that shows regions, one that draws every frame whole to compare with,
// and the kinds sheet with a pulsing dot over it.
struct PulseRig {
    // On failure it records a non-fatal failure and returns with the pointers still null, so ok()
    // is false and each test's ASSERT stops it.
    explicit PulseRig(float scale)
    {
        auto created = HeadlessTarget::create();
        if (!created.ok()) {
            ADD_FAILURE() << "surfaceless EGL is needed for the renderer tests: " << created.error();
            return;
        }
        target = created.release_value();
        window = std::make_unique<RegionWindow>(*target);
        KindsSheet sheet = make_kinds_sheet();
        auto k = create_renderer(*window, sheet.width, sheet.height, scale);
        auto w = create_renderer(*target, sheet.width, sheet.height, scale);
        if (!k.ok() || !w.ok()) {
            ADD_FAILURE() << "no renderer";
            return;
        }
        kept = k.release_value();
        whole = w.release_value();
        kept->atlas_uploads() = sheet.atlas;
        whole->atlas_uploads() = sheet.atlas;
        frame = { sheet.unclipped, sheet.clipped, sheet.clip };
        // Two slots are appended after the sheet: set_phase fills the second-last with the glow
        // and the last with the dot's core.
        frame.unclipped.resize(frame.unclipped.size() + 2);
        set_phase(0);
    }
    bool ok() const { return kept && whole; }

    // The dot's glow and core at `phase` of pulse_phases, over the sheet's panel and its border.
    void set_phase(int phase)
    {
        // g grows 0.75 per phase, and the glow is g larger than the core on every side: phase 0
        // gives g = 1 and a box (19, 13, 8, 8), while phase 3 gives g = 3.25 and (16.75, 10.75,
        // 12.5, 12.5). The glow's alpha rises from 0.09 to 0.21.
        const float g = 1.0f + 0.75f * float(phase);
        const Rgba colour { 1, 0.62f, 0.04f, 1 };
        Rgba glow = colour;
        glow.a = 0.09f + 0.04f * float(phase);
        const std::size_t n = frame.unclipped.size();
        frame.unclipped[n - 2]
            = blur_instance({ 20 - g, 14 - g, 6 + 2 * g, 6 + 2 * g }, CornerRadii::all(2.5f), 6, 6, g / 3, g, glow);
        frame.unclipped[n - 1] = rounded_rect_instance({ 20, 14, 6, 6 }, CornerRadii::all(2.5f), colour);
    }
    // Draws the frame and expects the window to show the whole frame's pixels.
    void draw_and_compare()
    {
        draw(*kept, frame);
        expect_whole_frames_pixels(window->shown, *whole, *target, frame);
    }
    // Draws `periods` periods of the pulse from phase 1 on, each frame compared or not.
    void pulse(int periods, bool compare = true)
    {
        // n runs from 1, so the phases go 1, 2, 3, 0, ... and each period ends on phase 0, the
        // phase the constructor set.
        for (int n = 1; n <= periods * pulse_phases; ++n) {
            set_phase(n % pulse_phases);
            if (compare)
                draw_and_compare();
            else
                draw(*kept, frame);
        }
    }

    // Four phases in one period.
    static constexpr int pulse_phases = 4;
    std::unique_ptr<HeadlessTarget> target;
    std::unique_ptr<RegionWindow> window;
    std::unique_ptr<Renderer> kept;
    std::unique_ptr<Renderer> whole;
    Frame frame;
};

class RectCache : public ::testing::TestWithParam<float> { };

TEST_P(RectCache, RepeatsOfAPeriodicAnimationShowTheSamePixelsWithoutDrawing)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    // Four periods after the whole first frame; the test expects drawing in the first two and pure
    // serving in the last two.
    for (int n = 1; n <= 4 * PulseRig::pulse_phases; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        rig.set_phase(n % PulseRig::pulse_phases);
        const int regions_before = rig.window->region_presents;
        rig.draw_and_compare();
        // Only the first frame is shown whole; later ones go out as regions even when served from
        // the cache.
        EXPECT_EQ(rig.window->whole_presents, 1);
        EXPECT_GT(rig.window->region_presents, regions_before);
        if (n > 2 * PulseRig::pulse_phases) {
            EXPECT_EQ(rig.kept->draw_calls(), 0u) << "each step was drawn in the first two periods";
            EXPECT_GT(rig.kept->served_rects(), 0u);
            EXPECT_EQ(rig.kept->redrawn_pixels(), 0u);
        } else {
            EXPECT_GT(rig.kept->draw_calls(), 0u);
            EXPECT_EQ(rig.kept->served_rects(), 0u);
        }
    }
    EXPECT_GT(rig.kept->cached_rects(), 0u);
    // After the loop the cache holds rectangles and stays within its byte limit.
    EXPECT_LE(rig.kept->rect_cache_bytes(), rect_cache_limit_bytes);
}

TEST_P(RectCache, AChangeAfterServedFramesRedrawsOnlyItself)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    rig.pulse(3);
    ASSERT_GT(rig.kept->served_rects(), 0u);

    // The gradient at the far right changes; the dot holds its phase.
    for (const float shade : { 0.2f, 0.3f }) {
        first_of(rig.frame.unclipped, InstanceKind::Gradient).radii[3] = shade;
        rig.draw_and_compare();
        EXPECT_GT(rig.kept->draw_calls(), 0u);
        EXPECT_EQ(rig.kept->redrawn_rects(), 1u) << "the dot's rectangle shown from the cache is not drawn";
    }
    // The gradient keeps shade 0.3 from here on, so the dot's phases are served again.
    rig.pulse(3);
    EXPECT_EQ(rig.kept->draw_calls(), 0u) << "the pulse is still kept";
}

TEST_P(RectCache, AFrameDrawsOnlyTheRectanglesNotKept)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    rig.pulse(3);
    ASSERT_GT(rig.kept->served_rects(), 0u);

    // The dot steps through its kept phases while the gradient far from it takes new shades.
    float& shade = first_of(rig.frame.unclipped, InstanceKind::Gradient).radii[3];
    for (int n = 1; n <= 2 * PulseRig::pulse_phases; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        rig.set_phase(n % PulseRig::pulse_phases);
        // The shades run 0.21, 0.22, ... up to 0.28; a new shade every frame keeps the gradient
        // drawn.
        shade = 0.2f + 0.01f * float(n);
        const int regions_before = rig.window->region_presents;
        rig.draw_and_compare();
        EXPECT_EQ(rig.kept->served_rects(), 1u) << "the dot";
        EXPECT_EQ(rig.kept->redrawn_rects(), 1u) << "the gradient";
        EXPECT_GT(rig.kept->draw_calls(), 0u);
        // One region present per rectangle: the served dot and the drawn gradient.
        EXPECT_EQ(rig.window->region_presents, regions_before + 2);
        EXPECT_EQ(rig.window->whole_presents, 1);
    }
}

TEST_P(RectCache, ServedPartlyServedAndDrawnFramesShowTheWholeFrames)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    float& shade = first_of(rig.frame.unclipped, InstanceKind::Gradient).radii[3];
    float& tile = first_of(rig.frame.unclipped, InstanceKind::RoundedRect, 1).color[3];
    int served = 0;
    int partly_served = 0;
    int drawn = 0;
    for (int n = 1; n <= 8 * PulseRig::pulse_phases; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        rig.set_phase(n % PulseRig::pulse_phases);
        // Shades that repeat and shades that are new, a tile beside the dot, and the clip that
        // has the frame drawn whole.
        if (n % 3 == 0)
            shade = n % 2 == 0 ? 0.2f : 0.1f + 0.001f * float(n);
        // Every fifth frame toggles the tile's alpha between 1 and 0.5; by the shade rule above,
        // multiples of 6 return to 0.2, while odd multiples of 3 (3, 9, 15, ...) get new shades
        // 0.103, 0.109, and so on.
        if (n % 5 == 0)
            tile = tile == 1 ? 0.5f : 1;
        // Frame 11 is odd and takes -3, frame 22 is even and takes +3, so the radius comes back.
        if (n % 11 == 0)
            rig.frame.clip->bottom_radius += n % 2 == 0 ? 3 : -3;
        rig.draw_and_compare();
        // A frame with no served rectangle counts as drawn, one served with no draw call as
        // served, and one with both as partly served.
        if (rig.kept->served_rects() == 0)
            ++drawn;
        else if (rig.kept->draw_calls() == 0)
            ++served;
        else
            ++partly_served;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(partly_served, 0);
    EXPECT_GT(drawn, 0);
}

TEST_P(RectCache, AWindowThatStopsShowingRegionsGetsAWholeFrame)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    rig.pulse(3);
    // The kept picture holds the dot's phase 0, the window shows phase 1 from the cache.
    rig.set_phase(1);
    rig.draw_and_compare();
    ASSERT_GT(rig.kept->served_rects(), 0u);
    // Region presents are refused from here on, so the renderer must show whole frames and serve
    // nothing from the cache.
    rig.window->regions = false;
    float& shade = first_of(rig.frame.unclipped, InstanceKind::Gradient).radii[3];
    shade = 0.2f;
    rig.draw_and_compare();
    // The first frame's whole present plus this one.
    EXPECT_EQ(rig.window->whole_presents, 2);
    EXPECT_EQ(rig.kept->served_rects(), 0u);
    // It draws only what changes again.
    shade = 0.3f;
    rig.draw_and_compare();
    EXPECT_EQ(rig.window->whole_presents, 3);
    // Still shown whole, but only the gradient's rectangle is drawn.
    EXPECT_EQ(rig.kept->redrawn_rects(), 1u);
}

TEST_P(RectCache, NewGlyphsGreenScreenAndSizeClearIt)
{
    struct Case {
        const char* name;
        std::function<void(PulseRig&)> change;
    };
    const Case cases[] = {
        { "a glyph upload",
            [](PulseRig& rig) {
                // Both queues get the upload, so the reference renderer's atlas matches.
                for (Renderer* renderer : { rig.kept.get(), rig.whole.get() })
                    renderer->atlas_uploads().push(odd_width_glyph_upload(new_glyph_x, 2));
            } },
        { "the green screen",
            [](PulseRig& rig) {
                rig.kept->set_green_screen(GreenScreen::On);
                rig.whole->set_green_screen(GreenScreen::On);
                // Checked right after the switch, before any draw.
                EXPECT_EQ(rig.kept->cached_rects(), 0u);
            } },
        { "a new size",
            [](PulseRig& rig) {
                for (Renderer* renderer : { rig.kept.get(), rig.whole.get() })
                    resize_renderer(*renderer, 390, 224, renderer->scale());
                EXPECT_EQ(rig.kept->cached_rects(), 0u);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulseRig rig(GetParam());
        ASSERT_TRUE(rig.ok());
        rig.draw_and_compare();
        // Three periods fill the cache; these frames are drawn without comparing.
        rig.pulse(3, false);
        ASSERT_GT(rig.kept->served_rects(), 0u);
        c.change(rig);
        rig.set_phase(1);
        rig.draw_and_compare();
        EXPECT_EQ(rig.kept->served_rects(), 0u);
        EXPECT_GT(rig.kept->draw_calls(), 0u);
        // Each step is drawn again, then kept again.
        for (int n = 2; n <= 3 * PulseRig::pulse_phases + 1; ++n) {
            rig.set_phase(n % PulseRig::pulse_phases);
            rig.draw_and_compare();
            if (n <= PulseRig::pulse_phases) {
                EXPECT_EQ(rig.kept->served_rects(), 0u) << "frame " << n;
            } else if (n > 2 * PulseRig::pulse_phases + 1) {
                EXPECT_GT(rig.kept->served_rects(), 0u) << "frame " << n;
            }
        }
    }
}

TEST_P(RectCache, AnInstanceThatPaintsNothingNeitherDrawsNorKeepsTheRepeatsFromBeingServed)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    // A transparent bar over the dot that grows every frame and never repeats.
    std::vector<Instance>& list = rig.frame.unclipped;
    // Inserted before the last two, so set_phase still finds the glow and core at the end; its
    // alpha is 0.
    const auto bar
        = list.insert(list.end() - 2, rounded_rect_instance({ 16, 12, 4, 5 }, CornerRadii::all(2.5f), { 1, 1, 1, 0 }));
    // A reference into the vector; set_phase assigns elements without resizing, so it stays valid.
    float& width = bar->size[0];
    rig.draw_and_compare();
    for (int n = 1; n <= 4 * PulseRig::pulse_phases; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        rig.set_phase(n % PulseRig::pulse_phases);
        // 4 + 0.37 n never repeats, yet serving is expected after two periods because the bar
        // paints nothing.
        width = 4 + 0.37f * float(n);
        rig.draw_and_compare();
        if (n > 2 * PulseRig::pulse_phases) {
            EXPECT_EQ(rig.kept->draw_calls(), 0u);
            EXPECT_GT(rig.kept->served_rects(), 0u);
        }
    }
}

TEST_P(RectCache, InstancesThatDifferInOneFloatAreNotServed)
{
    PulseRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    rig.draw_and_compare();
    rig.pulse(3);
    ASSERT_GT(rig.kept->served_rects(), 0u);
    rig.set_phase(1);
    // The glow's alpha, which the next line moves by the smallest float step above it.
    float& alpha = rig.frame.unclipped[rig.frame.unclipped.size() - 2].color[3];
    alpha = std::nextafter(alpha, 1.0f);
    rig.draw_and_compare();
    EXPECT_EQ(rig.kept->served_rects(), 0u);
    EXPECT_GT(rig.kept->draw_calls(), 0u);
}

TEST(RectCacheBound, ManyDistinctFramesStayWithinItsBytes)
{
    PulseRig rig(2);
    ASSERT_TRUE(rig.ok());
    // A wide glow: 48 x 48 device pixels redrawn each frame. It takes each of many alphas twice
    // from its first one: a rectangle is kept once drawn a second time.
    rig.set_phase(10);
    draw(*rig.kept, rig.frame);
    Instance& glow = rig.frame.unclipped[rig.frame.unclipped.size() - 2];
    const float first = glow.color[3];
    for (int n = 0; n < 80; ++n) {
        // Each round gives a new alpha 0.1 + 0.004 n, then the first alpha, then the new one
        // again; 80 rounds give 80 new alphas, up to 0.416.
        for (const float alpha : { 0.1f + 0.004f * float(n), first, 0.1f + 0.004f * float(n) }) {
            glow.color[3] = alpha;
            draw(*rig.kept, rig.frame);
            // Checked after every draw, not only at the end.
            ASSERT_LE(rig.kept->rect_cache_bytes(), rect_cache_limit_bytes);
        }
    }
    // More than three quarters of the limit shows the bound was reached, not merely never
    // approached.
    EXPECT_GT(rig.kept->rect_cache_bytes(), rect_cache_limit_bytes * 3 / 4) << "it filled up";
    // The last picture shown must still match a whole frame.
    expect_whole_frames_pixels(rig.window->shown, *rig.whole, *rig.target, rig.frame);
}

INSTANTIATE_TEST_SUITE_P(Scales, RectCache, ::testing::Values(1.0f, 2.0f));

} // namespace
} // namespace havrel::testing
