// Island rectangles, window frames, snapping and edge attachment.
#include "island/panel_geometry.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "island/frame_animation.h"
#include "island/presentation.h"

namespace havrel {

namespace {

// What the attention card's island holds below its content top: 8 pt of padding, the 72 pt card,
// an 8 pt gap and the 14 pt chevron, then the 16 pt bottom inset.
constexpr float mini_content_height = 8 + 72 + 8 + 14;
constexpr float mini_bottom_inset = 16;
// The detached island's content top, used when it does not hang from the top.
constexpr float mini_detached_content_top = 42;

// Distances within 0.5 pt count as touching.
constexpr float touch_tolerance = 0.5f;

struct Touches {
    bool top = false;
    bool right = false;
    bool bottom = false;
    bool left = false;
};

// Left and top are tested against 0 in every case. Right and bottom need the screen size, so
// without geometry they stay false.
Touches touches(const RectF& r, const std::optional<NotchGeometry>& geometry)
{
    Touches t;
    t.left = r.x <= touch_tolerance;
    t.top = r.y <= touch_tolerance;
    if (geometry) {
        t.right = r.x + r.w >= geometry->screen_width - touch_tolerance;
        t.bottom = r.y + r.h >= geometry->screen_height - touch_tolerance;
    }
    return t;
}

// 1 - e^(-4p)(1 + 4p) within 0..1: 1 from p = 1, 0 up to p = 0.
float magnet_ease(float p)
{
    if (p >= 1)
        return 1;
    if (p <= 0)
        return 0;
    // For example, p = 0.5 gives 1 - e^-2 * 3 ≈ 0.59.
    return std::clamp(1 - std::exp(-4 * p) * (1 + 4 * p), 0.0f, 1.0f);
}

// r moved against the edges it is to touch: the left before the right, the top before the bottom.
RectF pushed_against(RectF r, const Touches& edges, float screen_width, float screen_height)
{
    // When both sides are set, left wins over right and top over bottom.
    if (edges.left)
        r.x = 0;
    else if (edges.right)
        r.x = screen_width - r.w;
    if (edges.top)
        r.y = 0;
    else if (edges.bottom)
        r.y = screen_height - r.h;
    return r;
}

} // namespace

float frame_margin(const IslandView& view)
{
    return view.is_closed() ? 8.0f : 14.0f;
}

SessionRows count_session_rows(const SessionList& sessions, const IdSet* live, bool grouped)
{
    SessionRows result;
    std::map<std::string, std::size_t> group_sizes;
    // Ended sessions are skipped, and so are read sessions outside the live set. With a null
    // `live`, only unread sessions count.
    for (const auto& s : sessions) {
        if (s.phase.is(PhaseKind::Ended))
            continue;
        if (!s.is_unread && !(live && live->count(s.id)))
            continue;
        ++result.counted;
        if (grouped)
            ++group_sizes[project_label(s)];
    }
    if (!grouped) {
        // Two cards per row, so 5 sessions give 3 rows. When grouped, each group rounds up on its
        // own: groups of 3 and 1 give 2 + 1 = 3 rows.
        result.rows = (result.counted + 1) / 2;
        return result;
    }
    result.groups = group_sizes.size();
    for (const auto& [name, size] : group_sizes)
        result.rows += (size + 1) / 2;
    return result;
}

float sessions_body_height(const SessionRows& rows)
{
    if (rows.counted == 0)
        return 60;
    const std::size_t pieces = rows.rows + rows.groups;
    // For example, 3 rows in 2 groups give 5 pieces: 150 + 40 + 4 * 8 = 222.
    return 50.0f * float(rows.rows) + 20.0f * float(rows.groups) + 8.0f * float(pieces > 0 ? pieces - 1 : 0);
}

float mini_island_height(const NotchGeometry& n, bool hangs_from_top)
{
    const float content_top = hangs_from_top ? n.notch_height + 7 : mini_detached_content_top;
    // For example, a 32 pt notch: hanging gives content top 39, and 39 + 102 + 16 = 157 beats 135.
    // Detached gives 42 + 102 + 16 = 160.
    return std::max(n.notch_height + 103, content_top + mini_content_height + mini_bottom_inset);
}

float open_panel_height(const ContentInsets& insets, float laid_out)
{
    return insets.top + laid_out + insets.bottom;
}

float shown_open_height(float measured, float screen_height, bool asking_consent)
{
    // While consent is asked, the panel may use the whole screen height; otherwise it gets at most
    // half.
    return std::min(measured, asking_consent ? screen_height : screen_height / 2);
}

std::optional<RectF> island_target_frame(const IslandState& island, const SessionList& sessions, const IdSet* live,
    const std::optional<NotchGeometry>& geometry)
{
    if (!geometry)
        return std::nullopt;
    const NotchGeometry& n = *geometry;
    switch (island.view.kind) {
    case IslandView::Kind::Closed:
        // The notch is widened by 52 pt on each side and made one point taller.
        return RectF { n.notch_x - 52, n.notch_y, n.notch_width + 104, n.notch_height + 1 };
    case IslandView::Kind::MiniExpanded: {
        const bool hangs = floating_placement(island, geometry, sessions.size()).top;
        // 444 pt wide and centred, with the left edge clamped at 0 on narrow screens.
        return RectF { std::max((n.screen_width - 444) / 2, 0.0f), n.notch_y, 444, mini_island_height(n, hangs) };
    }
    case IslandView::Kind::Expanded:
    case IslandView::Kind::Flash:
        break;
    }
    float body = 0;
    switch (island.tab) {
    case PanelTab::Plan:
        body = 270;
        break;
    case PanelTab::Usage:
        body = 520;
        break;
    case PanelTab::Sessions:
        body = sessions_body_height(count_session_rows(sessions, live, island.grouped));
        break;
    }
    const bool approval_waits = std::any_of(sessions.begin(), sessions.end(),
        [](const SessionState& s) { return s.phase.is(PhaseKind::WaitingForApproval); });
    // For example, a body of 222 plus 106 for an approval, a 32 pt notch and 150 gives 510. On a
    // 900 pt screen this is capped at 450. The cap is never below the floor of 132.
    const float estimate = body + (approval_waits ? 106.0f : 0.0f) + n.notch_height + 150;
    const float floor = n.notch_height + 100;
    const float height = std::min(std::max(estimate, floor), std::max(n.screen_height / 2, floor));
    return RectF { std::max((n.screen_width - 564) / 2, 0.0f), n.notch_y, 564, height };
}

float docked_length(std::size_t session_count)
{
    if (session_count == 0)
        return 78;
    // Columns grow by one per 3 sessions and stop at 7 (21 sessions). For example, 1 to 3 sessions
    // give 90, and 21 or more give 126.
    const std::size_t columns = (std::min<std::size_t>(session_count, 21) + 2) / 3;
    return 6.0f * float(columns) + 84;
}

RectF grow_for_edges(const RectF& r, float m, bool top_or_bottom, bool left_or_right)
{
    // A top or bottom edge widens the rectangle along x, and a left or right edge lengthens it
    // along y, by m on both ends.
    RectF grown = r;
    if (top_or_bottom) {
        grown.x -= m;
        grown.w += 2 * m;
    }
    if (left_or_right) {
        grown.y -= m;
        grown.h += 2 * m;
    }
    return grown;
}

RectF grow_on_touched_sides(const RectF& r, float m, const std::optional<NotchGeometry>& geometry)
{
    const Touches t = touches(r, geometry);
    return grow_for_edges(r, m, t.top || t.bottom, t.left || t.right);
}

RectF docked_island_rect(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count)
{
    const RectF d = island.edge_docked.value_or(island_rect);
    // Without geometry, sw and sh are 0 and the right and bottom tests stay false.
    const float sw = geometry ? geometry->screen_width : 0;
    const float sh = geometry ? geometry->screen_height : 0;
    const bool left = d.x <= touch_tolerance;
    const bool right = geometry && d.x + d.w >= sw - touch_tolerance;
    const bool bottom = geometry && d.y + d.h >= sh - touch_tolerance;
    const bool top = d.y <= touch_tolerance;
    RectF r { d.x, d.y, island_rect.w, island_rect.h };
    // A closed island docked only on a side turns upright. Its width becomes its smaller side and
    // its length comes from the session count.
    if (island.view.is_closed() && !top && !bottom && (left || right)) {
        r.w = std::min(island_rect.w, island_rect.h);
        r.h = docked_length(session_count);
    }
    return pushed_against(r, { top, right, bottom, left }, sw, sh);
}

RectF target_panel_frame(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count)
{
    const float m = frame_margin(island.view);
    // Docked frames grow by the margin along touched edges. Floating frames take the island rect
    // at the floating position with no margin. Otherwise the frame is widened by m on both sides
    // and pinned at y = 0.
    if (island.edge_docked)
        return grow_on_touched_sides(docked_island_rect(island, island_rect, geometry, session_count), m, geometry);
    if (island.floating)
        return { float(island.floating_position.x), float(island.floating_position.y), island_rect.w, island_rect.h };
    return { island_rect.x - m, 0, island_rect.w + 2 * m, island_rect.h };
}

std::optional<RectF> snap_to_edges(
    const IslandView& view, std::size_t session_count, const RectF& r, const std::optional<NotchGeometry>& geometry)
{
    if (!geometry)
        return std::nullopt;
    const float sw = geometry->screen_width;
    const float sh = geometry->screen_height;
    const bool left = r.x <= snap_distance;
    const bool top = r.y <= snap_distance;
    // Overhanging distances are clamped to 0, so a rectangle past the right or bottom edge still
    // snaps there.
    const bool right = std::max(sw - r.x - r.w, 0.0f) <= snap_distance;
    const bool bottom = std::max(sh - r.y - r.h, 0.0f) <= snap_distance;
    if (!(left || top || right || bottom))
        return std::nullopt;
    // The top-left corner wins outright: the rectangle goes to the origin unreshaped.
    if (left && top)
        return RectF { 0, 0, r.w, r.h };
    RectF s = r;
    if (view.is_closed() && (left || right) && !bottom) {
        s.w = std::min(r.w, r.h);
        s.h = docked_length(session_count);
        // Centred where it was dropped, and kept on the screen.
        s.y = std::max(std::min(r.y + r.h / 2 - s.h / 2, sh - s.h), 0.0f);
    }
    return pushed_against(s, { top, right, bottom, left }, sw, sh);
}

EdgeAttachment edge_magnet(const RectF& r, const std::optional<NotchGeometry>& geometry)
{
    EdgeAttachment a;
    auto pull = [&a](float d, float& offset, bool& flag) {
        // The negated test also rejects NaN. The offset is the remaining distance times the ease,
        // and strength keeps the largest ease of all edges.
        if (!(d <= snap_distance))
            return;
        const float ease = magnet_ease(std::clamp((snap_distance - d) / snap_distance, 0.0f, 1.0f));
        offset = std::max(d, 0.0f) * ease;
        flag = true;
        a.strength = std::max(a.strength, ease);
    };
    // Top and left are always tested; right and bottom need the screen size.
    pull(r.y, a.pull_top, a.top);
    if (geometry) {
        pull(geometry->screen_width - r.x - r.w, a.pull_right, a.right);
        pull(geometry->screen_height - r.y - r.h, a.pull_bottom, a.bottom);
    }
    pull(r.x, a.pull_left, a.left);
    return a;
}

EdgeAttachment attachment_from_rect(const RectF& r, const std::optional<NotchGeometry>& geometry)
{
    const Touches t = touches(r, geometry);
    EdgeAttachment a;
    a.width = r.w;
    a.height = r.h;
    a.strength = 1;
    a.top = t.top;
    a.right = t.right;
    a.bottom = t.bottom;
    a.left = t.left;
    return a;
}

EdgeAttachment floating_placement(const IslandState& island, const std::optional<NotchGeometry>& geometry,
    std::size_t session_count, const std::optional<RectF>& island_rect)
{
    // An island that is not floating, or is waiting to redock, is attached to the top at full
    // strength.
    if (!island.floating || island.redock_pending) {
        EdgeAttachment a;
        a.top = true;
        a.strength = 1;
        return a;
    }
    const RectF position { float(island.floating_position.x), float(island.floating_position.y), 0, 0 };
    if (island.is_dragging())
        return edge_magnet({ position.x, position.y, island.drag_width, island.drag_height }, geometry);
    if (island.edge_docked) {
        // Docked islands report the edges their stored docked rect touches. Their size comes from
        // docked_island_rect when an island rect is given.
        EdgeAttachment a = attachment_from_rect(*island.edge_docked, geometry);
        if (island_rect) {
            const RectF docked = docked_island_rect(island, *island_rect, geometry, session_count);
            a.width = docked.w;
            a.height = docked.h;
        }
        return a;
    }
    if (island.resizing)
        return {};
    const auto shown = shown_rect(island);
    // Otherwise the shown rect is placed at the floating position, with size 0 when nothing is
    // shown. The edges it would snap to are reported.
    const RectF dropped { position.x, position.y, shown ? shown->w : 0, shown ? shown->h : 0 };
    const auto snapped = snap_to_edges(island.view, session_count, dropped, geometry);
    if (!snapped)
        return {};
    return attachment_from_rect(*snapped, geometry);
}

} // namespace havrel
