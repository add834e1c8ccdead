// The text sheet rendered headless at scales 1 and 2, once per typeface: the three weights at
// the island's sizes, kerning, symbol fallback and the two icons, against golden images.
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/headless_target.h"
#include "gfx/icons.h"
#include "gfx/renderer.h"
#include "gfx/text.h"
#include "support/golden.h"
#include "test_fonts.h"

namespace havrel {
namespace {

// The sheet's size in points. The renderer is created at this size at scale 1, and each case
// resizes it to its own scale before drawing.
constexpr float sheet_width = 480;
constexpr float sheet_height = 164;
// The tolerance passed to matches_golden for every case, so all four pictures are held to the same
// limit.
constexpr int golden_tolerance = 2;

const Rgba white { 1, 1, 1, 1 };
const Rgba accent { 0.25f, 0.6f, 1.0f, 1 };
const Rgba claude_tint { 0.85f, 0.47f, 0.34f, 1 };

// Lays items out left to right in rows; every position is a whole point, so each glyph quad
// covers its atlas rectangle pixel for pixel at scales 1 and 2.
class SheetBuilder {
public:
    SheetBuilder(GlyphAtlas& atlas, float scale)
        : m_atlas(atlas)
        , m_scale(scale)
    {
        // Pushed before any glyph so that the sheet has an opaque black background over its whole
        // area.
        m_instances.push_back(
            rounded_rect_instance({ 0, 0, sheet_width, sheet_height }, CornerRadii::all(0), { 0, 0, 0, 1 }));
    }

    void text(const std::string& text, FontWeight weight, float size, float kerning = 0, Rgba tint = white)
    {
        // The entry comes back in points, at the builder's scale, and is placed at the current pen
        // position.
        place(rasterize_text_line(m_atlas, text, weight, size, kerning, m_scale), tint);
    }
    void icon(const PathIcon& icon, Rgba tint) { place(rasterize_path_icon(m_atlas, icon, m_scale), tint); }
    void next_row(float gap = 4)
    {
        // The next row starts below the tallest entry of this row plus the gap. The pen returns to
        // the left margin of 8, the same value m_x starts with.
        m_y += m_row_height + gap;
        m_x = 8;
        m_row_height = 0;
    }
    // Moves the instances out, so the builder is meant to be taken from once, after the last item.
    std::vector<Instance> take() { return std::move(m_instances); }

private:
    void place(const GlyphEntry& entry, Rgba tint)
    {
        // ASSERT_FALSE only returns from place, not from the test. A zero entry, which is a
        // refused or empty line, is then left out, and the test has already failed.
        ASSERT_FALSE(entry.is_zero());
        m_instances.push_back(glyph_instance({ m_x, m_y, entry.width, entry.height }, entry, tint));
        // Entry widths are whole pixels divided by the scale, such as 13.5 at scale 2. Ceiling
        // them keeps m_x a whole point: 13.5 becomes 14, plus the 10-point gap.
        m_x += std::ceil(entry.width) + 10;
        m_row_height = std::max(m_row_height, std::ceil(entry.height));
    }

