// The island scene root: one frame from the island's state.
#include "island/island_scene.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "island/cards.h"
#include "island/island_content.h"
#include "island/meters.h"
#include "island/overlays.h"
#include "island/palette.h"
#include "island/presentation.h"
#include "island/status_dots.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// Compact dot diameter and the spacing between dot centres, in points.
constexpr float compact_dot = 4;
constexpr float compact_dot_pitch = 6;
// The gauge's side in points. Ring centres sit 10.5 (half of it) inside their top-left corner.
constexpr float compact_ring = 21;

// Grows r by `by` on every side. For example, a 22x22 handle inflated by 30 becomes 82x82,
// starting 30 points further left and up.
QuadRect inflate(QuadRect r, float by)
{
    return { r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by };
}

HitRegion region(QuadRect r, std::uint32_t action)
{
    return { r.x, r.y, r.w, r.h, action };
}

// Empty when the anchor was never set. Otherwise gives the node's absolute rectangle, counting
// from the content origin.
std::optional<QuadRect> anchor_rect(const SceneTree& tree, NodeId root, std::optional<NodeId> anchor, PointF origin)
{
    if (!anchor)
        return std::nullopt;
    return node_absolute_position(tree, root, *anchor, origin.x, origin.y);
}

// Index 0 selects claude_block and any other index selects codex_limit. Returns null when there is
// no snapshot or the chosen meter is absent.
const UsageMeter* meter_of(const UsageSnapshot* usage, std::size_t index)
{
    if (!usage)
        return nullptr;
    const std::optional<UsageMeter>& meter = index == 0 ? usage->claude_block : usage->codex_limit;
    return meter ? &*meter : nullptr;
}

// 1 while any session is Processing or Compacting, else 0. usage_ring takes it as the needle
// wobble.
float wobble(const SessionList& sessions)
{
    return std::any_of(sessions.begin(), sessions.end(),
               [](const SessionState& s) {
                   return s.phase.is(PhaseKind::Processing) || s.phase.is(PhaseKind::Compacting);
               })
        ? 1.0f
        : 0.0f;
}

// Scales only the alpha of the instances from `from` onwards. The instances before that index keep
// their colour.
void fade_alpha(std::vector<Instance>& list, std::size_t from, float a)
{
    for (std::size_t i = from; i < list.size(); ++i)
        list[i].color[3] *= a;
}

// Where the compact island draws its two gauges (centres) and its session dots.
struct CompactPlaces {
    std::array<PointF, 2> rings {};
    std::vector<DotPosition> dots;
};

// Places the rings and dots in one of three arrangements. In a vertical strip, used when only the
// left or right edge is attached, the rings are stacked and the dots fill rows of three. A
// MiniExpanded view measures from the content rectangle. The top-edge island and the free-floating
// one work from the shell.
CompactPlaces compact_places(const IslandView& view, const ShellShape& shape, const EdgeAttachment& edges,
    const QuadRect& content, std::size_t count)
{
    CompactPlaces places;
    const QuadRect s = shape.shell;
    // Only the first max_session_dots sessions get a place, so the callers can index their session
    // list by dot.
    const std::size_t n = std::min(count, max_session_dots);
    places.dots.reserve(n);
    const bool vertical = !view.is_mini() && (edges.left || edges.right) && !edges.top && !edges.bottom;
    if (vertical) {
        const float cx = s.x + s.w / 2;
        places.rings = { PointF { cx, s.y + 16 + 10.5f }, PointF { cx, s.y + 41 + 10.5f } };
        for (std::size_t k = 0; k < n; ++k) {
            // Three dots per row starting 8 points left of the centre. For example, k = 4 lands in
            // column 1, row 1: x = cx - 2, y = s.y + 76.
            places.dots.push_back({ cx - 8 + compact_dot_pitch * float(k % 3),
                s.y + 70 + compact_dot_pitch * float(k / 3), compact_dot });
        }
        return places;
    }
    float x0 = 0;
    float ring_top = 0;
    float right = 0;
    float row_base = 0;
    // MiniExpanded keeps its gauges just above the content rectangle, in the strip over the card.
    if (view.is_mini()) {
        x0 = s.x + 32;
        ring_top = content.y - 27;
        right = s.x + s.w - 32;
        row_base = content.y - 29;
    } else if (edges.top) {
        x0 = s.x + 16;
        ring_top = s.y + 2;
        right = s.x + s.w - 16;
        row_base = s.y;
    } else {
        x0 = s.x + 42;
        // Centres the 21-point ring row vertically in the shell.
        ring_top = s.y + (s.h - compact_ring) / 2;
        right = s.x + s.w - 32;
        row_base = s.y + s.h / 2 - 15;
    }
    // The second ring starts 25 points right of the first. Each centre adds half the ring's side.
    places.rings = { PointF { x0 + 10.5f, ring_top + 10.5f }, PointF { x0 + 25 + 10.5f, ring_top + 10.5f } };
    for (std::size_t k = 0; k < n; ++k) {
        // dot_grid_cell receives the right edge and a row base 7 points below the reference. The
        // grid itself comes from that function.
        const PointF cell = dot_grid_cell(k, n, right, row_base + 7, compact_dot, compact_dot_pitch);
        places.dots.push_back({ cell.x, cell.y, compact_dot });
    }
    return places;
}

