// Path icons: the SVG path parser with its quirks, icon keys, bitmap sizes and orientation.
#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

#include "gfx/fonts.h"
#include "gfx/icons.h"

namespace havrel {

// Prints a segment for failure messages, e.g. line(3, 4) as "Line(3,4)" and close() as "Close";
// names is indexed by the verb's value, so its order must follow PathVerb's.
static std::ostream& operator<<(std::ostream& out, const PathSegment& s)
{
    static const char* names[] = { "Move", "Line", "Curve", "Close" };
    out << names[int(s.verb)];
    // Only the points a verb uses are printed: six for a curve, none for close, two for move and
    // line.
    const int n = s.verb == PathVerb::CurveTo ? 6 : s.verb == PathVerb::Close ? 0 : 2;
    for (int i = 0; i < n; ++i)
        out << (i ? "," : "(") << s.points[std::size_t(i)];
    return out << (n ? ")" : "");
}

namespace {

// The braced point lists zero the remaining slots, which matters because the test compares all six
// points of every segment.
PathSegment move(double x, double y)
{
    return { PathVerb::MoveTo, { x, y } };
}
PathSegment line(double x, double y)
{
    return { PathVerb::LineTo, { x, y } };
}
PathSegment curve(double a, double b, double c, double d, double e, double f)
{
    return { PathVerb::CurveTo, { a, b, c, d, e, f } };
}
PathSegment close()
{
    return { PathVerb::Close, {} };
}

// name becomes the test's suffix; segments is the exact list parse_svg_path must return for data.
struct ParseCase {
    const char* name;
    const char* data;
    std::vector<PathSegment> segments;
};

class SvgPathParser : public ::testing::TestWithParam<ParseCase> { };

TEST_P(SvgPathParser, Segments)
{
    const ParseCase& c = GetParam();
    ParsedPath path = parse_svg_path(c.data);
    // Checked fatally first, so the loop below never indexes past the parsed segments.
    ASSERT_EQ(path.segments.size(), c.segments.size()) << c.data;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        EXPECT_EQ(path.segments[i].verb, c.segments[i].verb) << c.data << " segment " << i;
        // All six slots are compared, so the parser must leave unused slots at zero, as the
        // builders above do.
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_DOUBLE_EQ(path.segments[i].points[k], c.segments[i].points[k])
                << c.data << " segment " << i << ": got " << path.segments[i] << ", want " << c.segments[i];
    }
    // has_move must be true exactly when the wanted list holds a move-to: for "" and "5 5 M0 0 L1
    // 1" both lists are empty, so it must be false.
    const bool any_move = std::any_of(
        c.segments.begin(), c.segments.end(), [](const PathSegment& s) { return s.verb == PathVerb::MoveTo; });
    EXPECT_EQ(path.has_move, any_move) << "only a path with a move-to is filled";
}

// Worked example for "relative": m10 20 starts at (10, 20), l5 5 gives (15, 25), h10 gives (25,
// 25) and v-5 gives (25, 20). A relative curve offsets all three of its points from the segment's
// start, so c1 0 2 0 3 1 from (4, 4) gives (5, 4), (6, 4), (7, 5). After z the current point
// returns to the subpath start, so l0 10 after M5 5 lands at (5, 15).
INSTANTIATE_TEST_SUITE_P(Cases, SvgPathParser,
    ::testing::Values(ParseCase { "absolute", "M10 20L30 40Z", { move(10, 20), line(30, 40), close() } },
        ParseCase {
            "relative", "m10 20l5 5h10v-5z", { move(10, 20), line(15, 25), line(25, 25), line(25, 20), close() } },
        ParseCase { "horizontal_vertical", "M1 2H5V7", { move(1, 2), line(5, 2), line(5, 7) } },
        ParseCase { "move_pairs_repeat_as_lines", "M0 0 10 0 10 10", { move(0, 0), line(10, 0), line(10, 10) } },
        ParseCase { "relative_move_pairs_repeat_relative", "m1 1 2 0 0 2", { move(1, 1), line(3, 1), line(3, 3) } },
        ParseCase { "curves_relative_to_the_segment_start", "M1 1C2 2 3 3 4 4c1 0 2 0 3 1",
            { move(1, 1), curve(2, 2, 3, 3, 4, 4), curve(5, 4, 6, 4, 7, 5) } },
        ParseCase { "curve_repeats", "M0 0c1 1 2 2 3 3 1 1 2 2 3 3",
            { move(0, 0), curve(1, 1, 2, 2, 3, 3), curve(4, 4, 5, 5, 6, 6) } },
        ParseCase { "close_returns_to_the_subpath_start", "M5 5l10 0z l0 10",
            { move(5, 5), line(15, 5), close(), line(5, 15) } },
        ParseCase { "relative_move_after_close", "M5 5h10zm1 1h2",
            { move(5, 5), line(15, 5), close(), move(6, 6), line(8, 6) } },
        ParseCase { "number_after_close_ends_parsing", "M0 0L1 1Z 5 5 L9 9", { move(0, 0), line(1, 1), close() } },
        ParseCase { "numbers_before_any_command", "5 5 M0 0 L1 1", {} },
        ParseCase { "too_few_numbers_keeps_what_was_built", "M0 0L1 1L2", { move(0, 0), line(1, 1) } },
        ParseCase { "a_repeat_with_too_few_numbers_ends", "M0 0L1 1 2 Z", { move(0, 0), line(1, 1) } },
        ParseCase { "a_command_without_numbers_ends", "M0 0 L Z", { move(0, 0) } },
        ParseCase { "unknown_commands_are_skipped_and_their_numbers_repeat_the_last", "M0 0L1 1Q2 2 3 3",
            { move(0, 0), line(1, 1), line(2, 2), line(3, 3) } },
        ParseCase { "number_forms", "M-1.5e1,+2.5E-1L.5.5", { move(-15, 0.25), line(0.5, 0.5) } },
        ParseCase { "signs_start_numbers", "M1-2L3-4", { move(1, -2), line(3, -4) } },
        ParseCase { "all_separators", "M\t1\n2\f,3\r4 5,6", { move(1, 2), line(3, 4), line(5, 6) } },
        ParseCase { "junk_between_numbers", "M1#2L3 4", { move(1, 2), line(3, 4) } },
        ParseCase { "lone_sign", "M1 - 2", { move(1, 2) } },
        ParseCase { "exponent_without_digits", "M1e 2", { move(1, 2) } },
        ParseCase { "drawing_before_a_move_has_no_current_point", "L5 5M1 1L2 2", { move(1, 1), line(2, 2) } },
        ParseCase { "empty", "", {} }),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Each test gets a new upload queue and an atlas writing into it, so uploads shows exactly the
// bitmaps that test caused.
class IconTest : public ::testing::Test {
protected:
    AtlasUploadQueue uploads;
    GlyphAtlas atlas { uploads, FontLibrary::process() };
};

TEST_F(IconTest, BitmapSizesFollowTheViewBoxAt11Points)
{
    // Its view box is 82 x 41, twice as wide as it is tall.
    const PathIcon wide { "wide", { "M0 0H82V41H0Z" }, 0, 0, 82, 41 };
    struct Case {
        const PathIcon* icon;
        float scale;
        std::uint32_t w, h;
    };
    // Height is 11 points times the scale and width follows the view box's ratio: the wide icon at
    // 1.5 is 11 x 1.5 = 16.5, giving 17 rows, and 33 columns.
    const Case cases[] = {
        { &claude_icon(), 1, 11, 11 },
        { &claude_icon(), 2, 22, 22 },
        { &codex_openai_icon(), 2, 22, 22 },
        { &wide, 1, 22, 11 },
        { &wide, 1.5f, 33, 17 },
    };
    for (const Case& c : cases) {
        // Emptied for each case, so uploads[0] is that case's bitmap.
        uploads = {};
        GlyphEntry entry = rasterize_path_icon(atlas, *c.icon, c.scale);
        ASSERT_EQ(uploads.uploads.size(), 1u) << c.icon->name;
        EXPECT_EQ(uploads.uploads[0].w, c.w) << c.icon->name << " at " << c.scale;
        EXPECT_EQ(uploads.uploads[0].h, c.h) << c.icon->name << " at " << c.scale;
        // Entry width is in points: device columns over scale, e.g. 33 / 1.5 = 22.
        EXPECT_FLOAT_EQ(entry.width, float(c.w) / c.scale);
        // Ascent stays at 11 points whatever the scale.
        EXPECT_EQ(entry.ascent, 11);
    }
}

TEST_F(IconTest, KeyAndCache)
{
    GlyphKey key = path_icon_key(codex_openai_icon());
    EXPECT_EQ(key, (GlyphKey { fnv1a_64("svg:codex-openai"), 44, 44, 250, 0 }));
    const PathIcon wide { "wide", { "M0 0H82V41H0Z" }, 0, 0, 82, 41 };
    // The 82 x 41 box at 11 points high is 22 points wide, and 22 x 4 = 88.
    EXPECT_EQ(path_icon_key(wide).kerning_key, 88) << "the kerning slot holds round(width x 4)";

    atlas.set_typeface(Typeface::System);
    GlyphEntry first = rasterize_path_icon(atlas, claude_icon(), 2);
    GlyphEntry second = rasterize_path_icon(atlas, claude_icon(), 2);
    EXPECT_EQ(first, second);
    // The second call finds the entry made by the first and pushes no bitmap.
    EXPECT_EQ(uploads.uploads.size(), 1u) << "an icon is rasterised once";
    EXPECT_NE(atlas.find_entry(path_icon_key(claude_icon())), nullptr);
}

TEST_F(IconTest, IconsThatDrawNothing)
{
    struct Case {
        PathIcon icon;
        const char* why;
    };
    const Case cases[] = {
        { { "flat", { "M0 0H1V1Z" }, 0, 0, 10, 0 }, "no view-box height" },
        { { "thin", { "M0 0H1V1Z" }, 0, 0, -5, 10 }, "negative view-box width" },
        { { "nan", { "M0 0H1V1Z" }, 0, 0, std::nanf(""), 10 }, "NaN view box" },
        { { "bare", {}, 0, 0, 10, 10 }, "no path" },
        { { "banner", { "M0 0H1V1Z" }, 0, 0, 1000, 10 }, "1100 pt wide: more than the atlas holds" },
    };
    for (const Case& c : cases)
        EXPECT_TRUE(rasterize_path_icon(atlas, c.icon, 1).is_zero()) << c.why;
    // None of these cases pushes a bitmap.
    EXPECT_TRUE(uploads.uploads.empty());
}

// The path's y runs downward and the view box's origin is honoured: a triangle over the top
// half of a box offset by (100, 50) fills the top rows only.
TEST_F(IconTest, PathCoordinatesRunDownwardFromTheViewBoxOrigin)
{
    // The triangle's corners are (100, 50), (110, 50) and (110, 55), the top half of the 10 x 10
    // box; at scale 2 each unit is 2.2 pixels. Pixel (20, 1) is about unit (9.3, 0.7), under the
    // top edge near its right end. Pixel (1, 8) is about (0.7, 3.9), below the slanted edge. Rows
    // from 12 on start below unit 5.
    const PathIcon top { "top", { "M100 50H110V55Z" }, 100, 50, 10, 10 };
    rasterize_path_icon(atlas, top, 2); // 22 x 22
    ASSERT_EQ(uploads.uploads.size(), 1u);
    const AtlasUpload& bitmap = uploads.uploads[0];
    // One coverage byte per pixel, in rows of w bytes.
    auto at = [&](std::uint32_t x, std::uint32_t y) { return bitmap.bytes[y * bitmap.w + x]; };
    EXPECT_EQ(at(20, 1), 255) << "the right end of the top edge is inside";
    EXPECT_EQ(at(1, 8), 0) << "the left side below the top edge is outside the triangle";
    for (std::uint32_t y = 12; y < 22; ++y)
        for (std::uint32_t x = 0; x < 22; ++x)
            ASSERT_EQ(at(x, y), 0) << "the bottom half is empty at (" << x << ", " << y << ")";
}

// The inner circle of the ring runs the other way round: the non-zero rule leaves it open.
TEST_F(IconTest, NonZeroWindingLeavesReversedSubpathsOpen)
{
    rasterize_path_icon(atlas, codex_openai_icon(), 4); // 44 x 44, 41 units -> 44 pixels
    const AtlasUpload& bitmap = uploads.uploads.at(0);
    auto at = [&](double units_x, double units_y) {
        // Converts view-box units to pixel indices by 44/41 with truncation: 20.5 gives 22, 15
        // gives 16 and 5.5 gives 5.
        const auto x = std::uint32_t(units_x * 44 / 41), y = std::uint32_t(units_y * 44 / 41);
        return bitmap.bytes[y * bitmap.w + x];
    };
    EXPECT_EQ(at(20.5, 20.5), 255) << "the centre square";
    EXPECT_EQ(at(20.5, 15), 0) << "the hole between square and ring";
    EXPECT_EQ(at(20.5, 5.5), 255) << "the ring";
    EXPECT_EQ(at(1, 1), 0) << "outside the ring";
}

} // namespace
} // namespace havrel
