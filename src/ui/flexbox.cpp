// The flexbox layout engine: content sizing, flexing of one line, alignment and rounding.
#include "ui/flexbox.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace havrel {

namespace {

// Bit for bit, so that a kept layout is the one computing it again would give (-0 and 0, or
// two NaNs, may not give the same).
bool same_bits(float a, float b)
{
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same_bits(const Layout& a, const Layout& b)
{
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.width, b.width) && same_bits(a.height, b.height);
}

// A style's bytes are its fields' (no padding), so equal bytes are equal fields, bit for bit.
static_assert(sizeof(Dimension) == 8 && sizeof(Edges) == 16 && sizeof(Insets) == 4 * sizeof(Dimension));
static_assert(sizeof(Style) == 4 + 4 + sizeof(Edges) + 4 * sizeof(Dimension) + 2 * 4 + sizeof(Insets));
bool same_style(const Style& a, const Style& b)
{
    return std::memcmp(&a, &b, sizeof(Style)) == 0;
}

} // namespace

void layout_invariant_failure(const char* what)
{
    std::fprintf(stderr, "havrel: layout invariant broken: %s\n", what);
    std::abort();
}

const FlexTree::Node& FlexTree::checked(NodeId node) const
{
    if (!contains(node))
        layout_invariant_failure("unknown node id");
    return m_nodes[node.value];
}

FlexTree::Node& FlexTree::checked(NodeId node)
{
    if (!contains(node))
        layout_invariant_failure("unknown node id");
    return m_nodes[node.value];
}

NodeId FlexTree::new_leaf(Style style)
{
    if (m_count == m_nodes.size()) {
        m_nodes.emplace_back();
        m_nodes[m_count].style = std::move(style);
        return NodeId { std::uint32_t(m_count++) };
    }
    // A node kept from before a clear: made new, keeping its lists' storage and what the last
    // layout computed for the slot, for as long as it is rebuilt the same.
    Node& kept = m_nodes[m_count];
    const bool whole = !kept.rebuilt || kept.children.size() == kept.laid_children.size();
    const bool same = !kept.changed && whole && same_style(kept.style, style);
    if (!kept.rebuilt)
        std::swap(kept.children, kept.laid_children);
    kept.children.clear();
    kept.parent.reset();
    kept.layout = Layout {};
    kept.style = std::move(style);
    kept.changed = !same;
    kept.rebuilt = true;
    return NodeId { std::uint32_t(m_count++) };
}

NodeId FlexTree::new_node(Style style, std::span<const NodeId> children)
{
    NodeId id = new_leaf(std::move(style));
    for (NodeId child : children)
        add_child(id, child);
    return id;
}

void FlexTree::add_child(NodeId parent, NodeId child)
{
    checked(parent);
    Node& c = checked(child);
    if (c.parent)
        layout_invariant_failure("node given a second parent");
    for (std::optional<NodeId> a = parent; a; a = m_nodes[a->value].parent) {
        if (*a == child)
            layout_invariant_failure("node added below itself");
    }
    c.parent = parent;
    Node& p = m_nodes[parent.value];
    if (!p.changed) {
        const std::size_t k = p.children.size();
        if (!p.rebuilt || k >= p.laid_children.size() || p.laid_children[k] != child)
            p.changed = true;
    }
    p.children.push_back(child);
}

void FlexTree::set_style(NodeId node, Style style)
{
    Node& n = checked(node);
    if (!same_style(n.style, style))
        n.changed = true;
    n.style = std::move(style);
}

void FlexTree::set_rounding(LayoutRounding rounding)
{
    if (rounding != m_rounding) {
        for (Node& n : m_nodes)
            n.finished = false;
    }
    m_rounding = rounding;
}

std::optional<NodeId> FlexTree::parent(NodeId node) const
{
    return checked(node).parent;
}