// Collects one SceneFrame. It holds references to the scene, the inputs and the layout, so all
// three must outlive the builder.
struct Builder {
    Builder(Scene& s, const IslandSceneInputs& i, const IslandLayout& l, SceneFrame recycled)
        : scene(s)
        , in(i)
        , layout(l)
    {
        // The vectors of the recycled frame are moved in and then cleared. Their contents are
        // dropped, but the vectors keep their allocated capacity, so each frame reuses the
        // previous buffers.
        frame.outer = std::move(recycled.outer);
        frame.clipped = std::move(recycled.clipped);
        frame.shape = std::move(recycled.shape);
        frame.regions = std::move(recycled.regions);
        frame.outer.clear();
        frame.clipped.clear();
        frame.shape.clear();
        frame.regions.clear();
    }

    Scene& scene;
    const IslandSceneInputs& in;
    const IslandLayout& layout;
    SceneFrame frame {};

    // The content rectangle's top-left corner. Every anchor and hit region is measured from it.
    PointF origin() const { return { layout.placement.rect.x, layout.placement.rect.y }; }
    const SceneTree& tree() const { return scene.tree(); }
    // The needles' tip step in points: needle_tip_step device pixels, or 0 for the exact wobble.
    float needle_step() const { return in.clock.step_needles ? needle_tip_step / scene.scale() : 0; }

    void open_overlay();
    void compact_decorations();
    void drag_handle();
    void paint_content();
    void collect_regions(const std::vector<HitRegion>& body_regions);
    void resize_grip();
    void tooltip();

    std::optional<QuadRect> handle_rect() const;
    std::optional<QuadRect> grip_rect() const;
};

// The open panel's overlay: a faint top strip, the two gauges centred in their 36-point anchor
// boxes, and the session dot grid. Only these instances are then faded by content_fade.
void Builder::open_overlay()
{
    std::vector<Instance>& list = frame.clipped;
    // Remembered so that fade_alpha leaves earlier instances in the clipped list untouched.
    const std::size_t first = list.size();
    const SceneAnchors& anchors = layout.anchors;
    if (auto strip = anchor_rect(tree(), layout.content_root, anchors.top_strip, origin()))
        list.push_back(rounded_rect_instance(*strip, CornerRadii::all(10), { 1, 1, 1, 0.014f }));
    const float w = wobble(in.sessions.list());
    const std::array<std::optional<NodeId>, 2> meters { anchors.first_meter, anchors.second_meter };
    for (std::size_t i = 0; i < meters.size(); ++i) {
        if (auto box = anchor_rect(tree(), layout.content_root, meters[i], origin())) {
            // (w - 36) / 2 + 18 reduces to w / 2, so this is the centre of the anchor box.
            const PointF centre { box->x + (box->w - 36) / 2 + 18, box->y + (box->h - 36) / 2 + 18 };
            usage_ring(list, centre, 1, in.clock.t, w, needle_step(), meter_of(in.usage, i));
        }
    }
    if (auto grid = anchor_rect(tree(), layout.content_root, anchors.dot_grid, origin());
        grid && !in.sessions.list().empty()) {
        // The grid is drawn from the anchor's right edge, with a 24-point-high grid centred
        // vertically.
        session_dot_grid(list, grid->x + grid->w, grid->y + (grid->h - 24) / 2, in.sessions.list(), in.state.live(),
            in.clock.pulse());
    }
    fade_alpha(list, first, layout.content_fade);
}

