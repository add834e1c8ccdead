// Golden images of every view, rendered headless with the bundled faces (and DejaVu Sans and
// Symbola standing in for the system's UI and symbol fonts): in the dark appearance at scales
// 1 and 2, in the light one at scale 2; and at both scales, in both appearances, the contrast
// of every text run, control and waveform bar against what it is drawn on.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "contrast.h"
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

public:
    static RgbaImage render_frame(const testing::ViewWindow& window, float scale, const SceneFrame& frame)
    {
        return render(window.width, window.height, scale, frame.outer, frame.clipped, frame.clip);
    }

protected:
    static inline std::unique_ptr<FontLibrary> s_fonts;
};

enum class Appearance : std::uint8_t { Dark, Light };

// A contrast finding about the text of an approval card's button: its label or its keys.
bool is_answer_button_text(const std::string& what)
{
    const AnswerKeys keys;
    for (const std::string& text :
        { std::string("Allow"), std::string("Deny"), std::string("Open"), keys.allow, keys.deny }) {
        // The finding names the text, or the ink it draws.
        const std::string named = "text \"" + text + "\"";
        if (what == named || what == "the ink of " + named)
            return true;
    }
    return false;
}

struct Drawn {
    SceneFrame frame;
    RgbaImage picture;
};

// The view's frame in an appearance, built (again, when the atlas recycled its space meanwhile,
// as a frame is) through `text`, and drawn.
Drawn draw_view(const testing::IslandViewCase& view, Appearance appearance, float scale, TextSource& text)
{
    IslandSceneInputs in = testing::view_inputs(view);
    in.dark = appearance == Appearance::Dark;
    ::testing::internal::CaptureStderr(); // the waveform's first-seen lines
    std::unique_ptr<Scene> scene;
    Drawn drawn;
    for (int build = 0; build < 2; ++build) {
        scene = std::make_unique<Scene>(text, scale);
        drawn.frame = build_island_scene(*scene, in);
        if (!scene->atlas_recycled())
            break;
    }
    ::testing::internal::GetCapturedStderr();
    drawn.picture = IslandGolden::render_frame(view.window, scale, drawn.frame);
    return drawn;
}

TEST_P(IslandGolden, MatchesGoldenAndKeepsContrastInBothAppearances)
{
    ASSERT_TRUE(s_renderer && s_fonts);
    const ImageCase& c = GetParam();
    GlyphAtlas atlas(s_renderer->atlas_uploads(), *s_fonts);
    AtlasTextSource atlas_text(atlas);
    const std::string name = "island/" + c.view.name;
    const std::string suffix = "_scale" + std::to_string(int(c.scale));
    for (Appearance appearance : { Appearance::Dark, Appearance::Light }) {
        const bool light = appearance == Appearance::Light;
        SCOPED_TRACE(light ? "light appearance" : "dark appearance");
        testing::RecordingText text(atlas_text);
        const Drawn drawn = draw_view(c.view, appearance, c.scale, text);
        if (!light || c.scale == 2) {
            EXPECT_TRUE(
                testing::matches_golden(drawn.picture, name + (light ? "_light" : "") + suffix, golden_tolerance));
        }
        const SceneFrame background = testing::background_of(drawn.frame);
        const RgbaImage under = render_frame(c.view.window, c.scale, background);
        for (const testing::ContrastFinding& f :
            testing::contrast_findings(drawn.frame, text, drawn.picture, under, c.scale)) {
            // Buttons that take no clicks yet are drawn dimmed on purpose, as inactive controls.
            if (!c.view.live_answers.all && is_answer_button_text(f.what))
                continue;
            ADD_FAILURE() << f.what << " has a contrast of " << f.ratio << ":1, below " << f.needed << ":1";
        }
    }
}

std::vector<ImageCase> image_cases()
{
    std::vector<ImageCase> cases;
    for (const testing::IslandViewCase& view : testing::island_view_cases()) {
        for (float scale : { 1.0f, 2.0f }) {
            if (!view.scale || *view.scale == scale)
                cases.push_back({ view, scale });
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Views, IslandGolden, ::testing::ValuesIn(image_cases()), [](const ::testing::TestParamInfo<ImageCase>& info) {
        return info.param.view.name + "_scale" + std::to_string(int(info.param.scale));
    });

} // namespace
} // namespace havrel
