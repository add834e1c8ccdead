// Golden images of every view, rendered headless at scales 1 and 2 with the bundled faces (and
// DejaVu Sans and Symbola standing in for the system's UI and symbol fonts).
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "gfx/headless_fixture.h"
#include "gfx/test_fonts.h"
#include "island/island_scene.h"
#include "island_views.h"
#include "support/golden.h"
#include "ui/text_source.h"

namespace havrel {
namespace {

constexpr int golden_tolerance = 3;

struct ImageCase {
    testing::IslandViewCase view;
    float scale = 1;
};

void PrintTo(const ImageCase& c, std::ostream* out)
{
    *out << c.view.name << " at scale " << c.scale;
}

class IslandGolden : public testing::HeadlessRendererTest, public ::testing::WithParamInterface<ImageCase> {
protected:
    static void SetUpTestSuite()
    {
        HeadlessRendererTest::SetUpTestSuite();
        s_fonts = testing::make_test_fonts();
    }
    static void TearDownTestSuite()
    {
        s_fonts.reset();
        HeadlessRendererTest::TearDownTestSuite();
    }

    static inline std::unique_ptr<FontLibrary> s_fonts;
};

TEST_P(IslandGolden, MatchesGolden)
{
    ASSERT_TRUE(s_renderer && s_fonts);
    const ImageCase& c = GetParam();
    GlyphAtlas atlas(s_renderer->atlas_uploads(), *s_fonts);
    AtlasTextSource text(atlas);
    const IslandSceneInputs in = testing::view_inputs(c.view);
    ::testing::internal::CaptureStderr(); // the waveform's first-seen lines
    // Built again when the atlas recycled its space meanwhile, as a frame is.
    std::unique_ptr<Scene> scene;
    SceneFrame frame;
    for (int build = 0; build < 2; ++build) {
        scene = std::make_unique<Scene>(text, c.scale);
        frame = build_island_scene(*scene, in);
        if (!scene->atlas_recycled())
            break;
    }
    ::testing::internal::GetCapturedStderr();
    const RgbaImage picture
        = render(c.view.window.width, c.view.window.height, c.scale, frame.outer, frame.clipped, frame.clip);
    EXPECT_TRUE(testing::matches_golden(
        picture, "island/" + c.view.name + "_scale" + std::to_string(int(c.scale)), golden_tolerance));
}

std::vector<ImageCase> image_cases()
{
    std::vector<ImageCase> cases;
    for (const testing::IslandViewCase& view : testing::island_view_cases()) {
        for (float scale : { 1.0f, 2.0f })
            cases.push_back({ view, scale });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Views, IslandGolden, ::testing::ValuesIn(image_cases()), [](const ::testing::TestParamInfo<ImageCase>& info) {
        return info.param.view.name + "_scale" + std::to_string(int(info.param.scale));
    });

} // namespace
} // namespace havrel
