// Text lines over known font files: face choice, unrounded metrics, kerning, fallback,
// rasterised sizes, measuring before and after rasterising, and typeface switches.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "gfx/text.h"
#include "test_fonts.h"

namespace havrel {
namespace {

using testing::EmbeddedFaces;
using testing::make_test_fonts;

// JetBrains Mono: 1000 units per em, ascender 1020, descender -300, every advance 600.
constexpr double mono_ascent = 1.02;
// Font units divided by 1000 units per em give per-point values: 300 / 1000 = 0.3 of the size.
constexpr double mono_descent = 0.3;
constexpr double mono_advance = 0.6;

class TextTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fonts) << "test fonts missing"; }

    // Members are initialised in declaration order, so fonts and uploads must be declared above
    // the atlas, which takes both.
    std::unique_ptr<FontLibrary> fonts = make_test_fonts();
    AtlasUploadQueue uploads;
    // The atlas writes its bitmaps into uploads, and the tests read uploads.uploads to see what
    // was queued.
    GlyphAtlas atlas { uploads, *fonts };
};

TEST_F(TextTest, FaceChoiceFollowsTypefaceAndWeight)
{
    struct Case {
        FontWeight weight;
        Typeface typeface;
        const char* postscript_name;
    };
    const Case cases[] = {
        { FontWeight::Regular, Typeface::JetBrainsMono, "JetBrainsMono-Regular" },
        { FontWeight::Medium, Typeface::JetBrainsMono, "JetBrainsMono-Medium" },
        { FontWeight::SemiBold, Typeface::JetBrainsMono, "JetBrainsMono-SemiBold" },
        { FontWeight::Regular, Typeface::System, "DejaVuSans" },
        { FontWeight::Medium, Typeface::System, "DejaVuSans" }, // no medium face: the closest is the regular one
        { FontWeight::SemiBold, Typeface::System, "DejaVuSans-Bold" },
    };
    for (const Case& c : cases) {
        const FontFace* face = line_face(*fonts, c.weight, c.typeface);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->postscript_name(), c.postscript_name) << "weight " << int(c.weight);
    }
    EXPECT_EQ(
        fonts->face_named("jetbrainsmono-semibold"), line_face(*fonts, FontWeight::SemiBold, Typeface::JetBrainsMono))
        << "PostScript names compare ignoring ASCII case";
    EXPECT_EQ(fonts->face_named("JetBrainsMono-Thin"), nullptr) << "a name no file carries finds nothing";
}

TEST_F(TextTest, MetricsAreUnroundedFontUnits)
{
    // FreeType's size metrics would round these to whole pixels; the picture sizes and the
    // panels' fitting follow the unrounded ones.
    for (float size : { 8.5f, 9.0f, 11.0f, 11.5f, 13.0f, 14.0f }) {
        for (const char* text : { "a", "Sessions", "42% left" }) {
            // For example, "Sessions" at 11 pt is 8 × 0.6 × 11 = 52.8 points wide, with no
            // rounding to pixels.
            auto line = layout_line(*fonts, text, FontWeight::Regular, Typeface::JetBrainsMono, size, 0);
            ASSERT_TRUE(line);
            // The texts are ASCII, so the byte count is the character count.
            const double chars = double(std::string(text).size());
            EXPECT_NEAR(line->width, chars * mono_advance * size, 1e-9) << text << " at " << size;
            EXPECT_NEAR(line->ascent, mono_ascent * size, 1e-9);
            EXPECT_NEAR(line->descent, mono_descent * size, 1e-9);
        }
    }
}

TEST_F(TextTest, KerningIsAddedAfterEveryCharacter)
{
    struct Case {
        float kerning;
        double added_per_char;
    };
    const Case cases[] = { { 0, 0 }, { -0.1f, -0.1f }, { 0.8f, 0.8f }, { 1e-8f, 0 } /* below f32 epsilon: none */ };
    for (const Case& c : cases) {
        auto line = layout_line(*fonts, "Usage", FontWeight::SemiBold, Typeface::JetBrainsMono, 9, c.kerning);
        ASSERT_TRUE(line);
        // For example, kerning 0.8 at 9 pt gives 5 × (5.4 + 0.8) = 31 points.
        EXPECT_NEAR(line->width, 5 * (mono_advance * 9 + c.added_per_char), 1e-6)
            << "kerning " << c.kerning << " widens the trailing character too";
        // The fifth glyph starts after four advances, each already carrying the kerning: 4 × (5.4
        // + k).
        EXPECT_NEAR(line->runs.at(0).glyphs.at(4).x, 4 * (mono_advance * 9 + c.added_per_char), 1e-6);
    }
}

