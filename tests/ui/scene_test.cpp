// The scene's leaves and its paint and hit passes: instances byte for byte, regions in order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/action_ids.h"
#include "ui/fake_text_source.h"
#include "ui/instance_expect.h"
#include "ui/scene.h"

namespace havrel {
namespace {

using testing::expect_instances;
using testing::FakeTextSource;
using testing::make_instance;
using Kind = InstanceKind;

// Builds small layout trees, computes their layout and checks what the scene's walks produce. The
// paint walk emits instances and the hit walk emits regions, both starting from a root with an
// optional skip node and an offset that moves every rectangle. The file also checks the text and
// sized leaf builders, the absolute-position lookup, the atlas-recycling check and the stop on an
// unknown id. Every test keeps the same order: create children before the node holding them, run
// compute_layout on the root, then walk. fixed gives a node an exact size in points, so each
// expected position can be worked out by hand.
Style fixed(float w, float h)
{
    Style s;
    s.width = Dimension::points(w);
    s.height = Dimension::points(h);
    return s;
}

// The context has no hit action, only the paint.
NodeContext paint_only(NodePaint paint)
{
    return { std::nullopt, std::move(paint) };
}

struct PaintCase {
    // Used as the failure label passed to expect_instances.
    const char* name;
    float w;
    float h;
    NodePaint paint;
    std::vector<Instance> want; // for the box at (105, 207)
};

// One painted node at (5, 7) inside an unpainted root, painted with the parent at (100, 200).
std::vector<Instance> paint_one(float w, float h, const NodePaint& paint)
{
    FakeTextSource text;
    Scene scene(text, 2);
    SceneTree& tree = scene.tree();
    NodeId node = tree.new_leaf(fixed(w, h), paint_only(paint));
    // FlexStart keeps the child at its own fixed size instead of stretching it on the cross axis.
    // The padding of 5 and 7 plus the offset of 100 and 200 gives the (105, 207) corner that every
    // case expects.
    NodeId root = tree.new_node({ .align_items = AlignItems::FlexStart, .padding = { .left = 5, .top = 7 } }, { node });
    // Layout must be computed before painting, since the walk reads each node's computed box.
    tree.compute_layout(root);
    std::vector<Instance> out;
    // No node is skipped. The offset of 100, 200 plays the part of the parent's absolute position.
    paint_layout_tree(tree, root, std::nullopt, out, 100, 200);
    return out;
}

TEST(ScenePaint, EachPaintVariantEmitsItsInstancesAtTheNodesBox)
{
    const CornerRadii radii { 1, 2, 3, 4 };
    const Rgba fill { 0.1f, 0.2f, 0.3f, 0.4f };
    const Rgba line { 0.9f, 0.8f, 0.7f, 0.6f };
    const Rgba orange { 1, 0.5f, 0, 1 };
    // The first four fields are the atlas rectangle that the Glyph instance copies unchanged. The
    // next two, 20 and 15, match the 20 × 15 box used by the Glyph case.
    const GlyphEntry entry { 2.0f / 1024, 4.0f / 1024, 40.0f / 1024, 30.0f / 1024, 20, 15, 12 };
    // The expected rectangle for the 40 × 20 cases is (100 + 5, 200 + 7, 40, 20).
    const QuadRect box { 105, 207, 40, 20 };
    // The same four radii, in the float layout that an instance stores.
    const std::array<float, 4> r4 { 1, 2, 3, 4 };

    // Dot fields, as the rows show: a glow factor, a glow alpha and a size fraction of the shorter
    // side. In the first Dot row, 0.5 × 6 gives the 3 pt dot, and 2 × 6 gives a glow of 12. A
    // factor of 0.4 gives 2.4, which is under 3, so that row has no glow. The glow colour keeps
    // orange's RGB and takes alpha 1 × 0.5.
    const PaintCase cases[] = {
        { "None paints nothing", 40, 20, NodePaint::None {}, {} },
        { "Fill: one rounded rectangle", 40, 20, NodePaint::Fill { radii, fill },
            { make_instance(Kind::RoundedRect, box, r4, fill) } },
        { "FillBorder: the fill, then an inner stroke of the border width, feather 0", 40, 20,
            NodePaint::FillBorder { 1.5f, radii, fill, line },
            { make_instance(Kind::RoundedRect, box, r4, fill),
                make_instance(Kind::InnerStroke, box, r4, line, { 1.5f, 0, 0, 0 }) } },
        { "FillBorder of width 0 draws no border", 40, 20, NodePaint::FillBorder { 0, radii, fill, line },
            { make_instance(Kind::RoundedRect, box, r4, fill) } },
        { "FillBorder of negative width draws no border", 40, 20, NodePaint::FillBorder { -2, radii, fill, line },
            { make_instance(Kind::RoundedRect, box, r4, fill) } },
        // m = 6, d = 3, offset 1.5 on both axes; glow 12: margin 4.5, sigma 1.5, extent 5.
        { "Dot in a 10 x 6 box: glow, then the dot", 10, 6, NodePaint::Dot { 2, 0.5f, 0.5f, orange },
            { make_instance(Kind::Blur, { 101.5f, 203.5f, 13, 13 }, { 1.26f, 1.26f, 1.26f, 1.26f },
                  { 1, 0.5f, 0, 0.5f }, { 3, 3, 1.5f, 5 }),
                make_instance(Kind::RoundedRect, { 106.5f, 208.5f, 3, 3 }, { 1.26f, 1.26f, 1.26f, 1.26f }, orange) } },
        { "Dot whose glow is smaller than the dot has no glow", 10, 6, NodePaint::Dot { 0.4f, 0.5f, 0.5f, orange },
            { make_instance(Kind::RoundedRect, { 106.5f, 208.5f, 3, 3 }, { 1.26f, 1.26f, 1.26f, 1.26f }, orange) } },
        { "Dot with glow alpha 0 has no glow", 10, 6, NodePaint::Dot { 2, 0, 0.5f, orange },
            { make_instance(Kind::RoundedRect, { 106.5f, 208.5f, 3, 3 }, { 1.26f, 1.26f, 1.26f, 1.26f }, orange) } },
        // The corner radius of a large dot stops at 2.8, of a tiny one at 1.1.
        { "Dot radius clamps at 2.8", 20, 20, NodePaint::Dot { 1, 0, 1, orange },
            { make_instance(Kind::RoundedRect, { 105, 207, 20, 20 }, { 2.8f, 2.8f, 2.8f, 2.8f }, orange) } },
        { "Dot radius clamps at 1.1", 2, 2, NodePaint::Dot { 1, 0, 1, orange },
            { make_instance(Kind::RoundedRect, { 105, 207, 2, 2 }, { 1.1f, 1.1f, 1.1f, 1.1f }, orange) } },
        { "Ear: radii (r, cx, cy, 0)", 8, 8, NodePaint::Ear { 8, 8, 0, fill },
            { make_instance(Kind::Ear, { 105, 207, 8, 8 }, { 8, 8, 0, 0 }, fill) } },
        { "Glyph: the atlas rectangle over the box", 20, 15, NodePaint::Glyph { entry, line },
            { make_instance(Kind::Glyph, { 105, 207, 20, 15 }, {}, line,
                { 2.0f / 1024, 4.0f / 1024, 40.0f / 1024, 30.0f / 1024 }) } },
        { "Glyph of zero size paints nothing", 0, 0, NodePaint::Glyph { GlyphEntry {}, line }, {} },
    };
    // Each case's name labels any failure it produces.
    for (const PaintCase& c : cases)
        expect_instances(paint_one(c.w, c.h, c.paint), c.want, c.name);
}

TEST(ScenePaint, FillTrailPaintsTheFillThenTheTrail)
{
    const Rgba fill { 0, 0, 0, 1 };
    // The inset path lies 1 pt inside the 102 × 42 box, a 100 × 40 rectangle with a perimeter of
    // 280.
    auto out = paint_one(102, 42, NodePaint::FillTrail { { 1, 1, 1, 1 }, 2, 0, 0, CornerRadii {}, fill });
    // ASSERT stops here when fewer than two instances come out, so the out[1] reads below never
    // run out of range.
    ASSERT_GE(out.size(), 2u);
    expect_instances(
        { out[0] }, { make_instance(Kind::RoundedRect, { 105, 207, 102, 42 }, {}, fill) }, "the fill comes first");
    // Fraction 0 is raised to 4 % of the 280 pt inset perimeter: 11.2 pt in four pieces.
    EXPECT_EQ(out.size(), 5u) << "four line pieces follow the fill";
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(out[i].kind, float(Kind::Line)) << "piece " << i;
    // (106, 208) is the box corner (105, 207) moved 1 pt inward on both axes. The test reads pos
    // plus radii as the first piece's start point.
    EXPECT_FLOAT_EQ(out[1].pos[0] + out[1].radii[0], 106) << "the tail starts at the inset path's start";
    EXPECT_FLOAT_EQ(out[1].pos[1] + out[1].radii[1], 208);
}

// A small tree: root (A) -> [first (B) -> [inner (C)], bare (no context) -> [leaf (D)]].
struct Tree {
    FakeTextSource text;
    Scene scene { text, 1 };
    NodeId root, first, inner, bare, leaf;

