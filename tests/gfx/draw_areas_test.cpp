// The renderer's shortcuts must leave every pixel as the instance's own shading gives it: a solid
// area may only cover pixels a rounded rectangle paints at full coverage, and an instance drawn
// without the clip must lie where the clip's coverage is 1.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/draw_areas.h"
#include "support/shader_oracle.h"

namespace havrel::testing {
namespace {

// Checks compute_draw_areas, add_list_damage and redraw_rects against values worked out by hand,
// using instance lists built with the support helpers. compute_draw_areas takes an unclipped list,
// a clipped list, an optional clip and a scale, and fills one ListAreas for each list. Its
// per-instance bounds feed add_list_damage, which compares a previous list with a current one and
// appends point rectangles. redraw_rects turns such rectangles into device-pixel rectangles that
// do not overlap, within a 200 x 100 drawable. Solid areas are checked pixel by pixel against the
// shader oracle's box_distance.
struct SolidCase {
    std::string name;
    // Box as x, y, width, height in points; the centre used below is x + w / 2, y + h / 2.
    QuadRect box;
    CornerRadii radii;
    // Device pixels per point; the anti-aliasing ramp below is taken as aa = 1 / scale points.
    float scale;
};

TEST(DrawAreas, SolidAreasCoverOnlyPixelsAnOpaqueRectanglePaintsWhole)
{
    const std::vector<SolidCase> cases = {
        { "square corners", { 16, 60, 44, 30 }, {}, 2 },
        { "shell with flat top", { 28, 16, 324, 33 }, { 0, 0, 10, 10 }, 2 },
        { "round corners at scale 1", { 6, 6, 388, 212 }, CornerRadii::all(16), 1 },
        { "uneven corners off the pixel grid", { 70.25f, 60.5f, 144, 90 }, { 0, 6, 15, 3 }, 2 },
        { "wide pill", { 10.3f, 20.7f, 300, 40 }, CornerRadii::all(20), 1.5f },
        { "tall pill", { 10, 20, 40, 300 }, CornerRadii::all(20), 2 },
    };
    for (const SolidCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The list holds a single opaque instance, so any solid area must be this one; an alpha of
        // 1 is what makes it a candidate at all.
        const std::vector<Instance> list = { rounded_rect_instance(c.box, c.radii, { 0.9f, 0.2f, 0.2f, 1 }) };
        ListAreas unclipped;
        ListAreas clipped;
        // No clipped list and no clip, so only unclipped receives results.
        compute_draw_areas(list, {}, std::nullopt, c.scale, unclipped, clipped);
        ASSERT_EQ(unclipped.solids.size(), 1u);
        const SolidArea& solid = unclipped.solids[0];
        // The area is in whole device pixels and must reach min_solid_pixels to count.
        EXPECT_GE(float(solid.right - solid.left) * float(solid.bottom - solid.top), min_solid_pixels);
        const float aa = 1 / c.scale;
        // The four radii in the order this array passes them to box_distance.
        const float r[4] = { c.radii.top_left, c.radii.top_right, c.radii.bottom_right, c.radii.bottom_left };
        // Largest signed distance over the area; it starts far below any real value so the first
        // pixel sets it.
        float worst = -1e9f;
        for (int y = solid.top; y < solid.bottom; ++y) {
            for (int x = solid.left; x < solid.right; ++x) {
                // Centre of device pixel x mapped back to points and made relative to the box
                // centre. For example, at scale 2 with box x 16 and w 44, x = 40 gives 40.5 / 2 -
                // 38 = -17.75.
                const float px = (float(x) + 0.5f) / c.scale - (c.box.x + c.box.w / 2);
                const float py = (float(y) + 0.5f) / c.scale - (c.box.y + c.box.h / 2);
                // box_distance is negative inside the rounded rectangle, so the largest value
                // belongs to the pixel nearest the edge.
                worst = std::max(worst, box_distance(px, py, c.box.w / 2, c.box.h / 2, r));
            }
        }
        // Full coverage needs d <= -aa / 2; the solid area keeps a whole aa away.
        EXPECT_LE(worst, -aa);
    }
}

// Each instance misses one condition: the first is half transparent, the second is opaque but only
// 20 x 20 points, the third is an inner stroke and the fourth is a gradient. None of them may
// yield a solid area.
TEST(DrawAreas, NoSolidAreaForTranslucentSmallOrOtherKinds)
{
    const std::vector<Instance> list = {
        rounded_rect_instance({ 0, 0, 200, 100 }, CornerRadii::all(8), { 1, 1, 1, 0.5f }),
        rounded_rect_instance({ 0, 0, 20, 20 }, CornerRadii::all(2), { 1, 1, 1, 1 }),
        inner_stroke_instance({ 0, 0, 200, 100 }, CornerRadii::all(8), 2, 0, { 1, 1, 1, 1 }),
        gradient_instance({ 0, 0, 200, 100 }, { 1, 1, 1, 1 }, { 1, 1, 1, 1 }),
    };
    ListAreas unclipped;
    ListAreas clipped;
    compute_draw_areas(list, {}, std::nullopt, 2, unclipped, clipped);
    EXPECT_TRUE(unclipped.solids.empty());
}

// Instances whose every colour has alpha 0 get empty bounds, and add_list_damage then reports no
// change to them.
TEST(DrawAreas, InstancesThatPaintNothingHaveNoBoundsAndChangeNothing)
{
    // Kept as a named copy; its entry in after is changed below.
    Instance moved = rounded_rect_instance({ 10, 10, 30, 5 }, CornerRadii::all(2.5f), { 1, 1, 1, 0 });
    // Index 0 is visible at half alpha. Indices 1 to 4 are a rectangle, glyph, arc and gradient
    // with alpha 0 in every colour. Index 5 is a gradient whose second colour has alpha 0.5, so it
    // paints.
    const std::vector<Instance> before = {
        rounded_rect_instance({ 0, 0, 200, 100 }, CornerRadii::all(8), { 1, 1, 1, 0.5f }),
        moved,
        glyph_instance({ 20, 20, 10, 10 }, 0, 0, 0.01f, 0.01f, { 1, 1, 1, 0 }),
        arc_instance({ 40, 40, 20, 20 }, 6, 8, 0, 3, { 1, 0, 0, 0 }),
        gradient_instance({ 60, 0, 20, 20 }, { 1, 1, 1, 0 }, { 0, 0, 0, 0 }),
        gradient_instance({ 90, 0, 20, 20 }, { 1, 1, 1, 0 }, { 0, 0, 0, 0.5f }),
    };
    ListAreas areas;
    ListAreas none;
    compute_draw_areas(before, {}, std::nullopt, 2, areas, none);
    EXPECT_FALSE(areas.areas[0].bounds.empty());
    for (std::size_t k = 1; k < 5; ++k)
        EXPECT_TRUE(areas.areas[k].bounds.empty()) << "instance " << k;
    EXPECT_FALSE(areas.areas[5].bounds.empty()) << "a gradient towards a visible colour";

    // A transparent rectangle that grows damages nothing; one that shows damages its bounds.
    std::vector<Instance> after = before;
    // Widens the invisible rectangle from 30 to 60 points; with alpha still 0, both the old and
    // the new bounds are empty, so there is no damage.
    after[1].size[0] = 60;
    ListAreas after_areas;
    compute_draw_areas(after, {}, std::nullopt, 2, after_areas, none);
    std::vector<PointRect> damage;
    add_list_damage(before, areas.areas, after, after_areas.areas, damage);
    EXPECT_TRUE(damage.empty());
    // Now visible: the old bounds are empty and the new ones span x 10 to 10 + 60 = 70 and y 10 to
    // 10 + 5 = 15, the single expected rectangle.
    after[1].color[3] = 0.1f;
    compute_draw_areas(after, {}, std::nullopt, 2, after_areas, none);
    // damage is still empty from the first call, so it holds only this call's rectangle.
    add_list_damage(before, areas.areas, after, after_areas.areas, damage);
    EXPECT_EQ(damage, (std::vector<PointRect> { { 10, 10, 70, 15 } }));
}

// A clipped instance is marked inside_clip only when all of it lies where the clip's coverage is
// 1, which lets it be drawn without the clip.
TEST(DrawAreas, OnlyInstancesAwayFromTheClipsEdgeAreInsideIt)
{
    // The first four numbers match the 'shell with flat top' box of the solid cases.
    const ShellClip clip { 28, 16, 324, 33, 8, 10, 0 };
    struct Case {
        std::string name;
        QuadRect box;
        bool inside;
    };
    // The 0.3-point offset of 'within the edge ramp' is less than one device pixel at scale 2, so
    // that box still meets partial coverage.
    const std::vector<Case> cases = {
        { "ring in the straight part", { 36.2f, 18.2f, 20.6f, 20.6f }, true },
        { "dot in the middle", { 180, 30, 4, 4 }, true },
        { "touching the top edge", { 100, 16, 10, 10 }, false },
        { "within the edge ramp", { 100, 16.3f, 10, 10 }, false },
        { "in the rounded top-left corner", { 29, 17, 6, 6 }, false },
        { "beyond the clip", { 340, 20, 30, 10 }, false },
        { "covering the clip", { 0, 0, 400, 80 }, false },
    };
    std::vector<Instance> list;
    for (const Case& c : cases)
        list.push_back(rounded_rect_instance(c.box, CornerRadii::all(1), { 1, 1, 1, 0.5f }));
    ListAreas unclipped;
    ListAreas clipped;
    // The first list is empty and every instance goes to the clipped list; inside_clip holds one
    // flag per clipped instance, in order.
    compute_draw_areas({}, list, clip, 2, unclipped, clipped);
    ASSERT_EQ(clipped.inside_clip.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(clipped.inside_clip[k] != 0, cases[k].inside) << cases[k].name;

    // Without a clip nothing is marked.
    compute_draw_areas({}, list, std::nullopt, 2, unclipped, clipped);
    EXPECT_EQ(std::count(clipped.inside_clip.begin(), clipped.inside_clip.end(), 1), 0);
}

// One redraw_rects call: damage in points, its scale and rectangle limit, and the expected device
// rectangles as x, y, w, h.
struct RedrawCase {
    std::string name;
    std::vector<PointRect> damage;
    float scale;
    std::size_t max_rects;
    std::vector<PixelRect> expected; // in any order
    // grid is the step that small rectangles are snapped outward to; grid_pixels is the area above
    // which a rectangle keeps its edges. A grid of 1 makes snapping change nothing.
    int grid = 1;
    std::int64_t grid_pixels = 0;
};

TEST(DrawAreas, DamageIsRedrawnAsFewRectanglesThatDoNotOverlap)
{
    // Each rectangle first grows by one device pixel on every side. At scale 1, {10,10,14,14}
    // becomes 9..15, giving {9, 9, 6, 6}. At scale 2, {10.25,10,14,14.5} is 20.5..28 by 20..29,
    // which widens to 19..29 by 19..30.
    const std::vector<RedrawCase> cases = {
        { "nothing", {}, 1, 8, {} },
        { "two far corners stay apart, a pixel of slack each", { { 10, 10, 14, 14 }, { 180, 90, 184, 94 } }, 1, 8,
            { { 9, 9, 6, 6 }, { 179, 89, 6, 6 } } },
        { "at scale 2 in device pixels", { { 10.25f, 10, 14, 14.5f } }, 2, 8, { { 19, 19, 10, 11 } } },
        { "overlapping ones are joined", { { 10, 10, 20, 20 }, { 15, 15, 30, 25 } }, 1, 8, { { 9, 9, 22, 17 } } },
        { "touching ones are joined", { { 10, 10, 20, 20 }, { 22, 10, 30, 20 } }, 1, 8, { { 9, 9, 22, 12 } } },
        { "a join that reaches a third joins it too",
            { { 10, 10, 20, 20 }, { 40, 10, 50, 20 }, { 18, 30, 42, 34 }, { 19, 18, 21, 32 } }, 1, 8,
            { { 9, 9, 42, 26 } } },
        { "over the limit the nearest are joined first",
            { { 10, 10, 12, 12 }, { 16, 10, 18, 12 }, { 100, 10, 102, 12 }, { 180, 90, 182, 92 } }, 1, 3,
            { { 9, 9, 10, 4 }, { 99, 9, 4, 4 }, { 179, 89, 4, 4 } } },
        { "cut to the drawable", { { -20, -20, 5, 5 }, { 195, 95, 260, 160 }, { 300, 10, 320, 20 } }, 1, 8,
            { { 0, 0, 6, 6 }, { 194, 94, 6, 6 } } },
        { "small ones on the grid, a large one as it is", { { 10, 10, 14, 14 }, { 100, 20, 190, 90 } }, 1, 8,
            { { 8, 8, 8, 8 }, { 99, 19, 92, 72 } }, 4, 64 * 64 },
        { "on the grid where the drawable ends", { { 195, 95, 199, 99 } }, 1, 8, { { 192, 92, 8, 8 } }, 4, 64 * 64 },
        { "ones that meet on the grid are joined", { { 10, 10, 12, 12 }, { 15, 10, 17, 12 } }, 1, 8,
            { { 8, 8, 12, 8 } }, 4, 64 * 64 },
    };
    // Touching counts as joining: 9..21 and 21..31 become 9..31. With a limit of 3, the two dots 4
    // points apart are joined while the far ones stay apart.
    for (const RedrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rectangles are cut to the 200 x 100 drawable, so {-20,-20,5,5} becomes 0..6 and one
        // wholly past x = 200 vanishes. With grid 4, {10,10,14,14} widens to 9..15 and snaps to
        // 8..16. The large one's 92 x 72 = 6624 pixels exceed 64 * 64, so it keeps its edges.
        std::vector<PixelRect> rects = redraw_rects(c.damage, c.scale, 200, 100, c.max_rects, c.grid, c.grid_pixels);
        const auto order
            = [](const PixelRect& a, const PixelRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
        std::vector<PixelRect> expected = c.expected;
        std::sort(rects.begin(), rects.end(), order);
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(rects, expected);
        for (std::size_t a = 0; a < rects.size(); ++a) {
            for (std::size_t b = a + 1; b < rects.size(); ++b) {
                // Spans are half open, so rectangles that only share an edge count as apart.
                const bool apart = rects[a].x + rects[a].w <= rects[b].x || rects[b].x + rects[b].w <= rects[a].x
                    || rects[a].y + rects[a].h <= rects[b].y || rects[b].y + rects[b].h <= rects[a].y;
                EXPECT_TRUE(apart) << a << " and " << b << " overlap";
            }
        }
    }
}

// Uses the default limit and grid; joining may merge dots but must never leave one uncovered.
TEST(DrawAreas, ManyDamagedRectanglesAreJoinedIntoFewThatCoverThemAll)
{
    // Two hundred dots apart on a 20 x 10 grid.
    std::vector<PointRect> damage;
    for (int row = 0; row < 10; ++row) {
        for (int column = 0; column < 20; ++column)
            damage.push_back(
                { float(column) * 9.5f + 2, float(row) * 9 + 2, float(column) * 9.5f + 5, float(row) * 9 + 5 });
    }
    // The dots span x 2 to 185.5 and y 2 to 86, all inside the 200 x 100 drawable.
    const std::vector<PixelRect> rects = redraw_rects(damage, 1, 200, 100);
    EXPECT_LE(rects.size(), max_redraw_rects);
    EXPECT_GE(rects.size(), 2u) << "not one rectangle around everything";
    for (const PointRect& d : damage) {
        // At scale 1 a point is a pixel, so each dot plus one pixel of slack on every side must
        // sit within a single rectangle.
        const bool covered = std::any_of(rects.begin(), rects.end(), [&](const PixelRect& r) {
            return float(r.x) <= d.left - 1 && d.right + 1 <= float(r.x + r.w) && float(r.y) <= d.top - 1
                && d.bottom + 1 <= float(r.y + r.h);
        });
        EXPECT_TRUE(covered) << "the dot at " << d.left << ", " << d.top;
    }
}

// add_list_damage matches unchanged instances across an insertion, so only changed, shown or gone
// instances add their bounds, in list order.
TEST(DrawAreas, DamageFollowsInstancesShownAndGoneBetweenUnchangedOnes)
{
    // A row of dots; between frames the first dot fades, two dots are shown after the third and
    // the last one fades: only those are damage, not everything between the first and the last.
    std::vector<Instance> previous;
    for (int i = 0; i < 10; ++i)
        previous.push_back(rounded_rect_instance({ float(i) * 20, 0, 10, 10 }, {}, { 1, 1, 1, 1 }));
    std::vector<Instance> current = previous;
    current.front().color[3] = 0.5f;
    current.back().color[3] = 0.5f;
    // Inserting at 3 and then at 4 puts the new dots at indices 3 and 4 and shifts old dots 3 to 9
    // up by two, so the faded last dot becomes index 11.
    current.insert(current.begin() + 3, rounded_rect_instance({ 60, 30, 10, 10 }, {}, { 1, 0, 0, 1 }));
    current.insert(current.begin() + 4, rounded_rect_instance({ 80, 30, 10, 10 }, {}, { 1, 0, 0, 1 }));
    ListAreas before;
    ListAreas after;
    ListAreas none;
    compute_draw_areas(previous, {}, std::nullopt, 1, before, none);
    compute_draw_areas(current, {}, std::nullopt, 1, after, none);
    std::vector<PointRect> damage;
    add_list_damage(previous, before.areas, current, after.areas, damage);
    const std::vector<PointRect> expected
        = { after.areas[0].bounds, after.areas[3].bounds, after.areas[4].bounds, after.areas[11].bounds };
    EXPECT_EQ(damage, expected);

    // The other way round the two dots are gone.
    damage.clear();
    // Swapping the lists turns the inserted dots into removed ones; the same rectangles are
    // expected, since after's indices still name them.
    add_list_damage(current, after.areas, previous, before.areas, damage);
    EXPECT_EQ(damage, expected);

    // One instance moved in lists of one length: where it was and where it is.
    std::vector<Instance> moved = previous;
    // Same length, one dot moved 40 points down: the damage is its old bounds followed by its new
    // ones.
    moved[5].pos[1] += 40;
    ListAreas moved_areas;
    compute_draw_areas(moved, {}, std::nullopt, 1, moved_areas, none);
    damage.clear();
    add_list_damage(previous, before.areas, moved, moved_areas.areas, damage);
    EXPECT_EQ(damage, (std::vector<PointRect> { before.areas[5].bounds, moved_areas.areas[5].bounds }));
}

} // namespace
} // namespace havrel::testing