void Builder::compact_decorations()
{
    const IslandView& view = in.state.view;
    // Because the dot places are counted from this list, visible[k] exists for every dot index
    // used below.
    const SessionRefs visible = visible_sessions(in.sessions.list(), in.state.live(), max_session_dots);
    // An open view that animates compacts into the Closed island's places.
    const IslandView compact_view = view.is_mini() ? view : IslandView::closed();
    const CompactPlaces places
        = compact_places(compact_view, layout.shape, in.edges, layout.placement.rect, visible.size());
    const float w = wobble(in.sessions.list());
    const DotPulse pulse = status_dot_pulse(in.clock.pulse());
    std::vector<Instance>& list = frame.clipped;

    // While the island animates and the open dot layout is known, each gauge and dot is
    // interpolated by p from its compact place to its open place. The open positions are offsets
    // from the shell. Ring offsets point to the corner of a 36-point box, so 18 is added to reach
    // its centre. At p = 0.5 a dot sits halfway and its size is halfway between 4 and
    // panel_dot_size.
    if (layout.open_progress && in.dot_layout) {
        const float p = std::clamp(*layout.open_progress, 0.0f, 1.0f);
        const PointF shell { layout.shape.shell.x, layout.shape.shell.y };
        for (std::size_t i = 0; i < 2; ++i) {
            const PointF open { shell.x + in.dot_layout->rings[i].x + 18, shell.y + in.dot_layout->rings[i].y + 18 };
            const PointF at { places.rings[i].x + p * (open.x - places.rings[i].x),
                places.rings[i].y + p * (open.y - places.rings[i].y) };
            usage_ring(list, at, p, in.clock.t, w, needle_step(), meter_of(in.usage, i));
        }
        // Matches each compact dot with the open dot at the same index. Any dot without a partner
        // is not drawn.
        const std::size_t n = std::min(places.dots.size(), in.dot_layout->dots.size());
        const float size = compact_dot + p * (panel_dot_size - compact_dot);
        for (std::size_t k = 0; k < n; ++k) {
            const DotPosition& from = places.dots[k];
            const DotPosition& to = in.dot_layout->dots[k];
            push_status_dot(list, from.x + p * (shell.x + to.x - from.x), from.y + p * (shell.y + to.y - from.y), size,
                visible[k]->phase.kind(), pulse);
        }
        return;
    }
    for (std::size_t i = 0; i < 2; ++i)
        usage_ring(list, places.rings[i], 0, in.clock.t, w, needle_step(), meter_of(in.usage, i));
    for (std::size_t k = 0; k < places.dots.size(); ++k) {
        const DotPosition& dot = places.dots[k];
        push_status_dot(list, dot.x, dot.y, dot.size, visible[k]->phase.kind(), pulse);
    }
}

// Open view: a 22-point square left of the content, 10 points below the top inset. A detached
// closed island: the square 8 points inside the shell, centred vertically. Otherwise there is no
// handle.
std::optional<QuadRect> Builder::handle_rect() const
{
    if (in.state.view.is_open())
        return QuadRect { layout.placement.rect.x - 22, layout.placement.rect.y - in.insets.top + 10, 22, 22 };
    if (layout.shape.detached_closed)
        return QuadRect { layout.shape.shell.x + 8, layout.shape.shell.y + (layout.shape.shell.h - 22) / 2, 22, 22 };
    return std::nullopt;
}

void Builder::drag_handle()
{
    const std::optional<QuadRect> handle = handle_rect();
    if (!handle)
        return;
    const HoverState& hover = in.hover;
    float reveal = 0;
    // When open, the handle shows only while its hover area or the handle itself is hovered. When
    // closed, state.reveal controls it.
    if (in.state.view.is_open()) {
        if (hover.is(action_handle_hover_area) || hover.is(action_drag_handle))
            reveal = in.state.reveal_progress;
    } else if (in.state.reveal) {
        reveal = in.state.reveal_progress;
    }
    list_button_icon(frame.outer, { handle->x, handle->y }, in.dark, hover.is(action_drag_handle), reveal);
}

