// A small flexbox layout engine: the single-line subset that the scene builders use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace havrel {

struct NodeId {
    std::uint32_t value = 0;
    friend bool operator==(NodeId, NodeId) = default;
};

// A length of a style: automatic, in points, or a percentage (100 = the whole) of the parent's
// content box. A percentage of a size that is not yet known behaves as automatic.
struct Dimension {
    // As wide as the value, so that a style has no padding bytes (styles compare as bytes).
    enum class Unit : std::uint32_t { Auto, Points, Percent };
    Unit unit = Unit::Auto;
    float value = 0;

    static constexpr Dimension automatic() { return {}; }
    static constexpr Dimension points(float v) { return { Unit::Points, v }; }
    static constexpr Dimension percent(float v) { return { Unit::Percent, v }; }
};

enum class FlexDirection : std::uint8_t { Row, Column };
enum class Position : std::uint8_t { Relative, Absolute };
// Cross-axis placement of the children. Stretch fills the line with children whose cross size
// is automatic; a child with a set cross size is placed at the start.
enum class AlignItems : std::uint8_t { Stretch, FlexStart, Center, FlexEnd };
// Main-axis placement of the children. With negative free space Center and FlexEnd let the
// children overflow at the start (no "safe" alignment).
enum class JustifyContent : std::uint8_t { FlexStart, Center, FlexEnd };

struct Edges {
    float left = 0;
    float right = 0;
    float top = 0;
    float bottom = 0;
    static constexpr Edges all(float v) { return { v, v, v, v }; }
};

struct Insets {
    Dimension left {};
    Dimension right {};
    Dimension top {};
    Dimension bottom {};
};

// One node's style. Every node is a flex container (a leaf is one without children); the
// defaults are those of the web's flexbox, except for the automatic minimum size (min_width).
struct Style {
    FlexDirection direction = FlexDirection::Row;
    // Absolute: out of the flow; placed by `inset` against the parent's padding box (an
    // automatic inset pair puts it at the start of the parent's content box), sized by its own
    // size or, when both insets of an axis are set, by them, else by its content.
    Position position = Position::Relative;
    AlignItems align_items = AlignItems::Stretch;
    JustifyContent justify_content = JustifyContent::FlexStart;
    // Space between neighbouring children along the main axis, in points.
    float gap = 0;
    Edges padding {};
    Dimension width {};
    Dimension height {};
    // Automatic minimum: none on the cross axis; on the main axis the item's set size when it
    // has one, else its min-content size. So an item of a set size never shrinks below it unless
    // it is given an explicit minimum (the web would let it shrink to its content), and an
    // automatic item never shrinks below its content.
    Dimension min_width {};
    Dimension min_height {};
    float flex_grow = 0;
    float flex_shrink = 1;
    Insets inset {};
};

// A computed box: location relative to the parent's top-left corner, and size, in points.
struct Layout {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// The space the root is laid out in: percentages of the root's own size resolve against it;
// an automatic root size is its content size whatever the available space.
struct AvailableSpace {
    std::optional<float> width;
    std::optional<float> height;
};

enum class LayoutRounding : std::uint8_t {
    Off,
    // Every box edge is rounded to a whole point in absolute coordinates (so neighbours stay
    // flush); locations are then relative to the rounded parent.
    WholePoints,
};

// The tree of nodes and their computed layouts. Ids are handed out in creation order and are
// valid for the tree's lifetime; any call with an id the tree did not hand out, or that would
// give a node two parents or make a cycle, is a broken invariant and stops the program.
//
// A tree rebuilt in its cleared storage keeps what it computed for each node: a subtree whose
// styles and shape match, id for id, the one laid out last time in the same slots takes that
// layout again without computing it (a layout is a function of these alone).
class FlexTree {
public:
    NodeId new_leaf(Style style);
    NodeId new_node(Style style, std::span<const NodeId> children);
    NodeId new_node(Style style, std::initializer_list<NodeId> children)
    {
        return new_node(std::move(style), std::span<const NodeId>(children.begin(), children.size()));
    }
    void add_child(NodeId parent, NodeId child);

