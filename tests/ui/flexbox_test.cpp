// The flexbox engine, feature by feature, and the layouts the scene builders rely on.
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/flexbox.h"

namespace havrel {
namespace {

constexpr Dimension pt(float v)
{
    return Dimension::points(v);
}
constexpr Dimension pct(float v)
{
    return Dimension::percent(v);
}

// Every other style field keeps its default, so only the two point sizes differ.
Style fixed(float w, float h)
{
    Style s;
    s.width = pt(w);
    s.height = pt(h);
    return s;
}

// A tolerance of 1e-4 absorbs float error, and each field fails with its own message.
void expect_box(const FlexTree& tree, NodeId node, Layout want, const std::string& why)
{
    const Layout& got = tree.layout(node);
    EXPECT_NEAR(got.x, want.x, 1e-4) << why << " (x)";
    EXPECT_NEAR(got.y, want.y, 1e-4) << why << " (y)";
    EXPECT_NEAR(got.width, want.width, 1e-4) << why << " (width)";
    EXPECT_NEAR(got.height, want.height, 1e-4) << why << " (height)";
}

// A container of automatic size whose content is one fixed leaf: its min-content and
// max-content sizes are the leaf's.
NodeId content_box(FlexTree& tree, float w, float h, Style style = {})
{
    return tree.new_node(style, { tree.new_leaf(fixed(w, h)) });
}

TEST(FlexDirection, PlacesChildrenAlongTheMainAxisAndSizesTheContainerToThem)
{
    struct Case {
        FlexDirection direction;
        Layout child[3];
        Layout root;
    };
    // Row: x runs 0, 10, 40 as the widths add up, and the root is 10+30+15 = 55 wide and as tall
    // as its tallest child, 20. Column: y runs 0, 20, 25, and the root is 40 tall and 30 wide.
    const Case cases[] = {
        { FlexDirection::Row, { { 0, 0, 10, 20 }, { 10, 0, 30, 5 }, { 40, 0, 15, 15 } }, { 0, 0, 55, 20 } },
        { FlexDirection::Column, { { 0, 0, 10, 20 }, { 0, 20, 30, 5 }, { 0, 25, 15, 15 } }, { 0, 0, 30, 40 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId a = tree.new_leaf(fixed(10, 20));
        NodeId b = tree.new_leaf(fixed(30, 5));
        NodeId d = tree.new_leaf(fixed(15, 15));
        // With FlexStart, each child keeps its own cross size, which the expected boxes rely on.
        NodeId root = tree.new_node({ .direction = c.direction, .align_items = AlignItems::FlexStart }, { a, b, d });
        tree.compute_layout(root);
        const std::string name = c.direction == FlexDirection::Row ? "row" : "column";
        expect_box(tree, a, c.child[0], name + ": first child at the start");
        expect_box(tree, b, c.child[1], name + ": second child after the first");
        expect_box(tree, d, c.child[2], name + ": third child after the second");
        expect_box(tree, root, c.root, name + ": automatic size = sum along, largest across");
    }
}

TEST(FlexGapAndPadding, GapsSitBetweenInFlowChildrenAndPaddingInsetsThem)
{
    const Edges padding { .left = 12, .right = 4, .top = 10, .bottom = 6 };
    struct Case {
        FlexDirection direction;
        Layout first, second, root;
    };
    // Row: b sits at 12 + 10 + 8 = 30, and the root is 12+10+8+20+4 = 54 by 10+10+6 = 26. Column:
    // b sits at y 10 + 10 + 8 = 28, and the root is 12+20+4 = 36 by 10+10+8+10+6 = 44.
    const Case cases[] = {
        { FlexDirection::Row, { 12, 10, 10, 10 }, { 30, 10, 20, 10 }, { 0, 0, 54, 26 } },
        { FlexDirection::Column, { 12, 10, 10, 10 }, { 12, 28, 20, 10 }, { 0, 0, 36, 44 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId a = tree.new_leaf(fixed(10, 10));
        // The absolute leaf sits between the two in-flow children, yet only one gap of 8 appears
        // between a and b.
        NodeId floating = tree.new_leaf({ .position = Position::Absolute, .width = pt(5), .height = pt(5) });
        NodeId b = tree.new_leaf(fixed(20, 10));
        NodeId root = tree.new_node(
            { .direction = c.direction, .align_items = AlignItems::FlexStart, .gap = 8, .padding = padding },
            { a, floating, b });
        tree.compute_layout(root);
        const std::string name = c.direction == FlexDirection::Row ? "row" : "column";
        expect_box(tree, a, c.first, name + ": the first child starts inside the padding");
        expect_box(tree, b, c.second, name + ": one gap only; the absolute child takes none");
        expect_box(tree, root, c.root, name + ": the automatic size includes padding and gaps");
    }

    // With a single child and no padding, the root is exactly the child's 10 x 10.
    FlexTree tree;
    NodeId only = tree.new_leaf(fixed(10, 10));
    NodeId root = tree.new_node({ .gap = 8 }, { only });
    tree.compute_layout(root);
    expect_box(tree, root, { 0, 0, 10, 10 }, "a single child has no gap");
}

TEST(FlexAlignItems, PlacesChildrenAcrossTheLine)
{
    struct Case {
        const char* name;
        AlignItems align;
        Dimension child_height;
        Layout want;
    };
    // The root row is 50 tall and the child's content is 10 tall. Center puts it at (50 - 10) / 2
    // = 20, and flex-end at 50 - 10 = 40.
    const Case cases[] = {
        { "stretch fills an automatic cross size", AlignItems::Stretch, {}, { 0, 0, 20, 50 } },
        { "stretch keeps a set cross size at the start", AlignItems::Stretch, pt(10), { 0, 0, 20, 10 } },
        { "flex-start", AlignItems::FlexStart, {}, { 0, 0, 20, 10 } },
        { "center", AlignItems::Center, {}, { 0, 20, 20, 10 } },
        { "flex-end", AlignItems::FlexEnd, {}, { 0, 40, 20, 10 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId child = content_box(tree, 20, 10, { .height = c.child_height });
        NodeId root = tree.new_node({ .align_items = c.align, .width = pt(100), .height = pt(50) }, { child });
        tree.compute_layout(root);
        expect_box(tree, child, c.want, c.name);
    }

    // The column is 100 wide and uses the default align_items, so the child grows from its 20 pt
    // content to 100.
    FlexTree tree;
    NodeId stretched = content_box(tree, 20, 10);
    NodeId column = tree.new_node({ .direction = FlexDirection::Column, .width = pt(100) }, { stretched });
    tree.compute_layout(column);
    expect_box(tree, stretched, { 0, 0, 100, 10 }, "a column stretches its children to its width by default");
}

TEST(FlexJustifyContent, PlacesChildrenAlongTheLineIncludingOverflow)
{
    struct Case {
        const char* name;
        JustifyContent justify;
        float first_width;
        float second_width;
        float first_x;
        float second_x;
    };
    // Content is first + 10 gap + second. For 20 and 30 that is 60, leaving 40 free: center
    // offsets by 20 (a 20, b 50) and flex-end by 40. For 80 and 50 it is 140, leaving -40 free:
    // center starts at -20 (b at -20+80+10 = 70), and flex-end starts at -40 (b at 50).
    const Case cases[] = {
        { "flex-start", JustifyContent::FlexStart, 20, 30, 0, 30 },
        { "center splits the free space", JustifyContent::Center, 20, 30, 20, 50 },
        { "flex-end", JustifyContent::FlexEnd, 20, 30, 40, 70 },
        { "center overflows both sides", JustifyContent::Center, 80, 50, -20, 70 },
        { "flex-end overflows at the start", JustifyContent::FlexEnd, 80, 50, -40, 50 },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId a = tree.new_leaf(fixed(c.first_width, 10));
        NodeId b = tree.new_leaf(fixed(c.second_width, 10));
        NodeId root
            = tree.new_node({ .justify_content = c.justify, .gap = 10, .width = pt(100), .height = pt(10) }, { a, b });
        tree.compute_layout(root);
        EXPECT_FLOAT_EQ(tree.layout(a).x, c.first_x) << c.name;
        EXPECT_FLOAT_EQ(tree.layout(b).x, c.second_x) << c.name;
        EXPECT_FLOAT_EQ(tree.layout(a).width, c.first_width) << c.name << ": set sizes never shrink";
    }
}

TEST(FlexSizes, PercentagesResolveAgainstTheParentsContentBox)
{
    FlexTree tree;
    // The 200 x 100 root with 10 pt padding leaves a 180 x 80 content box, where the child sits at
    // 10,10.
    NodeId half = tree.new_leaf({ .width = pct(50), .height = pct(100) });
    NodeId root = tree.new_node({ .padding = Edges::all(10), .width = pt(200), .height = pt(100) }, { half });
    tree.compute_layout(root);
    expect_box(tree, half, { 10, 10, 90, 80 }, "50 % and 100 % of the 180 x 80 content box");

    // In an automatic parent a percentage adds nothing to the parent's size, then resolves
    // against the size the parent ends up with.
    FlexTree auto_tree;
    // The column's width comes only from the 40 pt leaf. The relative box then gets 50 % of 40 =
    // 20 and sits below the 10 pt leaf at y 10.
    NodeId wide = auto_tree.new_leaf(fixed(40, 10));
    NodeId relative = content_box(auto_tree, 10, 10, { .width = pct(50) });
    NodeId column = auto_tree.new_node(
        { .direction = FlexDirection::Column, .align_items = AlignItems::FlexStart }, { wide, relative });
    auto_tree.compute_layout(column);
    expect_box(auto_tree, column, { 0, 0, 40, 20 }, "the automatic column is as wide as its widest fixed child");
    expect_box(auto_tree, relative, { 0, 10, 20, 10 }, "50 % of the column's final width");

    // Without a parent, the percentages use the available 300 x 1000: 50 % gives 150 and 10 %
    // gives 100.
    FlexTree root_tree;
    NodeId sized_root = root_tree.new_leaf({ .width = pct(50), .height = pct(10) });
    root_tree.compute_layout(sized_root, { 300, 1000 });
    expect_box(root_tree, sized_root, { 0, 0, 150, 100 }, "a root's percentages use the available space");
}

TEST(FlexGrow, DistributesFreeSpaceByGrowFactor)
{
    struct Case {
        const char* name;
        std::vector<float> grow;
        std::vector<float> widths;
    };
    // Three 20 pt items leave 40 of the 100 free. The factors sum to 4, so they get 10, 30 and 0
    // (widths 30, 50, 20). One item of factor 0.5 gets 0.5 x 80 = 40, so it is 60. Factors of 0
    // leave 60 pt unused.
    const Case cases[] = {
        { "1 : 3 : 0 over 40 pt of free space", { 1, 3, 0 }, { 30, 50, 20 } },
        { "a factor sum below 1 takes only that share", { 0.5f }, { 60 } },
        { "no grow factor leaves the space free", { 0, 0 }, { 20, 20 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        std::vector<NodeId> items;
        for (float g : c.grow)
            items.push_back(tree.new_leaf({ .width = pt(20), .height = pt(10), .flex_grow = g }));
        // The x check adds up the expected widths, so the items must also sit flush with no gap.
        NodeId root = tree.new_node({ .width = pt(100), .height = pt(10) }, items);
        tree.compute_layout(root);
        float x = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_FLOAT_EQ(tree.layout(items[i]).width, c.widths[i]) << c.name << ", item " << i;
            EXPECT_FLOAT_EQ(tree.layout(items[i]).x, x) << c.name << ", item " << i;
            x += c.widths[i];
        }
    }

    // 100 - 30 - 20 = 50 is left for the spacer, which starts under the 30 pt header. It is 50
    // wide because the column's default alignment stretches it.
    FlexTree tree;
    NodeId header = tree.new_leaf(fixed(50, 30));
    NodeId spacer = tree.new_leaf({ .flex_grow = 1 });
    NodeId footer = tree.new_leaf(fixed(50, 20));
    NodeId column = tree.new_node(
        { .direction = FlexDirection::Column, .width = pt(50), .height = pt(100) }, { header, spacer, footer });
    tree.compute_layout(column);
    expect_box(tree, spacer, { 0, 30, 50, 50 }, "an empty growing leaf takes the column's free height");
    expect_box(tree, footer, { 0, 80, 50, 20 }, "and pushes the footer to the bottom");
}

TEST(FlexShrink, ShrinksByFactorTimesBaseDownToTheMinimum)
{
    struct Item {
        float shrink;
        Dimension min;
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<float> widths;
    };
    // Two 80 pt items overflow 100 by 60. Shrinking is weighted by factor x base: 1:3 over two
    // bases of 80 gives 80 : 240, so the items lose 15 and 45 (65, 35). A minimum of 70 stops the
    // first at 70, and the second takes the remaining 30. An automatic minimum is the 80 pt
    // content, so only the other item shrinks, to 20.
    const Case cases[] = {
        { "equal factors share the overflow", { { 1, pt(0) }, { 1, pt(0) } }, { 50, 50 } },
        { "factors 1 : 3 weight the 60 pt overflow", { { 1, pt(0) }, { 3, pt(0) } }, { 65, 35 } },
        { "factor 0 keeps its size", { { 0, pt(0) }, { 1, pt(0) } }, { 80, 20 } },
        { "an item stops at its minimum, the rest shrinks on", { { 1, pt(70) }, { 1, pt(0) } }, { 70, 30 } },
        { "an automatic item keeps its content size", { { 1, {} }, { 1, pt(0) } }, { 80, 20 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        std::vector<NodeId> items;
        for (const Item& it : c.items)
            items.push_back(content_box(tree, 80, 10, { .min_width = it.min, .flex_shrink = it.shrink }));
        NodeId root = tree.new_node({ .width = pt(100), .height = pt(10) }, items);
        tree.compute_layout(root);
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_FLOAT_EQ(tree.layout(items[i]).width, c.widths[i]) << c.name << ", item " << i;
    }

    // An explicit minimum lowers an item's own floor, not what it contributes to its parent's
    // min-content size: the automatic parent keeps its 80 pt content and overflows.
    FlexTree tree;
    // The item's content is 30 + 50 = 80. soft's minimum of 0 does not lower that 80, which is
    // wider than the 60 pt root.
    NodeId rigid = tree.new_leaf(fixed(30, 10));
    NodeId soft = content_box(tree, 50, 10, { .min_width = pt(0) });
    NodeId item = tree.new_node({}, { rigid, soft });
    NodeId root = tree.new_node({ .width = pt(60), .height = pt(10) }, { item });
    tree.compute_layout(root);
    EXPECT_FLOAT_EQ(tree.layout(item).width, 80) << "the automatic item keeps its min-content size";
    EXPECT_FLOAT_EQ(tree.layout(soft).width, 50) << "so nothing inside it needs to shrink";
}

TEST(FlexShrink, ItemsOfASetSizeDoNotShrinkWithoutAnExplicitMinimum)
{
    // Two 160 pt cards in a 300 pt row overflow instead of shrinking towards their content.
    FlexTree tree;
    // Each card is 160 x 60 with 12 pt side padding. Inside it, an 8 pt dot and a growing text
    // column hold a 100 pt title and a 112 pt wave.
    auto card = [&] {
        NodeId dot = tree.new_leaf(fixed(8, 8));
        NodeId title = tree.new_leaf(fixed(100, 16));
        NodeId wave = tree.new_node({ .width = pt(112), .height = pt(14) }, {});
        NodeId text = tree.new_node({ .direction = FlexDirection::Column, .gap = 5, .flex_grow = 1 }, { title, wave });
        return tree.new_node({ .align_items = AlignItems::Center,
                                 .gap = 10,
                                 .padding = { .left = 12, .right = 12, .top = 10, .bottom = 10 },
                                 .width = pt(160),
                                 .height = pt(60) },
            { dot, text });
    };
    NodeId first = card();
    NodeId second = card();
    // The row is 100 % of the 300 pt column. The cards need 160 + 8 + 160 = 328, so the second
    // starts at 168 and ends 28 pt past the row.
    NodeId row
        = tree.new_node({ .align_items = AlignItems::FlexStart, .gap = 8, .width = pct(100) }, { first, second });
    NodeId root = tree.new_node(
        { .direction = FlexDirection::Column, .align_items = AlignItems::Center, .width = pt(300) }, { row });
    tree.compute_layout(root);
    expect_box(tree, first, { 0, 0, 160, 60 }, "the first card keeps 160 pt");
    expect_box(tree, second, { 168, 0, 160, 60 }, "the second card overflows the 300 pt row");
}

TEST(FlexMinSize, RaisesAutomaticAndSetSizesOnBothAxes)
{
    struct Case {
        const char* name;
        Style item;
        Layout want;
    };
    // The column is 100 x 200 and the content is 20 x 14. A 50 % minimum height is half the 200 pt
    // column, so 100. A minimum of 30 wins over a set width of 10.
    const Case cases[] = {
        { "a minimum main size above the content", { .min_height = pt(20) }, { 0, 0, 100, 20 } },
        { "a minimum above a set size", { .width = pt(10), .min_width = pt(30) }, { 0, 0, 30, 14 } },
        { "a minimum cross size", { .min_width = pt(50) }, { 0, 0, 50, 14 } },
        { "a percentage minimum", { .min_height = pct(50) }, { 0, 0, 100, 100 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId item = content_box(tree, 20, 14, c.item);
        // Stretching would make every width 100, so the cases that set a minimum width use
        // FlexStart. Their width then comes from content, set size or minimum alone.
        AlignItems align = c.item.min_width.unit == Dimension::Unit::Auto ? AlignItems::Stretch : AlignItems::FlexStart;
        NodeId root = tree.new_node(
            { .direction = FlexDirection::Column, .align_items = align, .width = pt(100), .height = pt(200) },
            { item });
        tree.compute_layout(root);
        expect_box(tree, item, c.want, c.name);
    }

    // A heading row with minimum height 20 centres its 14 pt text.
    FlexTree tree;
    // The row's content is 14 tall but its minimum is 20, so centring puts the text at (20 - 14) /
    // 2 = 3. The row's 100 % width is the column's 200.
    NodeId text = tree.new_leaf(fixed(60, 14));
    NodeId heading
        = tree.new_node({ .align_items = AlignItems::Center, .width = pct(100), .min_height = pt(20) }, { text });
    NodeId column = tree.new_node({ .direction = FlexDirection::Column, .width = pt(200) }, { heading });
    tree.compute_layout(column);
    expect_box(tree, heading, { 0, 0, 200, 20 }, "the row takes its minimum height");
    expect_box(tree, text, { 0, 3, 60, 14 }, "and centres its child in it");
}

TEST(FlexAbsolute, PlacesOutOfFlowChildrenAgainstThePaddingBox)
{
    struct Case {
        const char* name;
        Style style;
        Layout want;
    };
    // Insets run left, right, top, bottom and measure from the padding box, not the content box.
    // Right 5 with bottom 5 puts a 10 pt box at 100-5-10 = 85, 50-5-10 = 35. Left and right insets
    // of 10 size the width to 80, and top and bottom of 0 give the full 50. The percent case is 50
    // % of 100 and 10 % of 50.
    const Case cases[] = {
        { "left and top",
            { .position = Position::Absolute, .width = pt(3), .height = pt(4), .inset = { pt(5), {}, pt(7), {} } },
            { 5, 7, 3, 4 } },
        { "right and bottom",
            { .position = Position::Absolute, .width = pt(10), .height = pt(10), .inset = { {}, pt(5), {}, pt(5) } },
            { 85, 35, 10, 10 } },
        { "both insets size an automatic axis",
            { .position = Position::Absolute, .inset = { pt(10), pt(10), pt(0), pt(0) } }, { 10, 0, 80, 50 } },
        { "no insets: the content box's start, content size", { .position = Position::Absolute }, { 10, 10, 6, 6 } },
        { "percent sizes of the padding box",
            { .position = Position::Absolute, .width = pct(50), .height = pct(10), .inset = { pt(0), {}, pt(0), {} } },
            { 0, 0, 50, 5 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        NodeId in_flow = tree.new_leaf(fixed(20, 20));
        NodeId absolute = content_box(tree, 6, 6, c.style);
        NodeId root = tree.new_node(
            { .align_items = AlignItems::Center, .padding = Edges::all(10), .width = pt(100), .height = pt(50) },
            { absolute, in_flow });
        tree.compute_layout(root);
        expect_box(tree, absolute, c.want, c.name);
        expect_box(tree, in_flow, { 10, 15, 20, 20 }, std::string(c.name) + ": the flow ignores the absolute child");
    }

    // set_style replaces the leaf's whole style, making it absolute. Its only parent then has no
    // in-flow content and stays 0 x 0.
    FlexTree tree;
    NodeId bar = tree.new_leaf(fixed(3, 30));
    tree.set_style(
        bar, { .position = Position::Absolute, .width = pt(3), .height = pt(30), .inset = { pt(50), {}, pt(0), {} } });
    NodeId root = tree.new_node({}, { bar });
    tree.compute_layout(root);
    expect_box(tree, root, { 0, 0, 0, 0 }, "an automatic container does not grow for absolute children");
}

TEST(FlexRounding, RoundsAbsoluteEdgesSoNeighboursStayFlush)
{
    struct Case {
        LayoutRounding rounding;
        Layout thirds[3];
        Layout outer;
        Layout inner;
    };
    // Each third is 100 / 3 pt. Rounding its absolute edges 0, 33.3, 66.7, 100 gives 0, 33, 67,
    // 100, so the widths are 33, 34 and 33 with no seam. Unrounded, each x stays relative to its
    // parent: outer at 0.4, inner at 0.3.
    const Case cases[] = {
        { LayoutRounding::WholePoints, { { 0, 0, 33, 10 }, { 33, 0, 34, 10 }, { 67, 0, 33, 10 } }, { 0, 0, 11, 10 },
            { 1, 0, 5, 10 } },
        { LayoutRounding::Off,
            { { 0, 0, 100.0f / 3, 10 }, { 100.0f / 3, 0, 100.0f / 3, 10 }, { 200.0f / 3, 0, 100.0f / 3, 10 } },
            { 0.4f, 0, 10.4f, 10 }, { 0.3f, 0, 5, 10 } },
    };
    for (const Case& c : cases) {
        FlexTree tree;
        tree.set_rounding(c.rounding);
        NodeId thirds[3];
        for (NodeId& t : thirds)
            t = tree.new_leaf({ .height = pt(10), .flex_grow = 1 });
        NodeId row = tree.new_node({ .width = pt(100) }, { thirds[0], thirds[1], thirds[2] });
        // An inner leaf at absolute 0.7..5.7 inside a box at 0.4..10.8.
        NodeId inner = tree.new_leaf(fixed(5, 10));
        // The row comes first in the column, so this box lies below the thirds. Its 0.4 offset
        // plus the 0.3 padding puts the inner leaf's absolute left edge at 0.7.
        NodeId outer = tree.new_node({ .padding = { .left = 0.3f }, .width = pt(10.4f), .height = pt(10) }, { inner });
        NodeId offset = tree.new_node({ .padding = { .left = 0.4f } }, { outer });
        NodeId root = tree.new_node(
            { .direction = FlexDirection::Column, .align_items = AlignItems::FlexStart }, { row, offset });
        tree.compute_layout(root);
        const std::string name = c.rounding == LayoutRounding::Off ? "unrounded" : "rounded";
        for (int i = 0; i < 3; ++i)
            expect_box(tree, thirds[i], c.thirds[i], name + " third " + std::to_string(i));
        expect_box(tree, outer, c.outer, name + ": 0.4..10.8 rounds to 0..11");
        expect_box(tree, inner, c.inner, name + ": 0.7..5.7 rounds to 1..6, located against the rounded parent");
    }
}

TEST(FlexContext, StoresOneOptionalValuePerNode)
{
    ContextFlexTree<std::string> tree;
    NodeId with = tree.new_leaf({}, std::string("card"));
    NodeId without = tree.new_leaf({});
    NodeId parent = tree.new_node({}, { with, without }, std::string("row"));
    // context returns a pointer, and nullptr stands for a node without a value.
    ASSERT_NE(tree.context(with), nullptr);
    EXPECT_EQ(*tree.context(with), "card");
    EXPECT_EQ(*tree.context(parent), "row");
    EXPECT_EQ(tree.context(without), nullptr) << "a node created without a context has none";
    tree.set_context(without, "later");
    EXPECT_EQ(*tree.context(without), "later");
    EXPECT_EQ(tree.children(parent).size(), 2u);
    EXPECT_EQ(tree.parent(with), parent);
    EXPECT_EQ(tree.parent(parent), std::nullopt);
}

TEST(FlexContext, AClearedTreeBuildsItsNextNodesAfresh)
{
    // A larger tree first, so the next one reuses nodes that had children, contexts, measured
    // sizes and layouts.
    ContextFlexTree<std::string> tree;
    {
        NodeId a = tree.new_leaf(fixed(40, 10), std::string("a"));
        NodeId b = content_box(tree, 25, 30);
        NodeId c = tree.new_leaf(fixed(5, 5));
        NodeId root = tree.new_node({ .direction = FlexDirection::Column }, { a, b, c }, std::string("root"));
        tree.compute_layout(root);
    }
    // After clear, no ids are left: the count is 0 and even id 0 is unknown until new nodes are
    // made.
    tree.clear();
    EXPECT_EQ(tree.node_count(), 0u);
    EXPECT_FALSE(tree.contains(NodeId { 0 }));
    NodeId first = tree.new_leaf(fixed(10, 20));
    NodeId second = tree.new_leaf(fixed(30, 5), std::string("second"));
    NodeId root = tree.new_node({ .align_items = AlignItems::FlexStart }, { first, second });
    EXPECT_EQ(tree.node_count(), 3u);
    EXPECT_EQ(tree.context(first), nullptr) << "no context is left from the cleared tree";
    EXPECT_EQ(*tree.context(second), "second");
    EXPECT_EQ(tree.context(root), nullptr);
    EXPECT_EQ(tree.children(first).size(), 0u) << "nor a child";
    EXPECT_EQ(tree.children(root).size(), 2u);
    EXPECT_EQ(tree.parent(first), root);
    EXPECT_EQ(tree.parent(root), std::nullopt) << "nor a parent";
    // Before compute_layout, a node reports the zero layout, not a box from the cleared tree.
    expect_box(tree, root, {}, "no layout before one is computed");
    tree.compute_layout(root);
    expect_box(tree, first, { 0, 0, 10, 20 }, "laid out as in a new tree");
    expect_box(tree, second, { 10, 0, 30, 5 }, "laid out as in a new tree");
    expect_box(tree, root, { 0, 0, 40, 20 }, "laid out as in a new tree");
}

// A scene-like tree: a column of rows of cards, each a title, a growing filler and a strip of
// absolutely placed bars, with fractional sizes so that rounding matters.
struct RebuildShape {
    // The width passed as available space to compute_layout. The height is left open.
    float available = 301.5f;
    // Cards are grouped two per row, so 5 cards make rows of 2, 2 and 1.
    int cards = 5;
    float title = 40.5f;
    float bar = 6; // the height of every card's last bar
    FlexDirection card_direction = FlexDirection::Row;
};

NodeId build_rebuild_shape(FlexTree& tree, const RebuildShape& shape)
{
    std::vector<NodeId> rows;
    std::vector<NodeId> cards;
    for (int c = 0; c < shape.cards; ++c) {
        std::vector<NodeId> bars;
        for (int i = 0; i < 6; ++i) {
            // Bars 0 to 4 are 2 to 6 tall. Only the last follows `bar`, so that step changes one
            // leaf deep in each card.
            const float h = i == 5 ? shape.bar : 2 + float(i);
            // A top inset of (14 - h) / 2 centres each bar in the 14 pt strip; for h = 6 that is
            // 4. Left insets step by 5.3, a fraction, so rounding changes where the bars land.
            bars.push_back(tree.new_leaf({ .position = Position::Absolute,
                .width = pt(3),
                .height = pt(h),
                .inset = { pt(float(i) * 5.3f), {}, pt((14 - h) / 2), {} } }));
        }
        // Every child of the strip is absolute, so the strip's size comes only from its own 40 x
        // 14.
        const NodeId strip = tree.new_node({ .width = pt(40), .height = pt(14) }, bars);
        const NodeId title = tree.new_leaf(fixed(shape.title, 13));
        const NodeId filler = tree.new_leaf({ .flex_grow = 1 });
        cards.push_back(tree.new_node({ .direction = shape.card_direction,
                                          .align_items = AlignItems::Center,
                                          .gap = 4.5f,
                                          .padding = Edges::all(3.25f),
                                          .flex_grow = 1 },
            { title, filler, strip }));
        // A row closes after every second card and after the last card, whichever comes first.
        if (cards.size() == 2 || c + 1 == shape.cards) {
            rows.push_back(tree.new_node({ .gap = 8, .width = pct(100) }, cards));
            cards.clear();
        }
    }
    // Edges takes its values in the order left, right, top, bottom, so this is 2.5 on each side,
    // 1.5 on top and nothing below.
    return tree.new_node({ .direction = FlexDirection::Column, .gap = 7.5f, .padding = { 2.5f, 2.5f, 1.5f, 0 } }, rows);
}

// Nodes are compared by index from 0 to node_count - 1. That only matches when both trees made
// their nodes in the same order, as build_rebuild_shape does.
void expect_same_layouts(const FlexTree& got, const FlexTree& want, const std::string& why)
{
    ASSERT_EQ(got.node_count(), want.node_count()) << why;
    for (std::uint32_t i = 0; i < want.node_count(); ++i) {
        const Layout& g = got.layout(NodeId { i });
        const Layout& w = want.layout(NodeId { i });
        using Bits = std::array<std::uint32_t, 4>;
        // bit_cast compares the exact bits of the four floats, so even a last-bit difference
        // between the reused and the new tree fails. That is stricter than expect_box's tolerance.
        EXPECT_EQ(std::bit_cast<Bits>(g), std::bit_cast<Bits>(w))
            << why << ": node " << i << " (" << g.x << ", " << g.y << ", " << g.width << ", " << g.height
            << ") against a new tree's (" << w.x << ", " << w.y << ", " << w.width << ", " << w.height << ")";
    }
}

TEST(FlexRebuild, ATreeRebuiltInItsStorageLaysOutAsANewTree)
{
    // One tree rebuilt frame after frame, which keeps what it computed for unchanged subtrees,
    // against a new tree each frame. Each step changes one input, or none.
    struct Step {
        const char* what;
        void (*change)(RebuildShape&);
    };
    // Steps apply cumulatively to one shape. The last step resets it with `s = {}`, and each
    // step's tree is compared after the change.
    const Step steps[] = {
        { "the first frame", [](RebuildShape&) {} },
        { "nothing changes", [](RebuildShape&) {} },
        { "one bar grows", [](RebuildShape& s) { s.bar = 9; } },
        { "nothing changes after it", [](RebuildShape&) {} },
        { "a title widens", [](RebuildShape& s) { s.title = 52.25f; } },
        { "the available width shrinks", [](RebuildShape& s) { s.available = 233.75f; } },
        { "a card is added", [](RebuildShape& s) { s.cards = 6; } },
        { "two cards are removed", [](RebuildShape& s) { s.cards = 4; } },
        { "the cards turn into columns", [](RebuildShape& s) { s.card_direction = FlexDirection::Column; } },
        { "all back to the first frame", [](RebuildShape& s) { s = {}; } },
    };
    FlexTree kept;
    kept.set_rounding(LayoutRounding::WholePoints);
    RebuildShape shape;
    for (const Step& step : steps) {
        step.change(shape);
        // The kept tree is cleared and rebuilt in its own storage, and the comparison tree starts
        // empty in each step.
        kept.clear();
        const NodeId root = build_rebuild_shape(kept, shape);
        // Only the width is bounded, so the root's height comes from its content.
        kept.compute_layout(root, { shape.available, std::nullopt });
        FlexTree fresh;
        fresh.set_rounding(LayoutRounding::WholePoints);
        fresh.compute_layout(build_rebuild_shape(fresh, shape), { shape.available, std::nullopt });
        expect_same_layouts(kept, fresh, step.what);
    }
}

TEST(FlexRebuild, ChangesWithoutAClearAndSubtreeLayoutsAreNotMissed)
{
    FlexTree tree;
    tree.set_rounding(LayoutRounding::WholePoints);
    const RebuildShape shape;
    const NodeId root = build_rebuild_shape(tree, shape);
    tree.compute_layout(root, { shape.available, std::nullopt });
    const NodeId first_row = tree.children(root)[0];
    const NodeId first_card = tree.children(first_row)[0];
    const NodeId title = tree.children(first_card)[0];

    // The expected layouts: the same tree built anew with the same edits.
    auto check = [&](const char* why, auto edit) {
        // Both trees carry the same edits. The fresh tree is built and edited from scratch, while
        // the kept tree is edited in place on top of its earlier edits and layout.
        FlexTree fresh;
        fresh.set_rounding(LayoutRounding::WholePoints);
        const NodeId fresh_root = build_rebuild_shape(fresh, shape);
        edit(fresh);
        fresh.compute_layout(fresh_root, { shape.available, std::nullopt });
        edit(tree);
        tree.compute_layout(root, { shape.available, std::nullopt });
        expect_same_layouts(tree, fresh, why);
    };
    // Only the title changes style, from 40.5 to 70.5 wide.
    check("a style set on a laid-out node", [&](FlexTree& t) { t.set_style(title, fixed(70.5f, 13)); });
    // The style again (the same, so no change for the kept tree), then a child.
    check("a child added to a laid-out node", [&](FlexTree& t) {
        t.set_style(title, fixed(70.5f, 13));
        const NodeId extra = t.new_leaf(fixed(11.5f, 30));
        t.add_child(first_card, extra);
    });
    // A row laid out alone at another width, then the whole tree again: the row's new boxes
    // must not be taken for those of the whole tree's last layout.
    FlexTree fresh;
    // Built by hand with both earlier edits, to match the kept tree's state.
    fresh.set_rounding(LayoutRounding::WholePoints);
    const NodeId fresh_root = build_rebuild_shape(fresh, shape);
    const NodeId fresh_card = fresh.children(fresh.children(fresh_root)[0])[0];
    fresh.set_style(fresh.children(fresh_card)[0], fixed(70.5f, 13));
    fresh.add_child(fresh_card, fresh.new_leaf(fixed(11.5f, 30)));
    fresh.compute_layout(fresh_root, { shape.available, std::nullopt });
    const float width_in_tree = tree.layout(first_card).width;
    // Laying out only the first row at 400 wide writes boxes for that subtree that differ from its
    // boxes in the whole tree.
    tree.compute_layout(first_row, { 400, std::nullopt });
    EXPECT_NE(tree.layout(first_card).width, width_in_tree) << "laid out alone, in another width";
    // The whole tree must then match the fresh one bit for bit, not reuse the row's 400 pt boxes.
    tree.compute_layout(root, { shape.available, std::nullopt });
    expect_same_layouts(tree, fresh, "the whole tree after a subtree alone");
    // Rounding switched off: the public layouts follow.
    tree.set_rounding(LayoutRounding::Off);
    // Switching rounding off with no change to the tree must still change the layouts that are
    // reported.
    tree.compute_layout(root, { shape.available, std::nullopt });
    FlexTree unrounded;
    const NodeId unrounded_root = build_rebuild_shape(unrounded, shape);
    const NodeId unrounded_card = unrounded.children(unrounded.children(unrounded_root)[0])[0];
    unrounded.set_style(unrounded.children(unrounded_card)[0], fixed(70.5f, 13));
    unrounded.add_child(unrounded_card, unrounded.new_leaf(fixed(11.5f, 30)));
    unrounded.compute_layout(unrounded_root, { shape.available, std::nullopt });
    expect_same_layouts(tree, unrounded, "without rounding");
}

TEST(FlexInvariants, BrokenTreeOperationsStopTheProgram)
{
    // In threadsafe style, each death test runs the test program again up to its statement, rather
    // than forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement must end the program with a message matching the given pattern: a node id the
    // empty tree never made, one child given to a second parent, and a node made a child of its
    // own child.
    EXPECT_DEATH(
        {
            FlexTree tree;
            (void)tree.layout(NodeId { 3 });
        },
        "unknown node id");
    EXPECT_DEATH(
        {
            FlexTree tree;
            NodeId child = tree.new_leaf({});
            tree.new_node({}, { child });
            tree.new_node({}, { child });
        },
        "second parent");
    EXPECT_DEATH(
        {
            FlexTree tree;
            NodeId child = tree.new_leaf({});
            NodeId parent = tree.new_node({}, { child });
            tree.add_child(child, parent);
        },
        "below itself");
}

// The expanded panel: fixed rows around a scroll body that takes the remaining height while
// its content keeps its natural height; without the scroll flag the panel measures itself.
TEST(FlexScenes, ScrollBodyTakesTheRemainingHeightAndItsContentOverflows)
{
    // The same panel is built twice: with the scroll flags and a fixed 300 pt height, and with
    // neither.
    for (bool scroll : { true, false }) {
        FlexTree tree;
        tree.set_rounding(LayoutRounding::WholePoints);
        NodeId strip = tree.new_leaf(fixed(400, 52));
        NodeId header = tree.new_leaf(fixed(400, 30));
        std::vector<NodeId> rows;
        for (int i = 0; i < 5; ++i)
            rows.push_back(tree.new_node({ .align_items = AlignItems::FlexStart, .gap = 8, .width = pct(100) },
                { tree.new_leaf(fixed(196, 60)), tree.new_leaf(fixed(196, 60)) }));
        // Five rows of 60 with four 8 pt gaps make the content 332 tall. The rows are 196 + 8 +
        // 196 = 400 wide, exactly the panel's width.
        NodeId content = tree.new_node({ .direction = FlexDirection::Column,
                                           .align_items = AlignItems::Center,
                                           .gap = 8,
                                           .width = pct(100),
                                           .flex_grow = 1 },
            rows);
        Style body_style {
            .direction = FlexDirection::Column, .align_items = AlignItems::Center, .gap = 10, .width = pct(100)
        };
        // A minimum height of 0 lets the body shrink below its content's 332, which its automatic
        // minimum would otherwise hold it to.
        if (scroll) {
            body_style.flex_grow = 1;
            body_style.min_height = pt(0);
        }
        NodeId body = tree.new_node(body_style, { content });
        NodeId card = tree.new_leaf(fixed(400, 72));
        NodeId chevron = tree.new_leaf(fixed(32, 14));
        Style root_style {
            .direction = FlexDirection::Column, .align_items = AlignItems::Center, .gap = 10, .width = pt(400)
        };
        if (scroll)
            root_style.height = pt(300);
        NodeId root = tree.new_node(root_style, { strip, header, body, card, chevron });
        tree.compute_layout(root, { 400, 10000 });
        // The body starts at 52 + 10 + 30 + 10 = 102. The card starts at 102 + 92 + 10 = 204 and
        // the chevron at 204 + 72 + 10 = 286, centred at (400 - 32) / 2 = 184.
        if (scroll) {
            expect_box(tree, body, { 0, 102, 400, 92 }, "the body gets 300 - 52 - 30 - 72 - 14 - 4 gaps");
            expect_box(tree, content, { 0, 0, 400, 332 }, "its content keeps five 60 pt rows and four gaps");
            expect_box(tree, card, { 0, 204, 400, 72 }, "the approval card stays inside the panel");
            expect_box(tree, chevron, { 184, 286, 32, 14 }, "the chevron is centred at the bottom");
        } else {
            // Without the scroll flags the panel measures 52 + 30 + 332 + 72 + 14 + 4 x 10 = 540.
            expect_box(tree, root, { 0, 0, 400, 540 }, "the measured panel is as tall as all its content");
        }
    }
}

TEST(FlexScenes, HeaderBarSpacerPushesTheButtonsRight)
{
    struct Case {
        float width;
        float spacer;
        float first_button_x;
    };
    // Tabs 80 + 70 + 60, six 26 pt buttons, nine 4 pt gaps, 4 pt padding.
    const Case cases[] = { { 500, 90, 320 }, { 380, 0, 230 } };
    // The fixed parts need 210 + 156 + 36 + 8 = 410. At 500 the spacer gets 90, and the first
    // button starts at 4 + 80+4 + 70+4 + 60+4 + 90+4 = 320. At 380 the bar is 30 short. The
    // spacer's base is 0, so it cannot shrink below 0, and the first button starts at 230.
    for (const Case& c : cases) {
        FlexTree tree;
        std::vector<NodeId> children;
        for (float w : { 80.0f, 70.0f, 60.0f })
            children.push_back(tree.new_leaf(fixed(w, 22)));
        // With no size set, the spacer's base is 0, so growing is the only way it takes space.
        NodeId spacer = tree.new_leaf({ .flex_grow = 1, .flex_shrink = 1 });
        children.push_back(spacer);
        std::vector<NodeId> buttons;
        for (int i = 0; i < 6; ++i)
            buttons.push_back(tree.new_leaf(fixed(26, 22)));
        children.insert(children.end(), buttons.begin(), buttons.end());
        NodeId bar = tree.new_node({ .align_items = AlignItems::Center,
                                       .gap = 4,
                                       .padding = Edges::all(4),
                                       .width = pt(c.width),
                                       .height = pt(30) },
            children);
        tree.compute_layout(bar);
        EXPECT_FLOAT_EQ(tree.layout(spacer).width, c.spacer) << "width " << c.width;
        EXPECT_FLOAT_EQ(tree.layout(buttons[0]).x, c.first_button_x) << "width " << c.width;
        // The 26 pt buttons keep their set size under the 30 pt overflow, which runs out past the
        // bar's end.
        EXPECT_FLOAT_EQ(tree.layout(buttons[5]).width, 26) << "buttons keep their size even when the bar is too narrow";
        // The bar is 30 tall with 4 pt padding, leaving a 22 pt content height that each 22 pt
        // button fills from y 4.
        EXPECT_FLOAT_EQ(tree.layout(buttons[5]).y, 4) << "centred in the 22 pt content height";
    }
}

TEST(FlexScenes, WaveformBarsArePlacedAbsolutelyAndRounded)
{
    FlexTree tree;
    tree.set_rounding(LayoutRounding::WholePoints);
    // The pitch is 77 / 15 ≈ 5.133, so bar 15 starts at 77 and its 3 pt width ends at 80.
    const float pitch = (80.0f - 3) / 15; // 16 bars over 80 pt
    std::vector<NodeId> bars;
    for (int i = 0; i < 16; ++i) {
        // The top inset of 6 centres the 2 pt bars in the 14 pt wave as (14 - 2) / 2. The absolute
        // children get their y from this inset, not from align_items.
        bars.push_back(tree.new_leaf({ .position = Position::Absolute,
            .width = pt(3),
            .height = pt(2),
            .flex_grow = 0,
            .flex_shrink = 0,
            .inset = { pt(float(i) * pitch), {}, pt(6), {} } }));
    }
    NodeId wave = tree.new_node({ .align_items = AlignItems::Center, .width = pt(80), .height = pt(14) }, bars);
    tree.compute_layout(wave);
    // Each x is i x pitch rounded to whole points: bar 4 is 20.53 → 21 and bar 12 is 61.6 → 62.
    // That turns most steps to 5 and two of them to 6.
    const float want_x[] = { 0, 5, 10, 15, 21, 26, 31, 36, 41, 46, 51, 56, 62, 67, 72, 77 };
    for (int i = 0; i < 16; ++i) {
        expect_box(tree, bars[std::size_t(i)], { want_x[i], 6, 3, 2 }, "bar " + std::to_string(i));
    }
}

TEST(FlexScenes, MiniExpandedColumnCentresTheCardAndChevron)
{
    FlexTree tree;
    NodeId card = tree.new_leaf(fixed(380, 72));
    NodeId chevron = tree.new_leaf(fixed(32, 14));
    // The column has 8 pt of top padding and no other padding, so the card's x comes only from
    // centring.
    NodeId root = tree.new_node({ .direction = FlexDirection::Column,
                                    .align_items = AlignItems::Center,
                                    .gap = 8,
                                    .padding = { .top = 8 },
                                    .width = pt(400),
                                    .height = pt(200) },
        { card, chevron });
    tree.compute_layout(root);
    // (400 - 380) / 2 = 10 across. The chevron sits at 8 + 72 + 8 = 88 and at (400 - 32) / 2 =
    // 184.
    expect_box(tree, card, { 10, 8, 380, 72 }, "below the 8 pt top padding, centred");
    expect_box(tree, chevron, { 184, 88, 32, 14 }, "one gap below the card, centred");
}

} // namespace
} // namespace havrel