// Paints the content tree without the scroll body. The body is then painted and hit-tested
// separately so it can be cut to its visible band and scrolled.
void Builder::paint_content()
{
    const SceneTree& t = tree();
    const std::optional<NodeId> body = layout.anchors.scroll_body;
    paint_layout_tree(t, layout.content_root, body, frame.clipped, origin().x, origin().y);
    std::vector<HitRegion> body_regions;
    if (body) {
        const QuadRect box = *node_absolute_position(t, layout.content_root, *body, origin().x, origin().y);
        const Layout& own = t.layout(*body);
        // The origin of the body's parent. Painting the body subtree from it puts the body at its
        // absolute box.
        const float parent_x = box.x - own.x;
        const float parent_y = box.y - own.y;
        std::vector<Instance> body_list;
        std::vector<HitRegion> regions;
        paint_layout_tree(t, *body, std::nullopt, body_list, parent_x, parent_y);
        collect_hit_regions(t, *body, std::nullopt, regions, parent_x, parent_y);

        const float top = box.y;
        // The band ends at the attached shape's bottom. With an approval card, it ends
        // approval_card_cover above the card instead, and the edge fades are told the card covers
        // it.
        float bottom = layout.shape.attached.y + layout.shape.attached.h;
        bool cover = false;
        if (auto card = anchor_rect(t, layout.content_root, layout.anchors.approval_card, origin())) {
            bottom = std::min(bottom, card->y - approval_card_cover);
            cover = true;
        }
        BodyCut cut = cut_scroll_body(body_list, regions, top, bottom, in.state.scroll_offset);
        frame.clipped.insert(frame.clipped.end(), cut.instances.begin(), cut.instances.end());
        // The frame keeps the offset and limit that cut_scroll_body reports, not the state's raw
        // offset.
        frame.max_scroll = cut.max_offset;
        frame.scroll = cut.offset;
        body_regions = std::move(cut.regions);

        const std::vector<Instance> fades = edge_fade_quads(layout.shape.shell.x, layout.shape.shell.w, top, bottom,
            cut.offset, cut.max_offset, layout.content_fade, cover);
        frame.clipped.insert(frame.clipped.end(), fades.begin(), fades.end());
    }
    collect_regions(body_regions);
}

// Only in Expanded, and only when there is something to scroll or the grip is marked. It is a
// square whose side equals the bottom corner radius, in the shell's bottom-right corner. When a
// top or bottom edge is attached, it is pulled left by shape.top.
std::optional<QuadRect> Builder::grip_rect() const
{
    if (in.state.view.kind != IslandView::Kind::Expanded || !(in.state.max_scroll > 0 || in.state.resize_grip_mark))
        return std::nullopt;
    const float side = layout.shape.bottom_radius;
    const QuadRect s = layout.shape.shell;
    const float right = in.edges.top || in.edges.bottom ? s.x + s.w - layout.shape.top : s.x + s.w;
    const float bottom = s.y + s.h;
    return QuadRect { right - side, bottom - side, side, side };
}

// Later regions lie over earlier ones. The order is: chevron hover area, content outside the body,
// cut body regions, handle hover area, handle, grip.
void Builder::collect_regions(const std::vector<HitRegion>& body_regions)
{
    std::vector<HitRegion>& regions = frame.regions;
    const IslandView& view = in.state.view;
    // The chevron's hover area first, so every region of the content lies on top of it.
    if (view.is_mini() || view.is_open()) {
        if (auto chevron = anchor_rect(tree(), layout.content_root, layout.anchors.chevron, origin()))
            regions.push_back(region(inflate(*chevron, 30), action_chevron_hover_area));
    }
    collect_hit_regions(tree(), layout.content_root, layout.anchors.scroll_body, regions, origin().x, origin().y);
    regions.insert(regions.end(), body_regions.begin(), body_regions.end());
    if (auto handle = handle_rect()) {
        // The hover area is pushed before the handle, so the handle's own action wins inside its
        // square.
        regions.push_back(region(inflate(*handle, 30), action_handle_hover_area));
        regions.push_back(region(*handle, action_drag_handle));
    }
    if (auto grip = grip_rect())
        regions.push_back(region(*grip, action_resize_grip));
}