    bool contains(NodeId node) const { return node.value < m_count; }
    std::size_t node_count() const { return m_count; }
    // Forgets every node; their storage is kept for the nodes made next (ids restart at 0).
    void clear() { m_count = 0; }
    std::span<const NodeId> children(NodeId node) const { return checked(node).children; }
    std::optional<NodeId> parent(NodeId node) const;
    const Style& style(NodeId node) const { return checked(node).style; }
    void set_style(NodeId node, Style style);

    void set_rounding(LayoutRounding rounding);
    LayoutRounding rounding() const { return m_rounding; }

    // Lays out the subtree of `root`, which is placed at (0, 0). Nodes outside it keep their
    // previous layouts.
    void compute_layout(NodeId root, AvailableSpace space = {});
    // The last computed layout (rounded when rounding is on); all zero before any.
    const Layout& layout(NodeId node) const { return checked(node).layout; }

private:
    friend class FlexLayoutPass;

    struct MeasureEntry {
        std::optional<float> width;
        std::optional<float> height;
        float out_width = 0;
        float out_height = 0;
    };
    struct Node {
        Style style;
        std::vector<NodeId> children;
        std::optional<NodeId> parent;
        Layout layout;
        Layout unrounded;
        std::vector<MeasureEntry> measured;
        std::optional<float> min_content[2];

        // What the last layout of the slot computed, kept through a clear (FlexLayoutPass).
        // The children the slot had then, while it is rebuilt after a clear.
        std::vector<NodeId> laid_children;
        // The style or children differ from the last layout's (or there was none).
        bool changed = true;
        // Rebuilt after a clear: `children` is to grow into `laid_children`.
        bool rebuilt = false;
        // This pass: the subtree equals the one last laid out in these slots.
        bool same_subtree = false;
        // This pass: the subtree's locations and sizes are those the last pass left.
        bool arrange_kept = false;
        // The last arrange: its size (the children's locations follow from it).
        bool arranged = false;
        float arranged_width = 0;
        float arranged_height = 0;
        // The last copy into `layout`: the parent's absolute positions, the node's own box, and
        // the layout it gave.
        bool finished = false;
        float finished_from[4] = { 0, 0, 0, 0 };
        Layout finished_unrounded;
        Layout finished_layout;
    };

    const Node& checked(NodeId node) const;
    Node& checked(NodeId node);

    // The first m_count are the tree's nodes; the rest are kept from before a clear.
    std::vector<Node> m_nodes;
    std::size_t m_count = 0;
    LayoutRounding m_rounding = LayoutRounding::Off;
};

[[noreturn]] void layout_invariant_failure(const char* what);

// A tree that also stores one optional context value per node.
template<typename Context> class ContextFlexTree : public FlexTree {
public:
    using FlexTree::new_leaf;
    using FlexTree::new_node;

    NodeId new_leaf(Style style, Context context)
    {
        NodeId id = FlexTree::new_leaf(std::move(style));
        set_context(id, std::move(context));
        return id;
    }
    NodeId new_node(Style style, std::span<const NodeId> children, Context context)
    {
        NodeId id = FlexTree::new_node(std::move(style), children);
        set_context(id, std::move(context));
        return id;
    }
    NodeId new_node(Style style, std::initializer_list<NodeId> children, Context context)
    {
        return new_node(
            std::move(style), std::span<const NodeId>(children.begin(), children.size()), std::move(context));
    }

    void clear()
    {
        FlexTree::clear();
        for (std::optional<Context>& context : m_contexts)
            context.reset();
    }

    void set_context(NodeId node, Context context)
    {
        if (!contains(node))
            layout_invariant_failure("context for an unknown node");
        if (m_contexts.size() <= node.value)
            m_contexts.resize(node.value + 1);
        m_contexts[node.value] = std::move(context);
    }
    // Null when the node has no context.
    const Context* context(NodeId node) const
    {
        if (!contains(node))
            layout_invariant_failure("context of an unknown node");
        if (node.value >= m_contexts.size() || !m_contexts[node.value])
            return nullptr;
        return &*m_contexts[node.value];
    }

private:
    std::vector<std::optional<Context>> m_contexts;
};

} // namespace havrel
