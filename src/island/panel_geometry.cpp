// Island rectangles and window frames.
#include "island/panel_geometry.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace havrel {

float frame_margin(const IslandView& view)
{
    return view.is_closed() ? 8.0f : 14.0f;
}

std::string folder_label(const SessionState& session)
{
    std::string_view cwd = session.cwd;
    while (cwd.size() > 1 && cwd.back() == '/')
        cwd.remove_suffix(1);
    auto slash = cwd.rfind('/');
    return std::string(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1));
}

SessionRows count_session_rows(
    const SessionList& sessions, const IdSet* live, bool grouped, const ProjectLabeller& label)
{
    SessionRows result;
    std::map<std::string, std::size_t> group_sizes;
    for (const auto& s : sessions) {
        if (s.phase.is(PhaseKind::Ended))
            continue;
        if (!s.is_unread && !(live && live->count(s.id)))
            continue;
        ++result.counted;
        if (grouped)
            ++group_sizes[label(s)];
    }
    if (!grouped) {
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
    return 50.0f * float(rows.rows) + 20.0f * float(rows.groups) + 8.0f * float(pieces > 0 ? pieces - 1 : 0);
}

std::optional<RectF> island_target_frame(const IslandState& island, const SessionList& sessions, const IdSet* live,
    const std::optional<NotchGeometry>& geometry, const ProjectLabeller& label)
{
    if (!geometry)
        return std::nullopt;
    const NotchGeometry& n = *geometry;
    switch (island.view.kind) {
    case IslandView::Kind::Closed:
        return RectF { n.notch_x - 52, n.notch_y, n.notch_width + 104, n.notch_height + 1 };
    case IslandView::Kind::MiniExpanded:
        return RectF { std::max((n.screen_width - 444) / 2, 0.0f), n.notch_y, 444, n.notch_height + 103 };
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
        body = sessions_body_height(count_session_rows(sessions, live, island.grouped, label));
        break;
    }
    const bool approval_waits = std::any_of(sessions.begin(), sessions.end(),
        [](const SessionState& s) { return s.phase.is(PhaseKind::WaitingForApproval); });
    const float estimate = body + (approval_waits ? 106.0f : 0.0f) + n.notch_height + 150;
    const float floor = n.notch_height + 100;
    const float height = std::min(std::max(estimate, floor), std::max(n.screen_height / 2, floor));
    return RectF { std::max((n.screen_width - 564) / 2, 0.0f), n.notch_y, 564, height };
}

float docked_length(std::size_t session_count)
{
    if (session_count == 0)
        return 78;
    const std::size_t columns = (std::min<std::size_t>(session_count, 21) + 2) / 3;
    return 6.0f * float(columns) + 84;
}

RectF target_panel_frame(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count)
{
    const float m = frame_margin(island.view);
    const float sw = geometry ? geometry->screen_width : 0;
    const float sh = geometry ? geometry->screen_height : 0;
    if (island.edge_docked) {
        const RectF& d = *island.edge_docked;
        const bool left = d.x <= 0.5f;
        const bool right = d.x + d.w >= sw - 0.5f;
        const bool bottom = d.y + d.h >= sh - 0.5f;
        float width = island_rect.w;
        float length = island_rect.h;
        if (island.view.is_closed() && d.y > 0.5f && !bottom && (left || right)) {
            width = std::min(island_rect.w, island_rect.h);
            length = docked_length(session_count);
        }
        RectF r { d.x, d.y, width, length };
        if (d.y <= 0.5f)
            r.y = 0;
        else if (bottom)
            r.y = sh - length;
        if (left)
            r.x = 0;
        else if (right)
            r.x = sw - width;
        const bool touches_top = r.y <= 0.5f;
        const bool touches_bottom = r.y + r.h >= sh - 0.5f;
        const bool touches_left = r.x <= 0.5f;
        const bool touches_right = r.x + r.w >= sw - 0.5f;
        if (touches_top || touches_bottom) {
            r.x -= m;
            r.w += 2 * m;
        }
        if (touches_left || touches_right) {
            r.y -= m;
            r.h += 2 * m;
        }
        return r;
    }
    if (island.floating)
        return { float(island.floating_position.x), float(island.floating_position.y), island_rect.w, island_rect.h };
    return { island_rect.x - m, 0, island_rect.w + 2 * m, island_rect.h };
}

} // namespace havrel
