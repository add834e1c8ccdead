// The island's rectangle per view mode (the first estimate of the open panel's height), the
// window frame around it, and its placements away from the notch: snapping a dropped island to
// the screen's edges, the edge magnet of a drag, and the edge attachment the scene draws with.
#pragma once

#include <cstddef>
#include <optional>

#include "island/island_state.h"
#include "island/notch_geometry.h"
#include "session/store.h"

namespace havrel {

// Side margin of the window frame around the island: 8 pt when closed, 14 pt otherwise.
float frame_margin(const IslandView& view);

// An edge within this distance attracts a dragged or dropped island.
inline constexpr float snap_distance = 20;

struct SessionRows {
    std::size_t counted = 0; // sessions not ended that are unread or have a live terminal
    std::size_t rows = 0;
    std::size_t groups = 0;
};
// Rows of the Sessions list: two sessions a row, per project label (project_label) when grouped.
SessionRows count_session_rows(const SessionList& sessions, const IdSet* live, bool grouped);

// Height of the Sessions body: 60 without a counted session, else 50 x rows + 20 x groups +
// 8 x max(rows + groups - 1, 0).
float sessions_body_height(const SessionRows& rows);

// Height of the attention card's island: its content (the card, 72 pt, under 8 pt of padding,
// then 8 pt and the 14 pt collapse chevron) below the content top (notch height + 7 while it
// hangs from the top of the screen, 42 away from it) and above the 16 pt bottom inset, and never
// less than notch height + 103.
float mini_island_height(const NotchGeometry& n, bool hangs_from_top);

// The open panel's height for panels laid out `laid_out` tall: the top inset above them and the
// bottom inset below, so the last row is never cut off by the bottom inset.
float open_panel_height(const ContentInsets& insets, float laid_out);

// The open panel's measured height as shown on a screen `screen_height` tall: at most half the
// screen; while the panel asks whether to switch on the desktop's accessibility, as tall as the
// question and its answers need, up to the whole screen, since no answer may be cut off (the
// request cards below it stay too).
float shown_open_height(float measured, float screen_height, bool asking_consent);

// The island (content) rectangle of the current view, the open height being the first
// estimate; none without geometry.
std::optional<RectF> island_target_frame(const IslandState& island, const SessionList& sessions, const IdSet* live,
    const std::optional<NotchGeometry>& geometry);

// The compact length of an island docked at a side edge for n sessions: 6 x ceil(min(n, 21) / 3)
// + 84 (78 for none).
float docked_length(std::size_t session_count);

// `r` grown by the margin m on the left and right when it meets the top or the bottom edge, and
// above and below when it meets the left or the right edge.
RectF grow_for_edges(const RectF& r, float m, bool top_or_bottom, bool left_or_right);

// grow_for_edges with the screen edges `r` touches (within 0.5 pt).
RectF grow_on_touched_sides(const RectF& r, float m, const std::optional<NotchGeometry>& geometry);

// Where an edge-docked island lies (before the frame's margins), for the island rectangle of the
// current view: closed and docked at a side away from the top and the bottom, the compact strip
// min(w, h) wide and docked_length long; otherwise the island rectangle's size. Pushed against
// the edges the docked rectangle touches.
RectF docked_island_rect(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count);

// The window frame of an island rectangle: edge-docked (grown on its touched sides), floating,
// or attached to the notch (widened by the margin on both sides).
RectF target_panel_frame(const IslandState& island, const RectF& island_rect,
    const std::optional<NotchGeometry>& geometry, std::size_t session_count);

// Snaps a rectangle dropped after a drag to the edges within 20 pt: none when no edge is that
// near (or without geometry); near the left and the top, (0, 0) with the size kept; otherwise
// pushed against each near edge, and a closed island at a side edge (not at the bottom) becomes
// the compact strip centred where it was dropped (kept on the screen).
std::optional<RectF> snap_to_edges(
    const IslandView& view, std::size_t session_count, const RectF& r, const std::optional<NotchGeometry>& geometry);

// The pull of the edges within 20 pt of a dragged rectangle: for each, p = (20 - d) / 20, the
// ease 1 - e^(-4p)(1 + 4p), a pull offset of d x ease towards it and its flag; the strength is
// the largest ease. Without geometry only the top and the left are measured.
EdgeAttachment edge_magnet(const RectF& r, const std::optional<NotchGeometry>& geometry);

// Which screen edges a rectangle touches (within 0.5 pt), with its size, at full strength.
EdgeAttachment attachment_from_rect(const RectF& r, const std::optional<NotchGeometry>& geometry);

// The edge attachment for drawing: the top only while attached to the notch (or returning to it);
// the edge magnet while dragging; the docked edges and the docked size (of `island_rect`, the
// current view's island rectangle, when given) of an edge-docked island; nothing while resizing;
// otherwise the edges a free-floating island would snap to.
EdgeAttachment floating_placement(const IslandState& island, const std::optional<NotchGeometry>& geometry,
    std::size_t session_count, const std::optional<RectF>& island_rect = std::nullopt);

} // namespace havrel
