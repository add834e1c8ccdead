// The renderer's shortcuts must leave every pixel as the instance's own shading gives it: a solid
// area may only cover pixels a rounded rectangle paints at full coverage, and an instance drawn
// without the clip must lie where the clip's coverage is 1.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/draw_areas.h"
#include "support/shader_oracle.h"

namespace havrel::testing {
namespace {

struct SolidCase {
    std::string name;
    QuadRect box;
    CornerRadii radii;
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
        const std::vector<Instance> list = { rounded_rect_instance(c.box, c.radii, { 0.9f, 0.2f, 0.2f, 1 }) };
        ListAreas unclipped;
        ListAreas clipped;
        compute_draw_areas(list, {}, std::nullopt, c.scale, unclipped, clipped);
        ASSERT_EQ(unclipped.solids.size(), 1u);
        const SolidArea& solid = unclipped.solids[0];
        EXPECT_GE(float(solid.right - solid.left) * float(solid.bottom - solid.top), min_solid_pixels);
        const float aa = 1 / c.scale;
        const float r[4] = { c.radii.top_left, c.radii.top_right, c.radii.bottom_right, c.radii.bottom_left };
        float worst = -1e9f;
        for (int y = solid.top; y < solid.bottom; ++y) {
            for (int x = solid.left; x < solid.right; ++x) {
                const float px = (float(x) + 0.5f) / c.scale - (c.box.x + c.box.w / 2);
                const float py = (float(y) + 0.5f) / c.scale - (c.box.y + c.box.h / 2);
                worst = std::max(worst, box_distance(px, py, c.box.w / 2, c.box.h / 2, r));
            }
        }
        // Full coverage needs d <= -aa / 2; the solid area keeps a whole aa away.
        EXPECT_LE(worst, -aa);
    }
}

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

TEST(DrawAreas, OnlyInstancesAwayFromTheClipsEdgeAreInsideIt)
{
    const ShellClip clip { 28, 16, 324, 33, 8, 10, 0 };
    struct Case {
        std::string name;
        QuadRect box;
        bool inside;
    };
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
    compute_draw_areas({}, list, clip, 2, unclipped, clipped);
    ASSERT_EQ(clipped.inside_clip.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(clipped.inside_clip[k] != 0, cases[k].inside) << cases[k].name;

    // Without a clip nothing is marked.
    compute_draw_areas({}, list, std::nullopt, 2, unclipped, clipped);
    EXPECT_EQ(std::count(clipped.inside_clip.begin(), clipped.inside_clip.end(), 1), 0);
}

} // namespace
} // namespace havrel::testing
