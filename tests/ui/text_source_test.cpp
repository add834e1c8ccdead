// The scene's text services over a real glyph atlas.
#include <cmath>

#include <gtest/gtest.h>

#include "gfx/text.h"
#include "ui/scene.h"
#include "ui/text_source.h"

namespace havrel {
namespace {

// Builds a font library from one DejaVu Sans file, a glyph atlas fed through an upload queue, and
// an AtlasTextSource over that atlas. It then makes a text leaf at scale 2 and checks several
// results against the atlas. The leaf holds the same entry that rasterize_text_line returns for
// the same arguments, and its layout width is that entry's width ceiled. Measuring gives the
// entry's width, and an icon comes out 11 pt high. The typeface is set before the scene exists, so
// only the later switch makes atlas_recycled report true.
TEST(AtlasTextSource, TextLeavesUseTheAtlasAndNoticeItsRecycling)
{
    FontLibrary::Setup setup;
    setup.files = { "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" };
    setup.ui_family = "DejaVu Sans";
    setup.symbol_family = "DejaVu Sans";
    auto fonts = FontLibrary::create_isolated(setup);
    ASSERT_TRUE(fonts.ok()) << fonts.error() << " (scripts/install-deps installs DejaVu Sans)";
    AtlasUploadQueue uploads;
    GlyphAtlas atlas(uploads, *fonts.value());
    set_typeface(atlas, Typeface::System);
    AtlasTextSource source(atlas);

    Scene scene(source, 2);
    NodeId label = text_leaf(scene, "Sessions", FontWeight::SemiBold, 11, 0.1f, { 1, 1, 1, 1 });
    scene.tree().compute_layout(label);
    const GlyphEntry entry = rasterize_text_line(atlas, "Sessions", FontWeight::SemiBold, 11, 0.1f, 2);
    ASSERT_FALSE(entry.is_zero()) << "the line is in the atlas";
    const auto& paint = std::get<NodePaint::Glyph>(scene.tree().context(label)->paint.value);
    EXPECT_EQ(paint.entry, entry) << "the leaf carries the atlas's cached entry";
    EXPECT_EQ(scene.tree().layout(label).width, std::ceil(entry.width));
    EXPECT_EQ(source.measure_text_width("Sessions", FontWeight::SemiBold, 11, 0.1f), entry.width)
        << "a rasterised line measures its whole-pixel width";
    EXPECT_FLOAT_EQ(source.rasterize_path_icon(claude_icon(), 2).height, 11) << "icons are 11 pt high";
    EXPECT_FALSE(scene.atlas_recycled());

    set_typeface(atlas, Typeface::JetBrainsMono);
    EXPECT_TRUE(scene.atlas_recycled()) << "a typeface switch during the frame voids its glyph entries";
}

} // namespace
} // namespace havrel