    // Children are built before their parent because new_node takes their ids.
    Tree()
    {
        SceneTree& t = scene.tree();
        // Each fill uses one grey level for all three colour channels, so fill_greys can tell the
        // nodes apart by the red channel alone.
        auto fill = [](float g) { return NodePaint::Fill { {}, { g, g, g, 1 } }; };
        inner = t.new_leaf(fixed(10, 10), { session_dot_action(0), fill(0.3f) });
        first
            = t.new_node({ .padding = Edges::all(4), .width = Dimension::points(50), .height = Dimension::points(30) },
                { inner }, { session_row_action(0), fill(0.2f) });
        leaf = t.new_leaf(fixed(20, 20), { action_approval_allow, fill(0.4f) });
        // bare has no context, so it neither paints nor yields a hit region. Its padding still
        // moves leaf.
        bare = t.new_node({ .padding = { .left = 3, .top = 2 } }, { leaf });
        root = t.new_node({ .align_items = AlignItems::FlexStart, .gap = 6, .padding = Edges::all(10) },
            { first, bare }, { action_collapse, fill(0.1f) });
        t.compute_layout(root);
    }
};

// Collects the red channel of each instance, which names the Tree node that painted it.
std::vector<float> fill_greys(const std::vector<Instance>& out)
{
    std::vector<float> greys;
    for (const Instance& i : out)
        greys.push_back(i.color[0]);
    return greys;
}

TEST(ScenePaint, PaintsParentsBeforeChildrenAtAbsolutePositionsAndHonoursTheSkipNode)
{
    Tree t;
    std::vector<Instance> all;
    paint_layout_tree(t.scene.tree(), t.root, std::nullopt, all, 0, 0);
    EXPECT_EQ(fill_greys(all), (std::vector<float> { 0.1f, 0.2f, 0.3f, 0.4f }))
        << "pre-order; a node without a context paints nothing but its children are painted";
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].pos[0], 0);
    EXPECT_EQ(all[0].size[0], 10 + 50 + 6 + 23 + 10) << "the root spans its content";
    EXPECT_EQ(all[2].pos[0], 14) << "inner: root padding 10 + first's padding 4";
    EXPECT_EQ(all[2].pos[1], 14);
    EXPECT_EQ(all[3].pos[0], 69) << "leaf: 10 + 50 + gap 6 + bare's padding 3";
    EXPECT_EQ(all[3].pos[1], 12);