namespace {

using OptF = std::optional<float>;

enum class Pass : std::uint8_t {
    Measure, // sizes only, cached per node and known sizes
    Arrange, // also places the children, recursively
};

struct Size2 {
    float v[2] = { 0, 0 }; // width, height
};

const Dimension& size_of(const Style& s, int axis)
{
    return axis == 0 ? s.width : s.height;
}
const Dimension& min_of(const Style& s, int axis)
{
    return axis == 0 ? s.min_width : s.min_height;
}
float pad_start(const Style& s, int axis)
{
    return axis == 0 ? s.padding.left : s.padding.top;
}
float pad_sum(const Style& s, int axis)
{
    return axis == 0 ? s.padding.left + s.padding.right : s.padding.top + s.padding.bottom;
}
int main_axis(const Style& s)
{
    return s.direction == FlexDirection::Row ? 0 : 1;
}

OptF resolve(Dimension d, OptF base)
{
    switch (d.unit) {
    case Dimension::Unit::Points:
        return d.value;
    case Dimension::Unit::Percent:
        if (base)
            return *base * (d.value / 100.0f);
        return std::nullopt;
    case Dimension::Unit::Auto:
        break;
    }
    return std::nullopt;
}

struct FlexItem {
    NodeId id;
    OptF size[2]; // the item's set size
    float min[2] = { 0, 0 };
    float grow = 0;
    float shrink = 0;
    float base = 0; // flex base size
    float target = 0; // main size: hypothetical, then flexed
    float cross = 0;
    bool frozen = false;
    float violation = 0;
};

// Distributes the free space of one line: the web's "resolve flexible lengths" without maximum
// sizes. `available` is the inner main size less the gaps; `main` indexes FlexItem::min.
void resolve_flexible_lengths(std::vector<FlexItem>& items, float available, int main)
{
    float sum_hypothetical = 0;
    for (const FlexItem& it : items)
        sum_hypothetical += it.target;
    const bool growing = sum_hypothetical < available;
    for (FlexItem& it : items) {
        it.frozen = growing ? (it.grow <= 0 || it.base > it.target) : (it.shrink <= 0 || it.base < it.target);
    }
    auto free_space = [&] {
        float free = available;
        for (const FlexItem& it : items)
            free -= it.frozen ? it.target : it.base;
        return free;
    };
    const float initial_free = free_space();
    for (;;) {
        float free = free_space();
        float sum_factors = 0;
        float sum_scaled_shrink = 0;
        bool any_unfrozen = false;
        for (const FlexItem& it : items) {
            if (it.frozen)
                continue;
            any_unfrozen = true;
            sum_factors += growing ? it.grow : it.shrink;
            sum_scaled_shrink += it.shrink * it.base;
        }
        if (!any_unfrozen)
            return;
        if (sum_factors < 1) {
            float scaled = initial_free * sum_factors;
            if (std::fabs(scaled) < std::fabs(free))
                free = scaled;
        }
        float total_violation = 0;
        for (FlexItem& it : items) {
            if (it.frozen)
                continue;
            float share = 0;
            if (growing && sum_factors > 0)
                share = free * it.grow / sum_factors;
            else if (!growing && sum_scaled_shrink > 0)
                share = free * (it.shrink * it.base) / sum_scaled_shrink;
            float unclamped = it.base + share;
            it.target = std::max(unclamped, it.min[main]);
            it.violation = it.target - unclamped;
            total_violation += it.violation;
        }
        for (FlexItem& it : items) {
            if (!it.frozen && (total_violation <= 0 || it.violation > 0))
                it.frozen = true;
        }
    }
}

// A container's style, axes and content-box sizes (where known).
struct FlexContainer {
    const Style& style;
    int main;
    int cross;
    OptF inner[2];
    bool stretch;

    FlexContainer(const Style& s, const OptF (&known)[2])
        : style(s)
        , main(main_axis(s))
        , cross(1 - main)
        , stretch(s.align_items == AlignItems::Stretch)
    {
        for (int a = 0; a < 2; ++a) {
            if (known[a])
                inner[a] = std::max(*known[a] - pad_sum(s, a), 0.0f);
        }
    }
};

} // namespace

class FlexLayoutPass {
public:
    explicit FlexLayoutPass(FlexTree& tree)
        : m_tree(tree)
    {
    }

    bool mark_same(NodeId id);
    Size2 compute(NodeId id, OptF known_width, OptF known_height, Pass pass);
    float min_content(NodeId id, int axis);
    void finish(NodeId id, float parent_abs_x, float parent_abs_y, float parent_round_x, float parent_round_y,
        bool arrange_kept);

private:
    FlexTree::Node& node(NodeId id) { return m_tree.m_nodes[id.value]; }
    void place(NodeId id, float x, float y, float w, float h)
    {
        node(id).unrounded = Layout { x, y, w, h };
        compute(id, w, h, Pass::Arrange);
    }
    std::vector<FlexItem> flex_items(const FlexTree::Node& n, const FlexContainer& box);
    float size_cross(std::vector<FlexItem>& items, const FlexContainer& box);
    void place_items(const std::vector<FlexItem>& items, const FlexContainer& box, float free, float inner_cross);
    void arrange_absolute(const FlexTree::Node& n, Size2 box);
    void restore(NodeId id);

