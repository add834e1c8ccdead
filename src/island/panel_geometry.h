// The island's rectangle per view mode (the first estimate of the open panel's height), and
// the window frame around it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "island/island_state.h"
#include "island/notch_geometry.h"
#include "session/store.h"

namespace havrel {

// Side margin of the window frame around the island: 8 pt when closed, 14 pt otherwise.
float frame_margin(const IslandView& view);

// The label sessions are grouped by in the grouped Sessions list.
using ProjectLabeller = std::function<std::string(const SessionState&)>;
// The last component of the session's folder ("" for none).
std::string folder_label(const SessionState& session);

struct SessionRows {
    std::size_t counted = 0; // sessions not ended that are unread or have a live terminal
    std::size_t rows = 0;
    std::size_t groups = 0;
};
// Rows of the Sessions list: two sessions a row, per group when grouped.
SessionRows count_session_rows(
    const SessionList& sessions, const IdSet* live, bool grouped, const ProjectLabeller& label = folder_label);

// Height of the Sessions body: 60 without a counted session, else 50 x rows + 20 x groups +
// 8 x max(rows + groups - 1, 0).
float sessions_body_height(const SessionRows& rows);

// The island (content) rectangle of the current view, the open height being the first
// estimate; none without geometry.
std::optional<RectF> island_target_frame(const IslandState& island, const SessionList& sessions, const IdSet* live,
    const std::optional<NotchGeometry>& geometry, const ProjectLabeller& label = folder_label);

// The compact length of an island docked at a side edge for n sessions: 6 x ceil(min(n, 21) / 3)
// + 84 (78 for none).
float docked_length(std::size_t session_count);

// The window frame of an island rectangle: edge-docked, floating, or attached to the notch
// (widened by the margin on both sides).
RectF target_panel_frame(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count);

} // namespace havrel