    std::vector<Instance> skipped;
    // Skipping first drops both first and inner, while leaf under the context-less bare still
    // paints.
    paint_layout_tree(t.scene.tree(), t.root, t.first, skipped, 0, 0);
    EXPECT_EQ(fill_greys(skipped), (std::vector<float> { 0.1f, 0.4f })) << "the skip node's subtree is left out";

    std::vector<Instance> none;
    paint_layout_tree(t.scene.tree(), t.root, t.root, none, 0, 0);
    EXPECT_TRUE(none.empty()) << "a skip node that is the root yields an empty list";

    // The second call of a frame paints the skipped subtree on its own, from its parent's
    // absolute position.
    std::vector<Instance> body;
    // Offset 0, 0 stands for root's absolute position. first adds its own (10, 10) and inner adds
    // (4, 4), so inner lands at 14, the same place as in the full walk.
    paint_layout_tree(t.scene.tree(), t.first, std::nullopt, body, 0, 0);
    ASSERT_EQ(fill_greys(body), (std::vector<float> { 0.2f, 0.3f }));
    EXPECT_EQ(body[1].pos[0], 14) << "the subtree's own layout location still counts";
}

// The click dispatcher's rule: the last region that contains the point.
std::optional<std::uint32_t> topmost(const std::vector<HitRegion>& regions, float px, float py)
{
    // Walking from the back returns the region appended last, which in pre-order is the deepest.
    // Intervals are half-open, so a point on a region's right or bottom edge misses that region.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->x <= px && px < it->x + it->w && it->y <= py && py < it->y + it->h)
            return it->action;
    }
    return std::nullopt;
}

