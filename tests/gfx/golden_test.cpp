// The kinds sheet rendered headless at scales 1 and 2: against its golden image, and against
// the CPU oracle over every pixel.
#include <gtest/gtest.h>

#include "headless_fixture.h"
#include "support/golden.h"
#include "support/png_image.h"

namespace havrel::testing {
namespace {

// Difference allowed by matches_golden against the stored picture; the oracle comparison below
// allows oracle_tolerance, one step more.
constexpr int golden_tolerance = 2;
constexpr int oracle_tolerance = 3;

// Parameterised by device scale; the renderer comes from HeadlessRendererTest, so both scales
// reuse the one renderer of the suite.
class KindsSheetGolden : public HeadlessRendererTest, public ::testing::WithParamInterface<float> { };

TEST_P(KindsSheetGolden, MatchesGoldenAndOracle)
{
    const float scale = GetParam();
    KindsSheet sheet = make_kinds_sheet();
    // The oracle samples glyphs from this mirror, so it is fed the same sheet uploads that the
    // next line hands to the renderer's queue; if either side missed them, glyph pixels would
    // differ.
    AtlasMirror atlas;
    atlas.apply(sheet.atlas);
    s_renderer->atlas_uploads() = sheet.atlas;
    RgbaImage gpu = render(sheet.width, sheet.height, scale, sheet.unclipped, sheet.clipped, sheet.clip);
    // int(scale) truncates, so 1.0 gives "kinds_sheet_scale1" and 2.0 gives "kinds_sheet_scale2";
    // a fractional scale would share the name of its whole part.
    const std::string name = "kinds_sheet_scale" + std::to_string(int(scale));

    EXPECT_TRUE(matches_golden(gpu, "gfx/" + name, golden_tolerance));

    FrameSetup frame;
    frame.width = sheet.width;
    frame.height = sheet.height;
    frame.scale = scale;
    frame.unclipped = sheet.unclipped;
    frame.clipped = sheet.clipped;
    frame.clip = sheet.clip;
    // evaluate_frame fills this and compare_images is given it, so the comparison works from the
    // oracle's own record of ambiguous places.
    std::vector<std::uint8_t> ambiguous;
    RgbaImage oracle = evaluate_frame(frame, &atlas, &ambiguous);
    ImageDiff diff = compare_images(gpu, oracle, oracle_tolerance, &ambiguous);
    // Pixel counts mean nothing between pictures of different sizes, so the test stops here.
    ASSERT_TRUE(diff.same_size);
    // Artifacts are written only when the comparison fails; write_png's results are dropped, so a
    // failed write does not add a second failure.
    if (diff.pixels_over > 0) {
        const auto stem = test_artifacts_dir() / (name + ".oracle");
        (void)write_png(stem.string() + ".png", oracle);
        (void)write_png(stem.string() + ".diff.png", diff.diff);
    }
    EXPECT_EQ(diff.pixels_over, 0u) << "the GPU picture departs from the oracle by up to " << diff.max_difference
                                    << " at (" << diff.worst_x << ", " << diff.worst_y << "); oracle and diff in "
                                    << test_artifacts_dir();
}

// Names the instances scale1 and scale2 from the truncated parameter.
INSTANTIATE_TEST_SUITE_P(Scales, KindsSheetGolden, ::testing::Values(1.0f, 2.0f),
    [](const ::testing::TestParamInfo<float>& info) { return "scale" + std::to_string(int(info.param)); });

} // namespace
} // namespace havrel::testing