// Draws three short strokes across the diagonal. Each is centred `distance` along the diagonal
// from the grip's corner and extends `half` each way. For the first stroke (13, 5), the centre is
// offset 9.19 on both axes and the ends 3.54 from it. The stroke is brighter when hovered than
// when only marked, and it is scaled by content_fade.
void Builder::resize_grip()
{
    const std::optional<QuadRect> grip = grip_rect();
    if (!grip || !(in.hover.is(action_resize_grip) || in.state.resize_grip_mark))
        return;
    const float d = island_ink(in.dark);
    float k = in.hover.is(action_resize_grip) ? (in.dark ? 0.78f : 0.66f) : (in.dark ? 0.46f : 0.38f);
    k *= layout.content_fade;
    const float diagonal = std::sqrt(0.5f);
    const std::array<std::pair<float, float>, 3> lines { { { 13, 5 }, { 10, 7 }, { 7, 9 } } };
    for (const auto& [distance, half] : lines) {
        const PointF centre { grip->x + distance * diagonal, grip->y + distance * diagonal };
        const PointF a { centre.x - half * diagonal, centre.y + half * diagonal };
        const PointF b { centre.x + half * diagonal, centre.y - half * diagonal };
        // Pads each stroke's box by its 0.8 width plus one point, so the line is not cut at its
        // ends.
        const float pad = 0.8f + 1;
        const QuadRect box { std::min(a.x, b.x) - pad, std::min(a.y, b.y) - pad, std::fabs(b.x - a.x) + 2 * pad,
            std::fabs(b.y - a.y) + 2 * pad };
        frame.outer.push_back(
            line_instance(box, a.x - box.x, a.y - box.y, b.x - box.x, b.y - box.y, 0.8f, { d, d, d, k }));
    }
}

void Builder::tooltip()
{
    const HoverState& hover = in.hover;
    // Needs a visible fade and a target with text. Nothing is drawn otherwise.
    if (!(hover.fade_alpha > 0) || !hover.fade_target)
        return;
    const std::optional<std::string> text
        = tooltip_text(*hover.fade_target, in.state, in.usage, in.sessions, in.clock.now);
    if (!text)
        return;
    // Searches from the end, so the bubble attaches to the topmost region carrying the target
    // action. The bubble uses frame.clip, so that field must already be set.
    for (auto it = frame.regions.rbegin(); it != frame.regions.rend(); ++it) {
        if (it->action != *hover.fade_target)
            continue;
        const std::vector<Instance> bubble
            = tooltip_bubble(scene.text(), *text, *it, frame.clip, scene.scale(), hover.fade_alpha);
        frame.clipped.insert(frame.clipped.end(), bubble.begin(), bubble.end());
        return;
    }
}

} // namespace

// Closed keeps the attached rectangle. MiniExpanded insets the shell by 32 at each side, c at the
// top and 16 at the bottom. An open view uses the shell's content rectangle when it floats with no
// edge pull. Otherwise it uses the attached rectangle less the side and top/bottom insets, clamped
// at 0.
ContentPlacement content_placement(const IslandView& view, const ShellShape& shape, const IslandSceneInputs& in)
{
    const QuadRect shell = shape.shell;
    const QuadRect attached = shape.attached;
    ContentPlacement placement { attached, in.insets.side };
    if (in.screen.known && attached.h > 0 && in.screen.height > 0) {
        // f is 0 up to half the screen's height and 1 at full height. For example, a ratio of 0.75
        // gives f = 0.5, so an inset of 15 becomes round(15 - 10 x 0.5) = 10.
        const float f = std::clamp((std::min(attached.h / in.screen.height, 1.0f) - 0.5f) * 2, 0.0f, 1.0f);
        // In whole points, so the content's text stays on whole pixels.
        placement.side_inset = std::round(placement.side_inset + (5 - placement.side_inset) * f);
    }
    if (view.is_closed())
        return placement;
    if (view.is_mini()) {
        const float c = in.edges.top ? (in.screen.notch ? in.screen.notch_height + 7 : 39) : 42;
        placement.rect = { shell.x + 32, shell.y + c, std::max(shell.w - 64, 0.0f), std::max(shell.h - c - 16, 0.0f) };
        return placement;
    }
    const EdgeAttachment& e = in.edges;
    // Pulls of 0.01 or less count as none.
    const bool no_pull = e.pull_top <= 0.01f && e.pull_right <= 0.01f && e.pull_bottom <= 0.01f && e.pull_left <= 0.01f;
    if (!e.touches_any() && no_pull && in.shell) {
        placement.rect = in.shell->content;
        return placement;
    }
    const float side = placement.side_inset;
    placement.rect = { attached.x + side, attached.y + in.insets.top, std::max(attached.w - 2 * side, 0.0f),
        std::max(attached.h - in.insets.top - in.insets.bottom, 0.0f) };
    return placement;
}

