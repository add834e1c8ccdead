// Resolution of focus markers and eased moves to highlight rectangles.
#include "ui/focus_highlight.h"

#include <algorithm>
#include <cmath>

namespace havrel {

// Turns focus markers and moves between them into highlight rectangles over the laid-out scene. A
// marker resolves by finding its session id among the named nodes and taking that node's absolute
// box. A move resolves both ends, then blends them by its time progress passed through an ease
// curve. A frozen end re-enters the move overload at its stored instant, so an interrupted move
// can be the start of the next.
float focus_move_progress(const FocusMove& move, MonoTime now)
{
    // A zero or negative duration counts as finished, which also keeps the division below from
    // dividing by zero.
    if (move.duration <= std::chrono::steady_clock::duration::zero())
        return 1;
    if (now < move.start)
        return 0;
    using Seconds = std::chrono::duration<float>;
    // E.g. 150 ms elapsed of a 300 ms move gives 0.5.
    const float p = Seconds(now - move.start).count() / Seconds(move.duration).count();
    return std::min(p, 1.0f);
}

float focus_ease(float progress)
{
    // The negated test also sends NaN to 0.
    if (!(progress > 0))
        return 0;
    // The curve rises fast: p = 0.5 gives 1 - 6e^(-5), about 0.96.
    const float e = 1 - std::exp(-10 * progress) * (1 + 10 * progress);
    return std::clamp(e, 0.0f, 1.0f);
}

namespace {

std::optional<QuadRect> named_box(
    const SceneTree& tree, NodeId root, std::span<const NamedNode> named, const std::string& name)
{
    for (const NamedNode& n : named) {
        if (n.name == name)
            return node_absolute_position(tree, root, n.node);
    }
    return std::nullopt;
}

} // namespace

std::optional<HighlightRect> animated_highlight_rect(
    const SceneTree& tree, NodeId root, std::span<const NamedNode> named, const FocusMarker& marker)
{
    if (auto* focused = std::get_if<FocusMarker::Focused>(&marker.value)) {
        auto box = named_box(tree, root, named, focused->session_id);
        if (!box)
            return std::nullopt;
        return HighlightRect { box->x, box->y, box->w, box->h, 10, 1 };
    }
    if (auto* target = std::get_if<FocusMarker::Target>(&marker.value)) {
        auto box = named_box(tree, root, named, target->session_id);
        if (!box)
            return std::nullopt;
        // Insetting each side by 3 takes 6 off each dimension; a 4-wide box would become -2, so it
        // is held at 1.
        return HighlightRect { box->x + 3, box->y + 3, std::max(box->w - 6, 1.0f), std::max(box->h - 6, 1.0f), 7, 1 };
    }
    if (auto* frozen = std::get_if<FocusMarker::Frozen>(&marker.value)) {
        if (!frozen->move)
            return std::nullopt;
        return animated_highlight_rect(tree, root, named, *frozen->move, frozen->at);
    }
    return std::nullopt;
}

std::optional<HighlightRect> animated_highlight_rect(
    const SceneTree& tree, NodeId root, std::span<const NamedNode> named, const FocusMove& move, MonoTime now)
{
    // Either end may itself be Frozen, so nested interrupted moves resolve recursively down their
    // chain.
    auto from = animated_highlight_rect(tree, root, named, move.from);
    auto to = animated_highlight_rect(tree, root, named, move.to);
    if (!from || !to)
        return std::nullopt;
    const float e = focus_ease(focus_move_progress(move, now));
    // e = 0 yields the start value and e = 1 the end value.
    auto mix = [e](float a, float b) { return a + (b - a) * e; };
    return HighlightRect { mix(from->x, to->x), mix(from->y, to->y), mix(from->w, to->w), mix(from->h, to->h),
        mix(from->corner_radius, to->corner_radius), mix(from->stroke_width, to->stroke_width) };
}

} // namespace havrel