    FlexTree& m_tree;
};

// Marks the nodes of a subtree that equals, slot for slot, the one the slots last held when laid
// out; the others forget their cached sizes. The subtree's nodes then count as laid out.
bool FlexLayoutPass::mark_same(NodeId id)
{
    FlexTree::Node& n = node(id);
    bool same = !n.changed && (!n.rebuilt || n.children.size() == n.laid_children.size());
    for (NodeId c : n.children)
        same = mark_same(c) && same;
    n.same_subtree = same;
    n.changed = false;
    n.rebuilt = false;
    if (!same) {
        n.measured.clear();
        n.min_content[0].reset();
        n.min_content[1].reset();
    }
    return same;
}

// The min-content size along `axis` of a node's content box plus padding: the children's
// contributions (a set size in points, else their own min-content size, at least an explicit
// minimum) summed with the gaps along the main axis, the largest across.
float FlexLayoutPass::min_content(NodeId id, int axis)
{
    FlexTree::Node& n = node(id);
    if (n.min_content[axis])
        return *n.min_content[axis];
    const bool along_main = axis == main_axis(n.style);
    float total = 0;
    int count = 0;
    for (NodeId c : n.children) {
        const Style& cs = node(c).style;
        if (cs.position == Position::Absolute)
            continue;
        const Dimension& size = size_of(cs, axis);
        float v = size.unit == Dimension::Unit::Points ? size.value : min_content(c, axis);
        if (min_of(cs, axis).unit == Dimension::Unit::Points)
            v = std::max(v, min_of(cs, axis).value);
        total = along_main ? total + v : std::max(total, v);
        ++count;
    }
    if (along_main && count > 1)
        total += n.style.gap * float(count - 1);
    total += pad_sum(n.style, axis);
    n.min_content[axis] = total;
    return total;
}

Size2 FlexLayoutPass::compute(NodeId id, OptF known_width, OptF known_height, Pass pass)
{
    FlexTree::Node& n = node(id);
    if (pass == Pass::Measure) {
        for (const FlexTree::MeasureEntry& e : n.measured) {
            if (e.width == known_width && e.height == known_height)
                return Size2 { { e.out_width, e.out_height } };
        }
    } else if (n.same_subtree && n.arranged && same_bits(n.arranged_width, *known_width)
        && same_bits(n.arranged_height, *known_height)) {
        // The subtree and its size are the last arrange's: the descendants keep their boxes.
        n.arrange_kept = true;
        return Size2 { { *known_width, *known_height } };
    }
    const OptF known[2] = { known_width, known_height };
    const FlexContainer box(n.style, known);
    const int main = box.main;
    const int cross = box.cross;

    std::vector<FlexItem> items = flex_items(n, box);
    const float gaps = items.size() > 1 ? box.style.gap * float(items.size() - 1) : 0.0f;
    if (box.inner[main])
        resolve_flexible_lengths(items, *box.inner[main] - gaps, main);
    float used_main = gaps;
    for (const FlexItem& it : items)
        used_main += it.target;
    const float inner_main = box.inner[main].value_or(used_main);
    const float inner_cross = size_cross(items, box);

    Size2 out;
    out.v[main] = known[main] ? *known[main] : inner_main + pad_sum(box.style, main);
    out.v[cross] = known[cross] ? *known[cross] : inner_cross + pad_sum(box.style, cross);
    if (pass == Pass::Measure) {
        // Kept from pass to pass while the subtree stays the same, so bounded.
        if (n.measured.size() >= 16)
            n.measured.clear();
        n.measured.push_back({ known_width, known_height, out.v[0], out.v[1] });
        return out;
    }
    place_items(items, box, inner_main - used_main, inner_cross);
    arrange_absolute(n, out);
    n.arrange_kept = false;
    n.arranged = true;
    n.arranged_width = *known_width;
    n.arranged_height = *known_height;
    return out;
}