TEST(SceneHit, CollectsRegionsInPreOrderSoChildrenWinOverParents)
{
    Tree t;
    std::vector<HitRegion> regions;
    // Offset (100, 50) moves every region: root to (100, 50), first to (110, 60), inner to (114,
    // 64) and leaf to (169, 62). bare gives no region.
    collect_hit_regions(t.scene.tree(), t.root, std::nullopt, regions, 100, 50);
    const std::vector<HitRegion> want = {
        { 100, 50, 99, 50, action_collapse },
        { 110, 60, 50, 30, session_row_action(0) },
        { 114, 64, 10, 10, session_dot_action(0) },
        { 169, 62, 20, 20, action_approval_allow },
    };
    EXPECT_EQ(regions, want) << "containers and leaves both give regions, parents first, moved by the parent offset";
    EXPECT_EQ(topmost(regions, 115, 65), session_dot_action(0)) << "the dot wins inside its card";
    // (130, 80) lies within first's 110 to 160 by 60 to 90, but to the right of inner's 114 to
    // 124.
    EXPECT_EQ(topmost(regions, 130, 80), session_row_action(0)) << "the card wins inside the root";
    EXPECT_EQ(topmost(regions, 101, 51), action_collapse);

    std::vector<HitRegion> skipped;
    collect_hit_regions(t.scene.tree(), t.root, t.first, skipped, 100, 50);
    EXPECT_EQ(skipped, (std::vector<HitRegion> { want[0], want[3] })) << "the skip node's subtree has no regions";

    std::vector<HitRegion> none;
    collect_hit_regions(t.scene.tree(), t.root, t.root, none, 0, 0);
    EXPECT_TRUE(none.empty());
}

TEST(SceneLeaves, TextLeafTakesTheCeiledRasterisedSizeAndPaintsTheGlyph)
{
    FakeTextSource text;
    // The fifth and sixth fields, 40.5 and 14.2, are the line's size. The leaf's box is ceiled
    // from these, while the quad keeps them as they are.
    const GlyphEntry entry { 0.25f, 0.5f, 0.0625f, 0.03125f, 40.5f, 14.2f, 11 };
    text.set_entry("Sessions", entry);
    Scene scene(text, 2);
    const Rgba colour { 1, 1, 1, 0.55f };
    // The line is asked for at the scene's scale, 2, and the leaf is sized from the entry that
    // comes back.
    NodeId label = text_leaf(scene, "Sessions", FontWeight::Medium, 11, 0.1f, colour);
    // An empty line still becomes a leaf, but it adds no instance to the paint below.
    NodeId empty = text_leaf(scene, "", FontWeight::Regular, 11, 0, colour);
    NodeId root = scene.tree().new_node({ .align_items = AlignItems::FlexStart }, { label, empty });
    scene.tree().compute_layout(root);

    ASSERT_EQ(text.calls().size(), 2u);
    EXPECT_EQ(text.calls()[0].weight, FontWeight::Medium);
    EXPECT_EQ(text.calls()[0].size, 11);
    EXPECT_EQ(text.calls()[0].kerning, 0.1f);
    EXPECT_EQ(text.calls()[0].scale, 2) << "lines are rasterised at the scene's scale";
    const Layout& l = scene.tree().layout(label);
    EXPECT_EQ(l.width, 41) << "ceil(40.5)";
    EXPECT_EQ(l.height, 15) << "ceil(14.2)";
    const NodeContext* context = scene.tree().context(label);
    ASSERT_NE(context, nullptr);
    // A text leaf carries no hit action.
    EXPECT_FALSE(context->hit);
    ASSERT_TRUE(std::holds_alternative<NodePaint::Glyph>(context->paint.value));
    EXPECT_EQ(std::get<NodePaint::Glyph>(context->paint.value).entry, entry);

    std::vector<Instance> out;
    paint_layout_tree(scene.tree(), root, std::nullopt, out, 0, 0);
    expect_instances(out,
        { make_instance(Kind::Glyph, { 0, 0, 40.5f, 14.2f }, {}, colour, { 0.25f, 0.5f, 0.0625f, 0.03125f }) },
        "the quad is the line's own size at the box's corner, never stretched over the ceiled box; the empty "
        "line paints nothing");
}