    GlyphAtlas& m_atlas;
    float m_scale;
    std::vector<Instance> m_instances;
    float m_x = 8;
    float m_y = 6;
    float m_row_height = 0;
};

// One frame of text in the atlas's current typeface.
std::vector<Instance> build_sheet(GlyphAtlas& atlas, float scale)
{
    SheetBuilder sheet(atlas, scale);
    // Each label reads like "Regular 8.5". The %g format drops trailing zeros, so 10.0 prints as
    // "10".
    const struct {
        FontWeight weight;
        const char* name;
    } weights[] = { { FontWeight::Regular, "Regular" }, { FontWeight::Medium, "Medium" },
        { FontWeight::SemiBold, "SemiBold" } };
    for (const auto& w : weights) {
        for (float size : { 8.5f, 10.0f, 11.5f, 13.0f, 14.0f }) {
            char label[32];
            std::snprintf(label, sizeof label, "%s %g", w.name, double(size));
            sheet.text(label, w.weight, size);
        }
        sheet.next_row();
    }
    // The previous next_row already reset the row height to 0, so this call only moves down 2 more
    // points.
    sheet.next_row(2);
    for (float kerning : { -0.1f, 0.0f, 0.1f, 0.8f })
        sheet.text("Sessions", FontWeight::SemiBold, 12, kerning);
    sheet.next_row();
    sheet.text("⌃ ⚙ 🔔 🔕 📍 📌 ⌖ ☰ ▦ + ⇧⌘J ⇧⌘K", FontWeight::Regular, 13);
    sheet.next_row();
    sheet.text("-> != >= … ✓ 42%", FontWeight::Medium, 12, 0, accent);
    sheet.text("AVAWAY To", FontWeight::Regular, 12);
    sheet.next_row();
    sheet.icon(claude_icon(), claude_tint);
    sheet.text("Claude 68%", FontWeight::Medium, 11);
    sheet.icon(codex_openai_icon(), white);
    sheet.text("Codex 12%", FontWeight::Medium, 11);
    return sheet.take();
}

struct SheetCase {
    Typeface typeface;
    float scale;
};

// Gives names such as "mono_scale2", used for the golden file, PrintTo and the test name suffix.
// Every typeface other than System is named "mono".
std::string sheet_name(const SheetCase& c)
{
    return std::string(c.typeface == Typeface::System ? "system" : "mono") + "_scale" + std::to_string(int(c.scale));
}

// Found by argument-dependent lookup, so gtest prints a failing case by its sheet name and not as
// raw bytes.
void PrintTo(const SheetCase& c, std::ostream* out)
{
    *out << sheet_name(c);
}

class TextSheet : public ::testing::TestWithParam<SheetCase> {
protected:
    // Runs once for all four cases. If an ASSERT here fails, the statics stay null, and each test
    // stops at its own ASSERT_TRUE(s_atlas).
    static void SetUpTestSuite()
    {
        auto target = HeadlessTarget::create();
        ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the text sheet: " << target.error();
        s_target = target.release_value();
        auto renderer = create_renderer(*s_target, sheet_width, sheet_height, 1);
        ASSERT_TRUE(renderer.ok()) << renderer.error();
        s_renderer = renderer.release_value();
        s_fonts = testing::make_test_fonts();
        ASSERT_TRUE(s_fonts);
        // The atlas queues its uploads into the renderer's queue and reads s_fonts, so both must
        // outlive it.
        s_atlas = std::make_unique<GlyphAtlas>(s_renderer->atlas_uploads(), *s_fonts);
    }
    static void TearDownTestSuite()
    {
        // The atlas is reset first because it refers to the renderer's upload queue. s_fonts is
        // left until static destruction.
        s_atlas.reset();
        s_renderer.reset();
        s_target.reset();
    }

    static inline std::unique_ptr<HeadlessTarget> s_target;
    static inline std::unique_ptr<Renderer> s_renderer;
    static inline std::unique_ptr<FontLibrary> s_fonts;
    static inline std::unique_ptr<GlyphAtlas> s_atlas;
};

TEST_P(TextSheet, MatchesGolden)
{
    ASSERT_TRUE(s_atlas);
    const auto [typeface, scale] = GetParam();
    set_typeface(*s_atlas, typeface);
    // Built as the scene builds a frame: again while the atlas recycled its space meanwhile
    // (the scale change of the first build does).
    std::vector<Instance> instances;
    int builds = 0;
    // Starting the generation at ~0 makes the loop run at least once. It repeats only while a
    // build changed the generation, and stops after 3 builds. For example, scale 2 after scale 1:
    // the first build resets the atlas, and the second build sees the same generation, so builds
    // ends at 2.
    for (std::uint64_t generation = ~0ull; generation != s_atlas->generation() && builds < 3; ++builds) {
        generation = s_atlas->generation();
        instances = build_sheet(*s_atlas, scale);
    }
    EXPECT_LE(builds, 2) << "one rebuild settles a frame whose text fits the atlas";

    // The frame is drawn at the case's scale with no clipped instances and no clip.
    resize_renderer(*s_renderer, sheet_width, sheet_height, scale);
    draw_frame(*s_renderer, instances, {}, std::nullopt);
    RgbaImage picture = s_target->read_pixels();
    EXPECT_TRUE(testing::matches_golden(picture, "gfx/text_sheet_" + sheet_name(GetParam()), golden_tolerance));
}

INSTANTIATE_TEST_SUITE_P(Sheets, TextSheet,
    ::testing::Values(SheetCase { Typeface::JetBrainsMono, 1 }, SheetCase { Typeface::JetBrainsMono, 2 },
        SheetCase { Typeface::System, 1 }, SheetCase { Typeface::System, 2 }),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return sheet_name(info.param); });

} // namespace
} // namespace havrel