// The in-flow children with their flex base and hypothetical main sizes.
std::vector<FlexItem> FlexLayoutPass::flex_items(const FlexTree::Node& n, const FlexContainer& box)
{
    const int main = box.main;
    const int cross = box.cross;
    std::vector<FlexItem> items;
    items.reserve(n.children.size());
    for (NodeId c : n.children) {
        const Style& cs = node(c).style;
        if (cs.position == Position::Absolute)
            continue;
        FlexItem it;
        it.id = c;
        it.grow = cs.flex_grow;
        it.shrink = cs.flex_shrink;
        for (int a = 0; a < 2; ++a)
            it.size[a] = resolve(size_of(cs, a), box.inner[a]);
        if (OptF m = resolve(min_of(cs, main), box.inner[main]))
            it.min[main] = *m;
        else
            it.min[main] = it.size[main] ? *it.size[main] : min_content(c, main);
        it.min[cross] = resolve(min_of(cs, cross), box.inner[cross]).value_or(0.0f);
        if (it.size[cross])
            it.size[cross] = std::max(*it.size[cross], it.min[cross]);
        if (it.size[main]) {
            it.base = *it.size[main];
        } else {
            OptF k[2];
            k[cross] = it.size[cross];
            if (!k[cross] && box.stretch && box.inner[cross])
                k[cross] = std::max(*box.inner[cross], it.min[cross]);
            it.base = compute(c, k[0], k[1], Pass::Measure).v[main];
        }
        it.target = std::max(it.base, it.min[main]);
        items.push_back(it);
    }
    return items;
}

// Gives every item its cross size, once the main sizes are flexed, and returns the
// line's inner cross size: the container's if known, else the largest item's, which
// stretched items then take.
float FlexLayoutPass::size_cross(std::vector<FlexItem>& items, const FlexContainer& box)
{
    const int main = box.main;
    const int cross = box.cross;
    for (FlexItem& it : items) {
        if (it.size[cross]) {
            it.cross = *it.size[cross];
        } else if (box.stretch && box.inner[cross]) {
            it.cross = std::max(*box.inner[cross], it.min[cross]);
        } else {
            OptF k[2];
            k[main] = it.target;
            it.cross = std::max(compute(it.id, k[0], k[1], Pass::Measure).v[cross], it.min[cross]);
        }
    }
    if (box.inner[cross])
        return *box.inner[cross];
    float inner_cross = 0;
    for (const FlexItem& it : items)
        inner_cross = std::max(inner_cross, it.cross);
    if (box.stretch) {
        for (FlexItem& it : items) {
            if (!it.size[cross])
                it.cross = std::max(inner_cross, it.min[cross]);
        }
    }
    return inner_cross;
}

// Places the sized items along the line, justified in the free main space and aligned
// across, and lays out each in turn.
void FlexLayoutPass::place_items(
    const std::vector<FlexItem>& items, const FlexContainer& box, float free, float inner_cross)
{
    const Style& s = box.style;
    const int main = box.main;
    const int cross = box.cross;
    float pos = pad_start(s, main);
    if (s.justify_content == JustifyContent::Center)
        pos += free / 2;
    else if (s.justify_content == JustifyContent::FlexEnd)
        pos += free;
    for (const FlexItem& it : items) {
        float cross_pos = pad_start(s, cross);
        if (s.align_items == AlignItems::Center)
            cross_pos += (inner_cross - it.cross) / 2;
        else if (s.align_items == AlignItems::FlexEnd)
            cross_pos += inner_cross - it.cross;
        float at[2];
        float size[2];
        at[main] = pos;
        at[cross] = cross_pos;
        size[main] = it.target;
        size[cross] = it.cross;
        place(it.id, at[0], at[1], size[0], size[1]);
        pos += it.target + s.gap;
    }
}

