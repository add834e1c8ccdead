// The glyph atlas: keys, the shelf packer, placing entries, the three ways space is recycled
// and the generation a frame builder checks.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/fonts.h"
#include "gfx/glyph_atlas.h"

namespace havrel {
namespace {

// Checks glyph keys, the shelf packer and the glyph atlas through table cases with hand-worked
// positions. The key tests fix the hash, the quarter-point size key and the tenth kerning key, and
// which requests compare equal. The packer cases trace placement in a 1024-pixel square with
// 2-pixel gaps, including when it recycles to the corner. The atlas tests insert entries through a
// fixture without rendering and check entries, queued uploads and refusals. They also cover the
// resets on a full atlas or colour space, a typeface change and a scale change, each of which
// empties the caches and advances the generation a frame builder compares.
TEST(GlyphKey, HashIsFnv1a64)
{
    struct Case {
        const char* text;
        std::uint64_t hash;
    };
    const Case cases[] = {
        { "", 0xcbf29ce484222325ull },
        { "a", 0xaf63dc4c8601ec8cull },
        { "foobar", 0x85944171f73967e8ull },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fnv1a_64(c.text), c.hash) << "\"" << c.text << "\": keys must be stable FNV-1a 64";
}

// The key is the size times four, rounded half away from zero, clamped to 0 below and to the
// uint32 maximum above, with NaN giving 0. For example, 13.1 gives 52.4, so 52, and 13.2 gives
// 52.8, so 53.
TEST(GlyphKey, SizeKeyRoundsQuarterPointsAndSaturates)
{
    struct Case {
        float size;
        std::uint32_t key;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { 13.0f, 52 },
        { 13.1f, 52 },
        { 13.2f, 53 },
        { 8.5f, 34 },
        { 0.125f, 1 }, // .5 rounds away from zero
        { 0.1f, 0 },
        { -3.0f, 0 },
        { nan, 0 },
        { 1e12f, std::numeric_limits<std::uint32_t>::max() },
    };
    for (const Case& c : cases)
        EXPECT_EQ(glyph_size_key(c.size), c.key) << "size " << c.size;
}

// The key is the kerning times ten, rounded half away from zero and saturated to int16. For
// example, 0.15 gives 1.5, so 2; -0.15 gives -2; and 0.04 gives 0.4, so 0.
TEST(GlyphKey, KerningKeyIsTenthsSaturatedToI16)
{
    struct Case {
        float kerning;
        std::int16_t key;
    };
    const Case cases[] = {
        { 0.0f, 0 },
        { 0.04f, 0 },
        { -0.1f, -1 },
        { 0.8f, 8 },
        { 0.15f, 2 },
        { -0.15f, -2 },
        { 1e6f, 32767 },
        { -1e6f, -32768 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
    };
    for (const Case& c : cases) {
        GlyphKey key = text_glyph_key("x", FontWeight::Regular, 12, c.kerning, Typeface::JetBrainsMono);
        EXPECT_EQ(key.kerning_key, c.key) << "kerning " << c.kerning;
    }
}

// Two requests share an entry exactly when their keys are equal: size and kerning after rounding,
// and text, weight and typeface as given, case included.
TEST(GlyphKey, WhichRequestsShareAnEntry)
{
    struct Request {
        const char* text;
        FontWeight weight;
        float size;
        float kerning;
        Typeface typeface;
    };
    struct Case {
        const char* why;
        Request a;
        Request b;
        bool same;
    };
    using enum FontWeight;
    const Typeface mono = Typeface::JetBrainsMono;
    const Case cases[] = {
        { "13 and 13.1 pt round to one quarter point", { "Sessions", SemiBold, 13, 0, mono },
            { "Sessions", SemiBold, 13.1f, 0, mono }, true },
        { "13 and 13.2 pt are different quarter points", { "Sessions", SemiBold, 13, 0, mono },
            { "Sessions", SemiBold, 13.2f, 0, mono }, false },
        { "kerning 0.04 rounds to no kerning", { "Usage", Regular, 11, 0.04f, mono }, { "Usage", Regular, 11, 0, mono },
            true },
        { "kerning 0.1 is one tenth", { "Usage", Regular, 11, 0.1f, mono }, { "Usage", Regular, 11, 0, mono }, false },
        { "weights differ", { "Usage", Regular, 11, 0, mono }, { "Usage", Medium, 11, 0, mono }, false },
        { "typefaces differ", { "Usage", Regular, 11, 0, mono }, { "Usage", Regular, 11, 0, Typeface::System }, false },
        { "texts differ", { "Usage", Regular, 11, 0, mono }, { "usage", Regular, 11, 0, mono }, false },
    };
    for (const Case& c : cases) {
        GlyphKey a = text_glyph_key(c.a.text, c.a.weight, c.a.size, c.a.kerning, c.a.typeface);
        GlyphKey b = text_glyph_key(c.b.text, c.b.weight, c.b.size, c.b.kerning, c.b.typeface);
        EXPECT_EQ(a == b, c.same) << c.why;
        // Only equal keys must hash alike; distinct keys are not checked for distinct hashes.
        if (c.same) {
            EXPECT_EQ(GlyphKeyHash {}(a), GlyphKeyHash {}(b)) << c.why;
        }
    }
}

// One placement: the requested size, then the expected top-left corner and recycle flag.
struct PackStep {
    std::uint32_t w, h;
    std::uint32_t x, y;
    bool recycled;
};

struct PackCase {
    const char* name;
    std::vector<PackStep> steps;
};

class ShelfPackerTable : public ::testing::TestWithParam<PackCase> { };

// The steps run on one packer in order, since each placement depends on the rows left by earlier
// ones.
TEST_P(ShelfPackerTable, PlacesInOrder)
{
    ShelfPacker packer;
    int i = 0;
    // After nine rows, 100 x 96 opens a row at 818 + 100 + 2 = 920 and 50 x 50 follows at x 104.
    // 1000 x 5 fits neither beside them nor in a row at 920 + 96 + 2 = 1018, where it would end at
    // 1023. So it goes to (2, 2), marked recycled, and the next item follows at 1004.
    for (const PackStep& step : GetParam().steps) {
        // A 1020-tall item fits only at y = 2, so once a row exists it recycles at once. The 5 x 5
        // after it recycles too: that row is full to x = 1022, and a row below would start at
        // 1024.
        ShelfPacker::Placement at = packer.place(step.w, step.h);
        EXPECT_EQ(at.x, step.x) << "step " << i;
        EXPECT_EQ(at.y, step.y) << "step " << i;
        EXPECT_EQ(at.recycled, step.recycled) << "step " << i;
        ++i;
    }
}

// Fills rows of 100 x 100 down to y = 926 (nine rows of ten), so the next row would end at 1028.
static std::vector<PackStep> nine_full_rows()
{
    // Each cell is 100 pixels plus a 2-pixel gap, so column col starts at 2 + 102 * col and row
    // row at 2 + 102 * row; the ninth row starts at 818.
    std::vector<PackStep> steps;
    for (std::uint32_t row = 0; row < 9; ++row)
        for (std::uint32_t col = 0; col < 10; ++col)
            steps.push_back({ 100, 100, 2 + col * 102, 2 + row * 102, false });
    return steps;
}

// Appends to a copy, so several cases can share nine_full_rows.
static std::vector<PackStep> with(std::vector<PackStep> steps, std::initializer_list<PackStep> more)
{
    steps.insert(steps.end(), more);
    return steps;
}

// A 2-pixel gap precedes each item, so a second item starts at 2 + 100 + 2 = 104. A new row starts
// 2 below the row's tallest item: after heights 20 and 35 it is at 2 + 35 + 2 = 39. An item may
// end exactly at 1022 but not past it.
INSTANTIATE_TEST_SUITE_P(Cases, ShelfPackerTable,
    ::testing::Values(PackCase { "first_two_in_a_row", { { 100, 20, 2, 2, false }, { 100, 20, 104, 2, false } } },
        PackCase { "past_1022_opens_a_row_below_the_tallest",
            { { 100, 20, 2, 2, false }, { 800, 35, 104, 2, false }, { 200, 10, 2, 39, false } } },
        PackCase { "ending_exactly_at_1022_stays_in_the_row",
            { { 500, 10, 2, 2, false }, { 518, 10, 504, 2, false }, { 1, 1, 2, 14, false } } },
        PackCase { "full_width_item_then_next_row", { { 1020, 5, 2, 2, false }, { 1020, 1020 - 7, 2, 9, false } } },
        PackCase { "a_row_that_would_pass_1022_recycles_to_the_corner",
            with(nine_full_rows(),
                { { 100, 96, 2, 920, false }, { 50, 50, 104, 920, false }, { 1000, 5, 2, 2, true },
                    { 10, 10, 1004, 2, false } }) },
        PackCase { "tall_item_recycles_at_once_when_below_the_first_row",
            { { 10, 10, 2, 2, false }, { 1020, 1020, 2, 2, true }, { 5, 5, 2, 2, true } } }),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

// An atlas with no fonts in use: entries are inserted directly.
class AtlasTest : public ::testing::Test {
protected:
    // The queue the atlas appends uploads to; tests read positions and the reset flag from it.
    AtlasUploadQueue uploads;
    GlyphAtlas atlas { uploads, FontLibrary::process() };

    // Keys differ only in the first field, so n alone tells entries apart.
    static GlyphKey key(std::uint64_t n) { return GlyphKey { n, 44, 0, 0, 1 }; }
    GlyphEntry insert(std::uint64_t n, std::uint32_t w, std::uint32_t h, float ascent = 9)
    {
        // One coverage byte per pixel, w * h in all.
        return atlas.insert(key(n), w, h, std::vector<std::uint8_t>(std::size_t(w) * h, 0x80), ascent);
    }
};

TEST_F(AtlasTest, EntryIsTheRectangleInTextureAndPointUnits)
{
    // At scale 2 a point spans two pixels: 100 x 20 pixels give 50 x 10 points, and 31 x 7 give
    // 15.5 x 3.5.
    atlas.set_scale(2);
    GlyphEntry first = insert(1, 100, 20, 11.22f);
    GlyphEntry second = insert(2, 31, 7);
    // u, v, du and dv are pixel positions and sizes divided by 1024; the last field is the ascent
    // passed in.
    EXPECT_EQ(first, (GlyphEntry { 2 / 1024.f, 2 / 1024.f, 100 / 1024.f, 20 / 1024.f, 50, 10, 11.22f }));
    EXPECT_EQ(second, (GlyphEntry { 104 / 1024.f, 2 / 1024.f, 31 / 1024.f, 7 / 1024.f, 15.5f, 3.5f, 9 }))
        << "width and height are device pixels divided by the scale";
    ASSERT_EQ(uploads.uploads.size(), 2u);
    // The second upload starts at 2 + 100 + 2 = 104 and carries exactly its 31 * 7 coverage bytes.
    EXPECT_EQ(uploads.uploads[1].x, 104u);
    EXPECT_EQ(uploads.uploads[1].w, 31u);
    EXPECT_EQ(uploads.uploads[1].bytes.size(), 31u * 7u);
    ASSERT_NE(atlas.find_entry(key(2)), nullptr);
    EXPECT_EQ(*atlas.find_entry(key(2)), second);
}

TEST_F(AtlasTest, RefusesWhatCannotLieInsideTheTexture)
{
    atlas.set_scale(1);
    struct Case {
        std::uint32_t w, h;
    };
    // 1020 is 1024 less a 2-pixel gap on each side, so 1021 is refused; zero sizes are refused as
    // well.
    for (Case c : { Case { 1021, 10 }, Case { 10, 1021 }, Case { 0, 10 }, Case { 10, 0 }, Case { 5000, 5000 } }) {
        EXPECT_TRUE(insert(7, c.w, c.h).is_zero()) << c.w << "x" << c.h << " must be refused, never written";
        EXPECT_TRUE(uploads.uploads.empty());
        EXPECT_EQ(atlas.find_entry(key(7)), nullptr);
    }
    EXPECT_FALSE(insert(8, 1020, 1020).is_zero()) << "1020 is the largest that fits between the gaps";
    // Refusals never reset the atlas.
    EXPECT_EQ(atlas.generation(), 0u);
}

TEST_F(AtlasTest, FullAtlasEmptiesCachesKeepsQueuedUploadsAndMovesGeneration)
{
    atlas.set_scale(1);
    // Rows: 1000 x 600 at y = 2, then 1000 x 400 at 2 + 600 + 2 = 604.
    insert(1, 1000, 600);
    atlas.store_width(key(50), 12.5f);
    insert(2, 1000, 400); // lands at y = 604 and would end at 1004
    EXPECT_EQ(atlas.generation(), 0u);
    // Cleared, so the check below sees only the flag this reset sets.
    uploads.reset = false;

    // A row at 1004 + 2 = 1006 would end at 1036, past 1022, so the atlas resets and places this
    // item at (2, 2).
    GlyphEntry third = insert(3, 1000, 30);
    EXPECT_EQ(third.u * 1024, 2);
    EXPECT_EQ(third.v * 1024, 2) << "the glyph that did not fit lands at (2, 2)";
    EXPECT_EQ(atlas.generation(), 1u) << "entries handed out before now point at space about to be overwritten";
    EXPECT_EQ(atlas.find_entry(key(1)), nullptr);
    EXPECT_EQ(atlas.find_entry(key(2)), nullptr);
    EXPECT_FALSE(atlas.find_width(key(50)).has_value()) << "the width cache is emptied too";
    EXPECT_NE(atlas.find_entry(key(3)), nullptr);
    // Both earlier uploads and the new one: the reset does not discard what was already queued.
    EXPECT_EQ(uploads.uploads.size(), 3u) << "uploads queued before the reset stay queued";
    EXPECT_TRUE(uploads.reset);
}

TEST_F(AtlasTest, ColourPicturesArePackedInTheQuarterTallColourTexture)
{
    atlas.set_scale(1);
    // Inserts with a colour picture of four bytes per pixel alongside the coverage.
    const auto insert_colour = [&](std::uint64_t n, std::uint32_t w, std::uint32_t h) {
        return atlas.insert(key(n), w, h, std::vector<std::uint8_t>(std::size_t(w) * h, 0x80), 9,
            std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0x40));
    };
    // A plain 600-pixel item comes first, so the coverage and colour positions differ.
    insert(1, 600, 40);
    const GlyphEntry bell = insert_colour(2, 100, 30);
    ASSERT_EQ(uploads.uploads.size(), 2u);
    const AtlasUpload& upload = uploads.uploads[1];
    EXPECT_EQ(upload.x, 604u) << "the coverage shares the atlas with plain lines";
    EXPECT_EQ(upload.colour_x, 2u) << "the colours have a space of their own";
    EXPECT_EQ(upload.colour_y, 2u);
    // The fragment stage samples the colours at (u, 4 v) + the offset, scaled to the texture.
    EXPECT_EQ((bell.u + bell.colour_u) * colour_texture_width, 2.0f);
    EXPECT_EQ((bell.v * 4 + bell.colour_v) * colour_texture_height, 2.0f);
    const Instance glyph = glyph_instance({ 0, 0, 100, 30 }, bell, { 1, 1, 1, 1 });
    // A colour entry's instance has radii[0] set to 1 and its colour offsets in radii[1] and
    // radii[2].
    EXPECT_EQ(glyph.radii[0], 1.0f);
    EXPECT_EQ(glyph.radii[1], bell.colour_u);
    EXPECT_EQ(glyph.radii[2], bell.colour_v);

    // colour_max_height limits colour inserts only.
    EXPECT_TRUE(insert_colour(3, 10, colour_max_height + 1).is_zero()) << "taller than the colour texture";
    EXPECT_FALSE(insert(4, 10, colour_max_height + 1).is_zero()) << "a plain line that tall still fits";

    // Below the bell's row, rows of 100 start at 34 and 136; the next would pass 254: both
    // spaces start again.
    insert_colour(5, 1000, 100);
    insert_colour(6, 1000, 100);
    EXPECT_EQ(uploads.uploads.back().colour_y, 136u);
    EXPECT_EQ(atlas.generation(), 0u);
    uploads.reset = false;
    // A third row would start at 136 + 100 + 2 = 238 and end at 338, so both spaces are reset.
    const GlyphEntry third = insert_colour(7, 1000, 100);
    EXPECT_EQ(atlas.generation(), 1u) << "the colour space was full";
    EXPECT_TRUE(uploads.reset);
    EXPECT_EQ(uploads.uploads.back().colour_y, 2u);
    EXPECT_EQ(uploads.uploads.back().y, 2u) << "the atlas is zeroed with it, so it starts again too";
    // With both rectangles at (2, 2), the offsets are zero.
    EXPECT_EQ(third.colour_u, 0.0f);
    EXPECT_EQ(third.colour_v, 0.0f);
    EXPECT_EQ(atlas.find_entry(key(2)), nullptr);
}

TEST_F(AtlasTest, TypefaceSwitchDropsEverythingOnlyWhenItChanges)
{
    atlas.set_scale(1);
    insert(1, 10, 10);
    atlas.store_width(key(2), 3);
    atlas.set_typeface(Typeface::JetBrainsMono);
    EXPECT_EQ(atlas.cached_entries(), 1u) << "the same typeface again keeps all caches";
    EXPECT_EQ(atlas.cached_widths(), 1u);
    EXPECT_EQ(uploads.uploads.size(), 1u);
    EXPECT_EQ(atlas.generation(), 0u);

    // A different typeface drops entries, widths and pending uploads and advances the generation.
    atlas.set_typeface(Typeface::System);
    EXPECT_EQ(atlas.typeface(), Typeface::System);
    EXPECT_EQ(atlas.cached_entries(), 0u);
    EXPECT_EQ(atlas.cached_widths(), 0u);
    EXPECT_TRUE(uploads.uploads.empty()) << "pending uploads of the old face are dropped";
    EXPECT_EQ(atlas.generation(), 1u);
    EXPECT_EQ(insert(3, 10, 10).u * 1024, 2) << "the packer starts again at (2, 2)";
}

TEST_F(AtlasTest, ScaleChangeResetsLikeATypefaceSwitch)
{
    atlas.set_scale(1);
    EXPECT_EQ(atlas.generation(), 0u) << "the first scale has nothing to invalidate";
    insert(1, 10, 10);
    // The same scale again causes no reset.
    atlas.set_scale(1);
    EXPECT_EQ(atlas.cached_entries(), 1u);

    atlas.set_scale(2);
    EXPECT_EQ(atlas.generation(), 1u) << "the key holds no scale, so entries of scale 1 must not serve scale 2";
    EXPECT_EQ(atlas.cached_entries(), 0u);
    EXPECT_TRUE(uploads.uploads.empty());
    // 10 pixels at scale 2 make an entry 5 points wide.
    EXPECT_EQ(insert(2, 10, 10).width, 5.0f);
}

// What a frame builder does: note the generation, ask for every entry, build again when it
// moved. A frame whose first glyphs came from the cache and whose later glyphs filled the
// atlas holds entries that share space (the cached ones are overwritten); the rebuilt frame's
// entries never do.
TEST_F(AtlasTest, FrameThatSawAResetIsBuiltAgainWithoutOverlaps)
{
    atlas.set_scale(1);
    // Earlier frames: the first half of this frame's text at the top, then 22 more rows of
    // 300 x 40, three to a row, down to y = 1008.
    for (std::uint64_t n = 0; n < 6; ++n)
        insert(n, 300, 40);
    // 66 more items make 22 more rows; the last starts at 2 + 23 * 42 = 968 and ends at 1008.
    for (std::uint64_t n = 100; n < 166; ++n)
        insert(n, 300, 40);
    ASSERT_EQ(atlas.generation(), 0u);

    // Copies each entry into out, reading the cache first and inserting on a miss, as a frame
    // builder does.
    auto build_frame = [&](std::vector<GlyphEntry>& out) {
        out.clear();
        for (std::uint64_t n = 0; n < 12; ++n) {
            const GlyphEntry* hit = atlas.find_entry(key(n));
            out.push_back(hit ? *hit : insert(n, 300, 40));
        }
    };
    // Entries overlap when both their u spans and their v spans intersect; spans that only touch
    // do not count.
    auto overlaps = [](const std::vector<GlyphEntry>& entries) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            for (std::size_t j = i + 1; j < entries.size(); ++j) {
                const GlyphEntry& a = entries[i];
                const GlyphEntry& b = entries[j];
                if (a.u < b.u + b.du && b.u < a.u + a.du && a.v < b.v + b.dv && b.v < a.v + a.dv)
                    return true;
            }
        return false;
    };

    std::vector<GlyphEntry> frame;
    std::uint64_t before = atlas.generation();
    // Keys 0 to 5 hit the cache. Key 6 needs a row at 1010 that would end at 1050, so the atlas
    // resets and keys 6 to 11 land from (2, 2) over the copied entries of 0 to 5.
    build_frame(frame);
    ASSERT_NE(atlas.generation(), before) << "the frame's text did not fit below the earlier text";
    EXPECT_TRUE(overlaps(frame)) << "without a rebuild some of the frame's glyphs share space";

    before = atlas.generation();
    // Keys 6 to 11 are now cached in the top two rows, and keys 0 to 5 are inserted in the two
    // rows below, so everything fits.
    build_frame(frame);
    EXPECT_EQ(atlas.generation(), before) << "one rebuild suffices when a frame's text fits the atlas";
    EXPECT_FALSE(overlaps(frame));
}

} // namespace
} // namespace havrel