TEST(SceneLeaves, SizedLeafIsAFixedFill)
{
    FakeTextSource text;
    Scene scene(text, 1);
    const Rgba clear {};
    NodeId spacer = sized_leaf(scene, CornerRadii::all(2), clear, 36, 36);
    NodeId root = scene.tree().new_node({ .width = Dimension::points(10) }, { spacer });
    scene.tree().compute_layout(root);
    EXPECT_EQ(scene.tree().layout(spacer).width, 36) << "a fixed leaf does not shrink into a narrower parent";
    std::vector<Instance> out;
    paint_layout_tree(scene.tree(), root, std::nullopt, out, 0, 0);
    expect_instances(out, { make_instance(Kind::RoundedRect, { 0, 0, 36, 36 }, { 2, 2, 2, 2 }, clear) },
        "a transparent fill is still one instance");
}

TEST(SceneGeometry, AbsolutePositionSearchesTheRootsSubtree)
{
    Tree t;
    auto inner = node_absolute_position(t.scene.tree(), t.root, t.inner);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->x, 14);
    EXPECT_EQ(inner->y, 14);
    EXPECT_EQ(inner->w, 10);
    // Starting from first with offset 0, 0 still gives 14: first's own (10, 10) is added before
    // inner's (4, 4).
    auto from_first = node_absolute_position(t.scene.tree(), t.first, t.inner, 0, 0);
    ASSERT_TRUE(from_first);
    EXPECT_EQ(from_first->x, 14) << "the start node's own location counts";
    // Both misses return an empty optional and leave the program running, unlike painting an
    // unknown id.
    EXPECT_FALSE(node_absolute_position(t.scene.tree(), t.first, t.leaf)) << "a node outside the subtree";
    EXPECT_FALSE(node_absolute_position(t.scene.tree(), t.root, NodeId { 999 })) << "an id the tree does not know";
}

TEST(SceneAtlas, ReportsARecyclingOfTheAtlasDuringTheFrame)
{
    FakeTextSource text;
    // The generation is set before the scene is built. The check stays false while it is unchanged
    // and turns true only after the change to 5.
    text.set_generation(4);
    Scene scene(text, 1);
    EXPECT_FALSE(scene.atlas_recycled());
    text.set_generation(5);
    EXPECT_TRUE(scene.atlas_recycled()) << "entries taken before the recycling may point at overwritten space";
}

TEST(SceneInvariants, PaintingAnUnknownNodeStopsTheProgram)
{
    // The threadsafe style runs the death statement in a newly started child process rather than a
    // fork of the current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a regular expression matched against the child's standard error.
    EXPECT_DEATH(
        {
            FakeTextSource text;
            Scene scene(text, 1);
            std::vector<Instance> out;
            paint_layout_tree(scene.tree(), NodeId { 7 }, std::nullopt, out, 0, 0);
        },
        "unknown node id");
}

} // namespace
} // namespace havrel