TEST_F(TextTest, SymbolsComeFromFallbackFacesEmojiFromTheColourFace)
{
    struct Case {
        const char* text;
        const char* face_of_symbol;
        const char* without_colour_emoji; // the face on a system without a colour emoji font
    };
    const Case cases[] = {
        { "a⚙", "DejaVuSans", "DejaVuSans" }, // text by default: the UI font comes first
        { "a⚙\uFE0F", "NotoColorEmoji", "DejaVuSans" }, // asked for as an emoji
        { "a🔔", "NotoColorEmoji", "Symbola" }, // an emoji by default; else the symbol face
        { "a📌", "NotoColorEmoji", "Symbola" },
        { "a🔔\uFE0E", "Symbola", "Symbola" }, // asked for as text
        { "a⌃", "JetBrainsMono-Regular", "JetBrainsMono-Regular" },
        { "a☰", "DejaVuSans", "DejaVuSans" },
    };
    // Each case is laid out both with and without the colour emoji face.
    auto monochrome = make_test_fonts(EmbeddedFaces::Present, testing::ColourEmoji::Absent);
    ASSERT_TRUE(monochrome);
    for (const Case& c : cases) {
        for (FontLibrary* library : { fonts.get(), monochrome.get() }) {
            auto line = layout_line(*library, c.text, FontWeight::Regular, Typeface::JetBrainsMono, 12, 0);
            ASSERT_TRUE(line);
            // The symbol is the last character, so the last run carries its face. For ⌃ this is
            // the same face as the "a".
            const GlyphRun& last = line->runs.back();
            EXPECT_EQ(last.face->postscript_name(), library == fonts.get() ? c.face_of_symbol : c.without_colour_emoji)
                << c.text;
            // Glyph index 0 is a TrueType font's missing glyph.
            EXPECT_NE(last.glyphs.front().index, 0u) << c.text << " must not draw a missing-glyph box";
            EXPECT_EQ(has_colour_glyphs(*line), last.face->has_colour()) << c.text;
        }
    }
    auto bell = layout_line(*monochrome, "a🔔", FontWeight::Regular, Typeface::JetBrainsMono, 12, 0);
    // The expected descent, about 4.10 at 12 pt, is deeper than the mono face's 0.3 × 12 = 3.6, so
    // the fallback face decides it. The ascent stays 1.02 × 12 = 12.24.
    EXPECT_NEAR(bell->descent, 700.0 / 2048 * 12, 1e-9) << "a line is as deep as the deepest face it uses";
    EXPECT_NEAR(bell->ascent, mono_ascent * 12, 1e-9);
}

