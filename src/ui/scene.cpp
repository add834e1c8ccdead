// Scene leaves, the paint and hit passes over the laid-out tree, and absolute node positions.
#include "ui/scene.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/paint_shapes.h"

namespace havrel {

// Stores the text source's generation now, which atlas_recycled later compares against; rounding
// is set before any layout runs.
Scene::Scene(TextSource& text, float scale)
    : m_text(text)
    , m_scale(scale)
    , m_generation(text.generation())
{
    m_tree.set_rounding(LayoutRounding::WholePoints);
}

Scene::Scene(TextSource& text, float scale, SceneTree recycled)
    : m_tree(std::move(recycled))
    , m_text(text)
    , m_scale(scale)
    , m_generation(text.generation())
{
    // Clearing drops the earlier frame's nodes, and rounding is set again exactly as in the first
    // constructor.
    m_tree.clear();
    m_tree.set_rounding(LayoutRounding::WholePoints);
}

NodeId text_leaf(Scene& scene, std::string_view text, FontWeight weight, float size, float kerning, Rgba colour)
{
    // Rasterised at the scene's scale; the leaf takes the ceiled size, so an entry 37.4 wide gives
    // a 38-point leaf, and a zero entry gives a 0 by 0 leaf.
    const GlyphEntry entry = scene.text().rasterize_text_line(text, weight, size, kerning, scene.scale());
    Style style;
    style.width = Dimension::points(std::ceil(entry.width));
    style.height = Dimension::points(std::ceil(entry.height));
    // No action id: a text leaf never yields a hit region.
    return scene.tree().new_leaf(style, NodeContext { std::nullopt, NodePaint::Glyph { entry, colour } });
}

NodeId sized_leaf(Scene& scene, CornerRadii radii, Rgba colour, float width, float height)
{
    Style style;
    style.width = Dimension::points(width);
    style.height = Dimension::points(height);
    return scene.tree().new_leaf(style, NodeContext { std::nullopt, NodePaint::Fill { radii, colour } });
}

namespace {

// Dispatches on the paint's variant alternative; each handler appends zero or more instances for
// the absolute box.
void paint_node(const NodePaint& paint, QuadRect box, std::vector<Instance>& out)
{
    struct Painter {
        QuadRect box;
        std::vector<Instance>& out;

        void operator()(const NodePaint::None&) { }
        void operator()(const NodePaint::Fill& p) { out.push_back(rounded_rect_instance(box, p.radii, p.colour)); }
        void operator()(const NodePaint::FillBorder& p)
        {
            out.push_back(rounded_rect_instance(box, p.radii, p.fill));
            // A border of width 0 draws nothing: the vertex stage would widen any stroke to
            // one device pixel.
            if (p.border_width > 0)
                out.push_back(inner_stroke_instance(box, p.radii, p.border_width, 0, p.border));
        }
        void operator()(const NodePaint::FillTrail& p)
        {
            out.push_back(rounded_rect_instance(box, p.radii, p.fill));
            push_perimeter_trail(out, box, p.radii, { p.trail_colour, p.trail_width, p.trail_phase, p.trail_fraction });
        }
        void operator()(const NodePaint::Dot& p)
        {
            // Built on the shorter side: a 20 by 12 box with size_fraction 0.5 gives m 12, d 6 and
            // offset 3, so the dot sits at (x + 3, y + 3).
            const float m = std::min(box.w, box.h);
            const float d = m * p.size_fraction;
            const float offset = (m - d) / 2;
            const float x = box.x + offset;
            const float y = box.y + offset;
            push_glow(out, x, y, p.colour, d, m * p.glow_scale, p.glow_alpha);
            out.push_back(
                rounded_rect_instance({ x, y, d, d }, CornerRadii::all(std::clamp(0.42f * d, 1.1f, 2.8f)), p.colour));
        }
        void operator()(const NodePaint::Ear& p) { out.push_back(ear_instance(box, p.r, p.cx, p.cy, 0, p.colour)); }
        void operator()(const NodePaint::Glyph& p)
        {
            // The line's own size at the box's corner: the box is ceiled to whole points, and a
            // quad stretched over it would blur the text and sample beyond its atlas rectangle.
            if (p.entry.width > 0 && p.entry.height > 0) {
                out.push_back(glyph_instance({ box.x, box.y, p.entry.width, p.entry.height }, p.entry, p.colour));
            }
        }
    };
    std::visit(Painter { box, out }, paint.value);
}

} // namespace

void paint_layout_tree(const SceneTree& tree, NodeId node, std::optional<NodeId> skip, std::vector<Instance>& out,
    float parent_x, float parent_y)
{
    // The skip test comes first, so neither the skipped node nor anything under it is painted.
    if (skip && *skip == node)
        return;
    const Layout& layout = tree.layout(node);
    const float x = parent_x + layout.x;
    const float y = parent_y + layout.y;
    // A node without context paints nothing, but its children are still visited.
    if (const NodeContext* context = tree.context(node))
        paint_node(context->paint, { x, y, layout.width, layout.height }, out);
    for (NodeId child : tree.children(node))
        paint_layout_tree(tree, child, skip, out, x, y);
}

void collect_hit_regions(const SceneTree& tree, NodeId node, std::optional<NodeId> skip, std::vector<HitRegion>& out,
    float parent_x, float parent_y)
{
    if (skip && *skip == node)
        return;
    const Layout& layout = tree.layout(node);
    const float x = parent_x + layout.x;
    const float y = parent_y + layout.y;
    const NodeContext* context = tree.context(node);
    // Only nodes with an action id add a region; the target is copied with it.
    if (context && context->hit)
        out.push_back({ x, y, layout.width, layout.height, *context->hit, context->target });
    for (NodeId child : tree.children(node))
        collect_hit_regions(tree, child, skip, out, x, y);
}

namespace {

// Recursive fallback: sums locations on the way down and returns the first match in depth-first
// order, or none.
std::optional<QuadRect> search_down(const SceneTree& tree, NodeId root, NodeId target, float parent_x, float parent_y)
{
    const Layout& layout = tree.layout(root);
    const float x = parent_x + layout.x;
    const float y = parent_y + layout.y;
    if (root == target)
        return QuadRect { x, y, layout.width, layout.height };
    for (NodeId child : tree.children(root)) {
        if (auto found = search_down(tree, child, target, x, y))
            return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<QuadRect> node_absolute_position(
    const SceneTree& tree, NodeId root, NodeId target, float parent_x, float parent_y)
{
    // The path from the target up to the root through the parents (a node has one), then summed
    // from the root down in the order a search down the tree adds the locations.
    const Layout& top = tree.layout(root);
    // Checked first, so the walk up the parents starts from a node the tree holds.
    if (!tree.contains(target))
        return std::nullopt;
    // A fixed 64-entry path needs no allocation; deeper targets go to search_down.
    std::array<NodeId, 64> path;
    std::size_t depth = 0;
    // Collects every node from the target up to, but not including, the root; a node without a
    // parent before the root is reached means the target lies outside root's subtree.
    for (NodeId at = target; at != root;) {
        if (depth == path.size())
            return search_down(tree, root, target, parent_x, parent_y);
        path[depth++] = at;
        const std::optional<NodeId> up = tree.parent(at);
        if (!up)
            return std::nullopt;
        at = *up;
    }
    // Root's location first, then the path from its end (the root's child) back to the target.
    // Root at (5, 5), child at (10, 0) and target at (2, 3) with parent (0, 0) give (17, 8); a
    // target equal to root gives root's own box.
    float x = parent_x + top.x;
    float y = parent_y + top.y;
    while (depth > 0) {
        const Layout& layout = tree.layout(path[--depth]);
        x = x + layout.x;
        y = y + layout.y;
    }
    // The size is the target's own; only the location is accumulated.
    const Layout& own = tree.layout(target);
    return QuadRect { x, y, own.width, own.height };
}

} // namespace havrel
