// One frame's scene: a flexbox tree whose nodes carry a paint and an optional action id, and
// the passes that turn its layout into instances and hit regions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gfx/glyph_atlas.h"
#include "gfx/instance.h"
#include "ui/flexbox.h"
#include "ui/text_source.h"

namespace havrel {

// What the paint pass draws for a node's box (x, y, w, h). Colours are straight sRGBA; radii
// are (top-left, top-right, bottom-right, bottom-left). The variant's index is the paint's tag.
struct NodePaint {
    struct None { };
    // One rounded rectangle.
    struct Fill {
        CornerRadii radii;
        Rgba colour;
    };
    // The fill, then an inner stroke of the border width (nothing when it is not above 0).
    struct FillBorder {
        float border_width = 0;
        CornerRadii radii;
        Rgba fill;
        Rgba border;
    };
    // The fill, then a fading trail running clockwise along the inside of the perimeter
    // (push_perimeter_trail).
    struct FillTrail {
        Rgba trail_colour;
        float trail_width = 0;
        float trail_phase = 0;
        float trail_fraction = 0;
        CornerRadii radii;
        Rgba fill;
    };
    // A square dot of side min(w, h) x size_fraction centred at the box's top-left corner
    // offset by the same amount on both axes, with a glow of min(w, h) x glow_scale behind it.
    struct Dot {
        float glow_scale = 0;
        float glow_alpha = 0;
        float size_fraction = 0;
        Rgba colour;
    };
    // One concave ear tile over the box; cx <= r / 2 makes the shader flare it to the right.
    struct Ear {
        float r = 0;
        float cx = 0;
        float cy = 0;
        Rgba colour;
    };
    // A rasterised line or icon at its own size at the box's top-left (text leaves are ceiled to
    // whole points, so the box may be a little larger); nothing when the entry has no size.
    struct Glyph {
        GlyphEntry entry;
        Rgba colour;
    };

    using Variant = std::variant<None, Fill, FillBorder, FillTrail, Dot, Ear, Glyph>;
    Variant value;

    NodePaint() = default;
    template<typename T>
    requires std::is_constructible_v<Variant, T> NodePaint(T paint)
        : value(std::move(paint))
    {
    }
};

// What an action applies to, fixed when the element was drawn: the session and the id of the
// request (a permission request's tool-use id) that the element shows.
struct ActionTarget {
    std::string session_id;
    std::string request_id;

    bool operator==(const ActionTarget&) const = default;
};

struct NodeContext {
    std::optional<std::uint32_t> hit; // action id (action_ids.h)
    NodePaint paint;
    std::optional<ActionTarget> target {}; // carried by the node's hit region
};

using SceneTree = ContextFlexTree<NodeContext>;

// A clickable box in window points. In a frame's list later regions lie on top.
struct HitRegion {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    std::uint32_t action = 0;
    std::optional<ActionTarget> target {}; // what the action applies to, as drawn

    bool operator==(const HitRegion&) const = default;
};

// One frame of one window. The tree rounds its layout to whole points, and every pass reads
// the rounded layout.
class Scene {
public:
    // `text` outlives the scene; `scale` is the window's backing scale, used for text.
    Scene(TextSource& text, float scale);
    // The same, laid out in the storage of an earlier scene's tree (take_tree), which is cleared.
    Scene(TextSource& text, float scale, SceneTree recycled);

    SceneTree& tree() { return m_tree; }
    const SceneTree& tree() const { return m_tree; }
    TextSource& text() { return m_text; }
    // Moves the tree out, for a later scene to reuse; the scene is left without nodes.
    SceneTree take_tree()
    {
        SceneTree tree = std::move(m_tree);
        m_tree.clear();
        return tree;
    }
    float scale() const { return m_scale; }

    // True when the atlas recycled its space since the scene was made: glyph entries of this
    // frame may point at overwritten atlas space, and the frame is to be built again.
    bool atlas_recycled() const { return m_text.generation() != m_generation; }

private:
    SceneTree m_tree;
    TextSource& m_text;
    float m_scale;
    std::uint64_t m_generation;
};

// A leaf of the text's rasterised size (ceiled to whole points) painting the line in `colour`.
NodeId text_leaf(Scene& scene, std::string_view text, FontWeight weight, float size, float kerning, Rgba colour);

// A leaf of a fixed size painting a rounded rectangle; a transparent colour makes a spacer.
NodeId sized_leaf(Scene& scene, CornerRadii radii, Rgba colour, float width, float height);

// Appends the instances of the subtree of `node`, parents before children, children in tree
// order, at absolute positions (parent_x, parent_y plus the layout locations). The `skip` node
// and its subtree are left out.
void paint_layout_tree(const SceneTree& tree, NodeId node, std::optional<NodeId> skip, std::vector<Instance>& out,
    float parent_x = 0, float parent_y = 0);

// Appends a region for every node of the subtree that has an action id, in pre-order (so a
// child's region follows its parent's), with the same traversal and skip rule as the paint.
void collect_hit_regions(const SceneTree& tree, NodeId node, std::optional<NodeId> skip, std::vector<HitRegion>& out,
    float parent_x = 0, float parent_y = 0);

// The target's absolute box, found depth first from `root` (placed at parent_x, parent_y plus
// its location); none when the target is not in root's subtree.
std::optional<QuadRect> node_absolute_position(
    const SceneTree& tree, NodeId root, NodeId target, float parent_x = 0, float parent_y = 0);

} // namespace havrel