TEST(EmojiPresentation, FollowsUnicodesEmojiPresentationProperty)
{
    for (char32_t c : { U'🔔', U'🔕', U'📌', U'📍', U'⌚', U'⚡', U'😀', U'🫸', U'🇫' })
        EXPECT_TRUE(emoji_presentation(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : { U'⚙', U'☰', U'▦', U'⌖', U'+', U'a', U'⧉', U'🌡', U'🕯', U'#' })
        EXPECT_FALSE(emoji_presentation(c)) << std::hex << std::uint32_t(c);
}

TEST_F(TextTest, EmojiLinesCarryTheirColoursBesideTheCoverageOfTheirText)
{
    // Both characters come from coverage faces, so the upload carries no colour plane.
    const GlyphEntry plain = rasterize_text_line(atlas, "a☰", FontWeight::Regular, 11, 0, 2);
    EXPECT_FALSE(plain.colour);
    EXPECT_TRUE(uploads.uploads.back().colour.empty());
    const GlyphEntry mixed = rasterize_text_line(atlas, "a🔔", FontWeight::Regular, 11, 0, 2);
    ASSERT_FALSE(mixed.is_zero());
    EXPECT_TRUE(mixed.colour);
    const AtlasUpload& upload = uploads.uploads.back();
    // The colour plane is RGBA, with 4 bytes per texel over the same w × h as the coverage.
    ASSERT_EQ(upload.colour.size(), std::size_t(upload.w) * upload.h * 4);
    // The letter is coverage, the bell colour: the bell's half of the coverage is empty, and
    // its texels are coloured (not grey), premultiplied (no channel above alpha).
    std::size_t coloured = 0;
    for (std::uint32_t y = 0; y < upload.h; ++y) {
        for (std::uint32_t x = 0; x < upload.w; ++x) {
            const std::uint8_t* t = &upload.colour[(std::size_t(y) * upload.w + x) * 4];
            EXPECT_LE(std::max({ t[0], t[1], t[2] }), t[3]);
            // The right two fifths are taken as the bell and the left quarter as the letter. The
            // band between them is not checked, since either glyph may reach into it. For a width
            // of 30, that is x ≥ 18 and x < 7.
            if (x >= upload.w * 3 / 5) {
                EXPECT_EQ(upload.bytes[std::size_t(y) * upload.w + x], 0) << "no coverage under the bell";
                // Counts solid texels whose red and blue differ, that is, texels that are not
                // grey.
                coloured += t[3] > 128 && t[0] != t[2];
            } else if (x < upload.w / 4) {
                EXPECT_EQ(t[3], 0) << "no colour under the letter";
            }
        }
    }
    EXPECT_GT(coloured, 50u) << "the bell is drawn in its colours";
}

TEST_F(TextTest, BitmapSizeIsCeiledDevicePixels)
{
    struct Case {
        const char* text;
        float size;
        float scale;
        float width; // entry points
        float height;
    };
    // Width is ceil(points × scale) / scale, and height is ceil(1.32 × size × scale) / scale. The
    // space, for example, is 0.6 × 10 = 6 wide and 13.2 → 14 tall.
    const Case cases[] = {
        { "abc", 11, 1, 20, 15 }, // 19.8 x 14.52
        { "abc", 11, 2, 20, 15 }, // 39.6 -> 40, 29.04 -> 30
        { "ab", 11, 2, 13.5f, 15 }, // 26.4 -> 27
        { "Sessions", 13, 2, 62.5f, 17.5f }, // 124.8 -> 125, 34.32 -> 35
        { " ", 10, 1, 6, 14 }, // a space has width and is drawn (empty)
    };
    for (const Case& c : cases) {
        GlyphEntry entry = rasterize_text_line(atlas, c.text, FontWeight::Regular, c.size, 0, c.scale);
        EXPECT_FLOAT_EQ(entry.width, c.width) << c.text << " at scale " << c.scale;
        EXPECT_FLOAT_EQ(entry.height, c.height) << c.text << " at scale " << c.scale;
        EXPECT_NEAR(entry.ascent, mono_ascent * c.size, 1e-5);
        // du is the bitmap's pixel width divided by 1024.
        EXPECT_FLOAT_EQ(entry.du * 1024, c.width * c.scale);
    }
}

TEST_F(TextTest, BaselineSitsDescentAboveTheBottomEdge)
{
    // "H" at 20 pt, scale 1: 12 x 27 pixels (26.4 ceiled), baseline 27 - 6 = 21 rows from the
    // top. The letter stands on it: ink just above, none below.
    GlyphEntry entry = rasterize_text_line(atlas, "H", FontWeight::Regular, 20, 0, 1);
    // (1.02 + 0.3) × 20 = 26.4 ceils to 27 rows, with ceil(0.3 × 20) = 6 rows below the baseline.
    ASSERT_EQ(entry.height, 27);
    // This is the atlas's first raster, so exactly one upload is queued.
    ASSERT_EQ(uploads.uploads.size(), 1u);
    const AtlasUpload& bitmap = uploads.uploads[0];
    auto row_ink = [&](std::uint32_t row) {
        int sum = 0;
        for (std::uint32_t x = 0; x < bitmap.w; ++x)
            sum += bitmap.bytes[row * bitmap.w + x];
        return sum;
    };
    // Row 20 is the last row above the baseline, which starts at row 27 − 6 = 21.
    const std::uint8_t* last_row = &bitmap.bytes[20 * bitmap.w];
    EXPECT_EQ(*std::max_element(last_row, last_row + bitmap.w), 255) << "the stems fill the row above the baseline";
    for (std::uint32_t row = 21; row < bitmap.h; ++row)
        EXPECT_EQ(row_ink(row), 0) << "row " << row << " lies below the baseline";
    EXPECT_EQ(row_ink(0), 0) << "the ascent leaves room above the cap height";
}

TEST_F(TextTest, MeasuringBeforeAndAfterRasterising)
{
    struct Step {
        enum Kind { Measure, Rasterize } kind;
        const char* text;
        float size;
        float scale; // Rasterize only
        float expected_width;
        const char* why;
    };
    const Step steps[] = {
        { Step::Measure, "ab", 11, 0, 13.2f, "unrasterised: the typographic width" },
        { Step::Rasterize, "ab", 11, 2, 13.5f, "rasterised at scale 2: 27 pixels" },
        { Step::Measure, "ab", 11, 0, 13.5f, "after rasterising: ceil(width x 2) / 2" },
        { Step::Measure, "ab", 11.1f, 0, 13.5f, "11.1 pt shares the key of 11 pt" },
        { Step::Measure, "abc", 11, 0, 19.8f, "another text is measured on its own" },
        { Step::Rasterize, "abc", 11, 2, 20, "its picture: 40 pixels" },
        { Step::Measure, "abc", 11, 0, 20, "the picture's width wins over the cached width" },
        { Step::Rasterize, "abc", 11, 1, 20, "scale 1 resets the atlas and draws 20 pixels" },
        { Step::Measure, "ab", 11, 0, 13.2f, "the reset emptied both caches" },
    };
    // The steps share one atlas and run in order; each expected width depends on what the earlier
    // steps left cached.
    for (const Step& step : steps) {
        float width = step.kind == Step::Measure
            ? measure_text_width(atlas, step.text, FontWeight::Regular, step.size, 0)
            : rasterize_text_line(atlas, step.text, FontWeight::Regular, step.size, 0, step.scale).width;
        EXPECT_NEAR(width, step.expected_width, 1e-5) << step.why;
    }
    // Empty text measures 0.
    EXPECT_EQ(measure_text_width(atlas, "", FontWeight::Regular, 11, 0), 0);
}

TEST_F(TextTest, TypefaceSwitches)
{
    struct Step {
        Typeface typeface;
        bool reset;
    };
    const Step steps[] = {
        { Typeface::JetBrainsMono, false }, // the atlas starts with the embedded faces
        { Typeface::System, true },
        { Typeface::System, false },
        { Typeface::JetBrainsMono, true },
    };
    for (const Step& step : steps) {
        // Rasterising and measuring first leaves one cached entry and one cached width, so the
        // switch can be seen to keep or drop them.
        GlyphEntry entry = rasterize_text_line(atlas, "Sessions", FontWeight::Regular, 13, 0, 2);
        measure_text_width(atlas, "Planning", FontWeight::Regular, 13, 0);
        const std::uint64_t generation = atlas.generation();
        set_typeface(atlas, step.typeface);
        EXPECT_EQ(atlas.generation() != generation, step.reset) << "switch to " << int(step.typeface);
        EXPECT_EQ(atlas.cached_entries(), step.reset ? 0u : 1u);
        EXPECT_EQ(atlas.cached_widths(), step.reset ? 0u : 1u);
        EXPECT_EQ(uploads.uploads.empty(), step.reset) << "a switch drops the pending uploads, and only a switch";
        GlyphEntry again = rasterize_text_line(atlas, "Sessions", FontWeight::Regular, 13, 0, 2);
        // 8 × 0.6 × 13 × 2 = 124.8 pixels ceils to 125, which is 62.5 points. The test expects
        // only the mono typeface to give this width.
        const float mono_width = std::ceil(8 * 0.6f * 13 * 2) / 2;
        EXPECT_EQ(again.width == mono_width, step.typeface == Typeface::JetBrainsMono);
        if (!step.reset) {
            EXPECT_EQ(again, entry) << "without a switch the cached picture is reused";
        }
    }
}

TEST(TextWithoutEmbeddedFaces, FallsBackToTheUiFontUnderTheMonoKey)
{
    auto fonts = make_test_fonts(EmbeddedFaces::Absent);
    ASSERT_TRUE(fonts);
    AtlasUploadQueue mono_uploads, system_uploads;
    GlyphAtlas mono { mono_uploads, *fonts };
    GlyphAtlas system { system_uploads, *fonts };
    // Switching a fresh atlas to System, then clearing its queue, means the counts below see only
    // the line's upload.
    set_typeface(system, Typeface::System);
    system_uploads = {};

    GlyphEntry a = rasterize_text_line(mono, "Sessions", FontWeight::SemiBold, 13, 0, 2);
    GlyphEntry b = rasterize_text_line(system, "Sessions", FontWeight::SemiBold, 13, 0, 2);
    EXPECT_FALSE(a.is_zero());
    // Both atlases are fresh, so the same line lands in the same place with the same bytes.
    EXPECT_EQ(a, b) << "without the JetBrains Mono faces the line is drawn in the UI font";
    ASSERT_EQ(mono_uploads.uploads.size(), 1u);
    ASSERT_EQ(system_uploads.uploads.size(), 1u);
    EXPECT_EQ(mono_uploads.uploads[0].bytes, system_uploads.uploads[0].bytes);
    // The key still names the mono typeface even though the UI font drew the line.
    EXPECT_NE(
        mono.find_entry(text_glyph_key("Sessions", FontWeight::SemiBold, 13, 0, Typeface::JetBrainsMono)), nullptr)
        << "still cached under typeface 1";
}

TEST_F(TextTest, LinesTheAtlasCannotHoldAreRefused)
{
    // Each case is refused for its size: 1092 points is wider than the atlas, "x" at 800 pt is 0.6
    // × 800 = 480 wide but 1.32 × 800 = 1056 pixels tall, and ten "x" at 100 pt are 600 points,
    // which is 1200 pixels at scale 2.
    const std::string long_line(130, 'x'); // 130 x 0.6 x 14 = 1092 pt
    struct Case {
        std::string text;
        float size;
        float scale;
        float width;
    };
    const Case cases[] = {
        { long_line, 14, 1, 1092 }, { "x", 800, 1, 480 }, // 1056 pixels tall
        { "xxxxxxxxxx", 100, 2, 600 }, // 1200 pixels at scale 2 (it would fit at scale 1)
    };
    for (const Case& c : cases) {
        GlyphEntry entry = rasterize_text_line(atlas, c.text, FontWeight::Regular, c.size, 0, c.scale);
        EXPECT_TRUE(entry.is_zero()) << c.text.size() << " chars at " << c.size
                                     << " pt must not be written outside the texture";
        // A refused line queues no upload.
        EXPECT_TRUE(uploads.uploads.empty());
        EXPECT_NEAR(measure_text_width(atlas, c.text, FontWeight::Regular, c.size, 0), c.width, 1e-3)
            << "the panels still measure it to cut it";
    }
    // A short line at 14 pt still rasterises afterwards, so a refusal is tied to the line and not
    // to the atlas.
    EXPECT_FALSE(rasterize_text_line(atlas, "xx", FontWeight::Regular, 14, 0, 1).is_zero());
}

TEST_F(TextTest, LinesThatDrawNothing)
{
    struct Case {
        std::string text;
        float size;
        float scale;
        const char* why;
    };
    const Case cases[] = {
        { "", 12, 1, "empty text" },
        { "abc", 0, 1, "no size" },
        { "abd", std::nanf(""), 1, "size NaN" },
        { "abc", 12, 0, "no scale" },
        { "\u200B", 12, 1, "a line without width" },
    };
    for (const Case& c : cases)
        EXPECT_TRUE(rasterize_text_line(atlas, c.text, FontWeight::Regular, c.size, 0, c.scale).is_zero()) << c.why;
    EXPECT_TRUE(uploads.uploads.empty());
    EXPECT_EQ(atlas.cached_entries(), 3u) << "lines that cannot be made or have no width are cached as zero entries";
}

TEST_F(TextTest, InvalidUtf8ReadsAsReplacementCharacters)
{
    // The literal is split because "\xffb" would read as a single hex escape.
    auto bad = layout_line(*fonts,
        "a\xff"
        "b",
        FontWeight::Regular, Typeface::JetBrainsMono, 10, 0);
    auto replaced = layout_line(*fonts,
        "a\uFFFD"
        "b",
        FontWeight::Regular, Typeface::JetBrainsMono, 10, 0);
    ASSERT_TRUE(bad && replaced);
    // Equal widths show that the invalid byte became exactly one U+FFFD.
    EXPECT_DOUBLE_EQ(bad->width, replaced->width);
}

} // namespace
} // namespace havrel
