// Glows, perimeter points and perimeter trails.
#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "ui/instance_expect.h"
#include "ui/paint_shapes.h"

namespace havrel {
namespace {

using testing::expect_instances;
using testing::expect_instances_near;
using testing::make_instance;

TEST(PaintGlow, BlursAroundTheDotOnlyWhenItHasAMarginAndAlpha)
{
    const Rgba colour { 0.2f, 0.4f, 0.6f, 1 };
    const Rgba glow { 0.2f, 0.4f, 0.6f, 0.3f };
    struct Case {
        const char* name;
        float dot;
        float glow_size;
        float alpha;
        std::vector<Instance> want;
    };
    // The expected quad is the dot's corner (10, 20) less the extent, with side dot + 2·extent: 6
    // + 2·3 = 12 and 2 + 2·1 = 4. The rgb comes from colour and the alpha from the argument.
    const Case cases[] = {
        // margin 3, sigma 1, extent 3; radius clamp(0.42 x 6) = 2.52
        { "margin 3", 6, 12, 0.3f,
            { make_instance(
                InstanceKind::Blur, { 7, 17, 12, 12 }, { 2.52f, 2.52f, 2.52f, 2.52f }, glow, { 6, 6, 1, 3 }) } },
        // margin 0.5, sigma 1/6, extent ceil(0.5) = 1
        { "a thin margin still reaches one point", 2, 3, 0.3f,
            { make_instance(
                InstanceKind::Blur, { 9, 19, 4, 4 }, { 1.1f, 1.1f, 1.1f, 1.1f }, glow, { 2, 2, 0.5f / 3, 1 }) } },
        { "glow no larger than the dot", 6, 6, 0.3f, {} },
        { "glow smaller than the dot", 6, 4, 0.3f, {} },
        { "alpha 0", 6, 12, 0, {} },
        { "negative alpha", 6, 12, -1, {} },
    };
    for (const Case& c : cases) {
        std::vector<Instance> out;
        push_glow(out, 10, 20, colour, c.dot, c.glow_size, c.alpha);
        expect_instances(out, c.want, c.name);
    }
}

constexpr float half_pi = std::numbers::pi_v<float> / 2;

TEST(PaintPerimeter, WalksClockwiseFromTheLeftEndOfTheTopEdge)
{
    // The segments start with the straight top, 100 - 2·10 = 80, and then alternate an arc with a
    // straight edge going clockwise. The sides are 40 - 20 = 20.
    const CornerRadii radii = CornerRadii::all(10);
    const QuadRect box { 0, 0, 100, 40 };
    const PerimeterSegments segments = perimeter_segments(box, radii);
    const float arc = 10 * half_pi;
    EXPECT_EQ(segments, (PerimeterSegments { 80, arc, 20, arc, 80, arc, 20, arc }));
    const float perimeter = 200 + 4 * arc;
    // The offset of each arc's midpoint from its corner centre along both axes, r·cos 45°.
    const float s = std::sqrt(0.5f) * 10;
    struct Case {
        const char* name;
        float distance;
        PointF want;
    };
    // Distances wrap modulo the perimeter. -arc/2 therefore lands in the middle of the last
    // segment, the top-left arc.
    const Case cases[] = {
        { "start", 0, { 10, 0 } },
        { "end of the top edge", 80, { 90, 0 } },
        { "middle of the top-right arc", 80 + arc / 2, { 90 + s, 10 - s } },
        { "down the right edge", 80 + arc + 5, { 100, 15 } },
        { "middle of the bottom-right arc", 100 + 1.5f * arc, { 90 + s, 30 + s } },
        { "along the bottom edge, leftwards", 100 + 2 * arc + 30, { 60, 40 } },
        { "middle of the bottom-left arc", 180 + 2.5f * arc, { 10 - s, 30 + s } },
        { "up the left edge", 180 + 3 * arc + 5, { 0, 25 } },
        { "middle of the top-left arc", 200 + 3.5f * arc, { 10 - s, 10 - s } },
        { "one lap wraps to the start", perimeter + 80, { 90, 0 } },
        { "a negative distance counts back from the end", -arc / 2, { 10 - s, 10 - s } },
    };
    for (const Case& c : cases) {
        PointF p = rounded_rect_point_at({ 0, 0 }, 100, 40, radii, segments, perimeter, c.distance);
        EXPECT_NEAR(p.x, c.want.x, 1e-3) << c.name;
        EXPECT_NEAR(p.y, c.want.y, 1e-3) << c.name;
    }

    // A circle has no straight segments: they are skipped, so distance 0 is still the top.
    const CornerRadii round = CornerRadii::all(20);
    const PerimeterSegments circle = perimeter_segments({ 0, 0, 40, 40 }, round);
    float circumference = 0;
    for (float v : circle)
        circumference += v;
    // The start is the left end of the top edge, x = r = 20, which on a circle is its top.
    PointF top = rounded_rect_point_at({ 0, 0 }, 40, 40, round, circle, circumference, 0);
    PointF right = rounded_rect_point_at({ 0, 0 }, 40, 40, round, circle, circumference, circumference / 4);
    EXPECT_NEAR(top.x, 20, 1e-4);
    EXPECT_NEAR(top.y, 0, 1e-4);
    EXPECT_NEAR(right.x, 40, 1e-4) << "a quarter turn is the rightmost point";
    EXPECT_NEAR(right.y, 20, 1e-4);
}

// Trail ends in absolute coordinates.
PointF tail(const Instance& i)
{
    // Line instances keep their ends in radii as offsets from pos: [0, 1] is the tail and [2, 3]
    // the head.
    return { i.pos[0] + i.radii[0], i.pos[1] + i.radii[1] };
}
PointF head(const Instance& i)
{
    return { i.pos[0] + i.radii[2], i.pos[1] + i.radii[3] };
}

void expect_point(PointF got, PointF want, const std::string& why)
{
    EXPECT_NEAR(got.x, want.x, 1e-3) << why;
    EXPECT_NEAR(got.y, want.y, 1e-3) << why;
}

// A 102 x 42 box with a 2 pt stroke: the inset path is (1, 1, 100, 40), perimeter 280.
TEST(PaintTrail, LengthIsTheFractionOfThePerimeterWithinItsLimits)
{
    struct Case {
        const char* name;
        float fraction;
        std::size_t pieces;
        PointF head;
    };
    // The expected lengths fit clamp(fraction, 0.04, 0.9) × 280: 11.2, 140 and 252. That gives
    // ceil(length / 3) = 4, 47 and 84 pieces, the last capped at 72. For the heads: 11.2 along the
    // top is (12.2, 1); 140 is 100 across the top plus 40 down the right; 252 is 240 round to the
    // bottom-left corner plus 12 up, reaching (1, 29).
    const Case cases[] = {
        { "fraction 0 draws 4 % (11.2 pt)", 0, 4, { 12.2f, 1 } },
        { "fraction 0.5 draws 140 pt", 0.5f, 47, { 101, 41 } },
        { "fraction 1 draws 90 % (252 pt)", 1, 72, { 1, 29 } },
    };
    for (const Case& c : cases) {
        std::vector<Instance> out;
        // Empty radii give square corners, so the inset path's perimeter is 2·(100 + 40).
        push_perimeter_trail(out, { 0, 0, 102, 42 }, {}, { { 1, 0.5f, 0, 0.8f }, 2, 0, c.fraction });
        ASSERT_EQ(out.size(), c.pieces) << c.name << ": ceil(length / 3) pieces, at most 72";
        expect_point(tail(out.front()), { 1, 1 }, std::string(c.name) + ": the tail at phase 0");
        expect_point(head(out.back()), c.head, std::string(c.name) + ": the head, clockwise");
    }
}

TEST(PaintTrail, PiecesAreRoundCappedLinesFadingTowardsTheHead)
{
    std::vector<Instance> out;
    const Rgba colour { 1, 0.5f, 0, 0.8f };
    // 11.2 pt in 4 pieces gives 2.8 pt each. For the first piece the expected alpha is 0.8 × (0.22
    // + 0.78 × 0.15625) ≈ 0.27.
    push_perimeter_trail(out, { 0, 0, 102, 42 }, {}, { colour, 2, 0, 0 });
    ASSERT_EQ(out.size(), 4u);
    // Piece 1 runs from (1, 1) to (3.8, 1); pad = 1 + 1.
    expect_instances_near({ out[0] },
        { make_instance(InstanceKind::Line, { -1, -1, 6.8f, 4 }, { 2, 2, 4.8f, 2 },
            { 1, 0.5f, 0, 0.8f * (0.22f + 0.78f * (0.25f * 0.25f * 2.5f)) }, { 1, 0, 0, 0 }) },
        1e-5f, "pos = the ends' minimum less the pad, size = their span plus two pads, uv.x = half width");
    // Starting at 0 only requires the first piece to have some alpha.
    float last_alpha = 0;
    for (const Instance& i : out) {
        EXPECT_GT(i.color[3], last_alpha) << "alpha rises towards the head";
        last_alpha = i.color[3];
    }
    EXPECT_FLOAT_EQ(out.back().color[3], 0.8f) << "the head has the full alpha";
    EXPECT_GE(out.front().color[3], 0.8f * 0.22f) << "the tail keeps at least 22 %";
}

TEST(PaintTrail, SplitsAtThePerimetersStartPoint)
{
    // Phase 0.95 starts 266 pt along (up the left edge at (1, 15)); 28 pt end 14 pt along the top.
    for (float phase : { 0.95f, -0.05f, 3.95f }) {
        std::vector<Instance> out;
        push_perimeter_trail(out, { 0, 0, 102, 42 }, {}, { { 1, 1, 1, 1 }, 2, phase, 0.1f });
        const std::string name = "phase " + std::to_string(phase);
        ASSERT_EQ(out.size(), 10u) << name << ": two 14 pt pieces of five";
        expect_point(tail(out[0]), { 1, 15 }, name + ": tail");
        expect_point(head(out[4]), { 1, 1 }, name + ": the first piece ends at the start point");
        expect_point(tail(out[5]), { 1, 1 }, name + ": the second piece starts there");
        expect_point(head(out[9]), { 15, 1 }, name + ": head");
        EXPECT_LT(out[4].color[3], out[5].color[3]) << name << ": the fade runs across the split";
    }
}

TEST(PaintTrail, OversizedRadiiAreScaledSoNeighbouringArcsMeet)
{
    // Inset radii 14 on an 18 pt wide path: scaled by 18 / 28, the top arcs meet at the middle.
    std::vector<Instance> out;
    // The stroke of 2 insets the path to (1, 1, 18, 98) with radius 14. 14 + 14 = 28 exceeds 18,
    // so the radii scale to 9 and leave the top with no straight part.
    push_perimeter_trail(out, { 0, 0, 20, 100 }, CornerRadii::all(15), { { 1, 1, 1, 1 }, 2, 0, 0.5f });
    ASSERT_FALSE(out.empty());
    expect_point(tail(out.front()), { 10, 1 }, "the start point is the middle of the top edge");
    for (const Instance& i : out) {
        for (PointF p : { tail(i), head(i) }) {
            EXPECT_GE(p.x, 1 - 1e-3);
            EXPECT_LE(p.x, 19 + 1e-3) << "every point stays on the inset path";
        }
    }
}

TEST(PaintTrail, DrawsNothingWithoutAlphaOrRoom)
{
    struct Case {
        const char* name;
        QuadRect box;
        float alpha;
        float width;
    };
    // The last case turns the zero width into 0.1, which makes the 0.1 pt box no wider than the
    // stroke.
    const Case cases[] = {
        { "alpha 0", { 0, 0, 50, 50 }, 0, 2 },
        { "box no wider than the stroke", { 0, 0, 2, 50 }, 1, 2 },
        { "box no taller than the stroke", { 0, 0, 50, 2 }, 1, 2 },
        { "a zero width counts as 0.1", { 0, 0, 0.1f, 50 }, 1, 0 },
    };
    for (const Case& c : cases) {
        std::vector<Instance> out;
        push_perimeter_trail(out, c.box, {}, { { 1, 1, 1, c.alpha }, c.width, 0, 0.5f });
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

} // namespace
} // namespace havrel