IslandLayout lay_out_island(Scene& scene, const IslandSceneInputs& in)
{
    const IslandView& view = in.state.view;
    IslandLayout layout;
    layout.open_progress = in.shell ? in.shell->open_progress : std::nullopt;
    // Without a shell, takes the window less 20 on each side, 16 at the top and 24 at the bottom
    // (40 in total per axis).
    const QuadRect shell = in.shell
        ? in.shell->shell
        : QuadRect { 20, 16, std::max(in.window_width - 40, 0.0f), std::max(in.window_height - 40, 0.0f) };
    layout.shape = shell_shape(view, shell, layout.open_progress, in.edges, in.top_attachment);
    layout.placement = content_placement(view, layout.shape, in);
    if (layout.open_progress)
        layout.content_fade = smoothstep01((*layout.open_progress - 0.55f) / 0.45f);

    ContentInputs content(in.state, in.sessions);
    content.usage = in.usage;
    content.planning = in.planning;
    content.width = layout.placement.rect.w;
    content.height = layout.placement.rect.h;
    content.dark = in.dark;
    content.reveal = in.state.reveal_progress;
    content.hover = in.hover;
    content.clock = in.clock;
    content.insets = in.insets;
    content.home = in.home;
    content.answer_keys = in.answer_keys;
    content.notices = in.notices;
    content.live_answers = in.live_answers;
    content.scroll = true;
    ContentOutputs out;
    layout.content_root = build_island_content(scene, content, out);
    // Layout must be computed before any anchor position is read, both here and when painting.
    scene.tree().compute_layout(layout.content_root, { layout.placement.rect.w, layout.placement.rect.h });
    layout.anchors = out.anchors;
    layout.selection = std::move(out.selection);
    return layout;
}

// The order matters. Regions are collected in paint_content, and the clip is set before tooltip
// reads both. The selection highlight goes last, on top of the clipped list.
SceneFrame paint_island(Scene& scene, const IslandSceneInputs& in, const IslandLayout& layout, SceneFrame recycled)
{
    const IslandView& view = in.state.view;
    Builder b(scene, in, layout, std::move(recycled));
    b.frame.content_root = layout.content_root;
    b.frame.content = layout.placement.rect;
    b.frame.anchors = layout.anchors;
    push_shell(b.frame.outer, layout.shape, in.edges, in.green_screen);
    push_shell_pieces(b.frame.shape, layout.shape, in.edges);

    // The open panel's gauges and dots sit on its anchors; while the island animates between
    // its compact and open forms they are the compact decorations, moving between the two
    // places when the open panel's dot layout is known.
    const bool animating = layout.open_progress.has_value();
    // While animating, only the compact decorations are drawn, moving between the two forms. The
    // open overlay appears once the panel has settled.
    if (view.is_open() && !animating)
        b.open_overlay();
    if (!view.is_open() || animating)
        b.compact_decorations();
    b.drag_handle();
    b.paint_content();
    b.frame.approval_card = anchor_rect(scene.tree(), layout.content_root, layout.anchors.approval_card, b.origin());
    b.frame.clip = shell_clip(layout.shape);
    b.resize_grip();
    b.tooltip();
    const std::vector<Instance> highlight = selection_highlight(in.state, layout.selection, scene.tree(),
        layout.content_root, b.origin(), b.frame.scroll, in.clock.mono, layout.content_fade);
    b.frame.clipped.insert(b.frame.clipped.end(), highlight.begin(), highlight.end());
    return std::move(b.frame);
}

// Lays out and then paints. The recycled frame lends its buffers to the new one.
SceneFrame build_island_scene(Scene& scene, const IslandSceneInputs& in, SceneFrame recycled)
{
    return paint_island(scene, in, lay_out_island(scene, in), std::move(recycled));
}

} // namespace havrel