void FlexLayoutPass::arrange_absolute(const FlexTree::Node& n, Size2 box)
{
    for (NodeId c : n.children) {
        const Style& cs = node(c).style;
        if (cs.position != Position::Absolute)
            continue;
        const OptF start[2] = { resolve(cs.inset.left, box.v[0]), resolve(cs.inset.top, box.v[1]) };
        const OptF end[2] = { resolve(cs.inset.right, box.v[0]), resolve(cs.inset.bottom, box.v[1]) };
        OptF size[2];
        float min[2];
        for (int a = 0; a < 2; ++a) {
            size[a] = resolve(size_of(cs, a), box.v[a]);
            if (!size[a] && start[a] && end[a])
                size[a] = std::max(box.v[a] - *start[a] - *end[a], 0.0f);
            min[a] = resolve(min_of(cs, a), box.v[a]).value_or(0.0f);
            if (size[a])
                size[a] = std::max(*size[a], min[a]);
        }
        if (!size[0] || !size[1]) {
            Size2 measured = compute(c, size[0], size[1], Pass::Measure);
            for (int a = 0; a < 2; ++a) {
                if (!size[a])
                    size[a] = std::max(measured.v[a], min[a]);
            }
        }
        float at[2];
        for (int a = 0; a < 2; ++a) {
            if (start[a])
                at[a] = *start[a];
            else if (end[a])
                at[a] = box.v[a] - *end[a] - *size[a];
            else
                at[a] = pad_start(n.style, a);
        }
        place(c, at[0], at[1], *size[0], *size[1]);
    }
}

// Gives a subtree the public layouts of its last finish.
void FlexLayoutPass::restore(NodeId id)
{
    FlexTree::Node& n = node(id);
    n.layout = n.finished_layout;
    for (NodeId c : n.children)
        restore(c);
}

// Copies the computed layouts of a subtree into the public ones, rounding absolute edges when
// the tree asks for it. `arrange_kept`: the node's box relative to its parent, and all below it,
// are the last pass's; with the parent where it was, the subtree's layouts are the last ones.
void FlexLayoutPass::finish(
    NodeId id, float parent_abs_x, float parent_abs_y, float parent_round_x, float parent_round_y, bool arrange_kept)
{
    FlexTree::Node& n = node(id);
    const bool kept = arrange_kept || n.arrange_kept;
    if (kept && n.finished && same_bits(n.finished_from[0], parent_abs_x) && same_bits(n.finished_from[1], parent_abs_y)
        && same_bits(n.finished_from[2], parent_round_x) && same_bits(n.finished_from[3], parent_round_y)
        && same_bits(n.finished_unrounded, n.unrounded)) {
        restore(id);
        return;
    }
    const Layout& u = n.unrounded;
    const float abs_x = parent_abs_x + u.x;
    const float abs_y = parent_abs_y + u.y;
    float round_x = abs_x;
    float round_y = abs_y;
    if (m_tree.m_rounding == LayoutRounding::WholePoints) {
        round_x = std::round(abs_x);
        round_y = std::round(abs_y);
        n.layout = Layout { round_x - parent_round_x, round_y - parent_round_y, std::round(abs_x + u.width) - round_x,
            std::round(abs_y + u.height) - round_y };
    } else {
        n.layout = u;
    }
    n.finished = true;
    n.finished_from[0] = parent_abs_x;
    n.finished_from[1] = parent_abs_y;
    n.finished_from[2] = parent_round_x;
    n.finished_from[3] = parent_round_y;
    n.finished_unrounded = u;
    n.finished_layout = n.layout;
    for (NodeId c : n.children)
        finish(c, abs_x, abs_y, round_x, round_y, kept);
}

void FlexTree::compute_layout(NodeId root, AvailableSpace space)
{
    checked(root);
    // Laid out on its own, a subtree leaves its ancestors' last arrange and finish behind.
    for (std::optional<NodeId> a = m_nodes[root.value].parent; a; a = m_nodes[a->value].parent) {
        m_nodes[a->value].arranged = false;
        m_nodes[a->value].finished = false;
    }
    FlexLayoutPass pass(*this);
    pass.mark_same(root);
    const Style& rs = m_nodes[root.value].style;
    const OptF available[2] = { space.width, space.height };
    OptF size[2];
    float min[2];
    for (int a = 0; a < 2; ++a) {
        size[a] = resolve(size_of(rs, a), available[a]);
        min[a] = resolve(min_of(rs, a), available[a]).value_or(0.0f);
        if (size[a])
            size[a] = std::max(*size[a], min[a]);
    }
    if (!size[0] || !size[1]) {
        Size2 measured = pass.compute(root, size[0], size[1], Pass::Measure);
        for (int a = 0; a < 2; ++a) {
            if (!size[a])
                size[a] = std::max(measured.v[a], min[a]);
        }
    }
    m_nodes[root.value].unrounded = Layout { 0, 0, *size[0], *size[1] };
    pass.compute(root, size[0], size[1], Pass::Arrange);
    pass.finish(root, 0, 0, 0, 0, false);
}

} // namespace havrel
