// Pointer input turned into island geometry: hover with its intent delay and fades, dragging
// the island off the notch and docking it at an edge, resizing the open panel by its grip, the
// return to the notch, the focus-highlight marker and the highlight window's note card.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "island/island_state.h"
#include "island/notch_geometry.h"

namespace havrel {

inline constexpr std::chrono::milliseconds hover_intent_delay { 500 };
inline constexpr std::chrono::milliseconds hover_fade { 140 };

// The level (0..1) of the current hover: 0 until the intent delay has passed since its start,
// then rising linearly to 1 over the fade.
float hover_level(const HoverTrack& hover, MonoTime now);
// The level of the previous hover: its level at the switch x (1 - elapsed / fade), at least 0.
float fading_hover_level(const HoverTrack& hover, MonoTime now);

// The hovered hit region changed to `id` (none: the pointer is over no region). A switch away
// from a lit row lets that row fade out and lights the new one without a second intent delay;
// a row left before it lit up leaves nothing to fade. Nothing for the same id.
void set_hover_row(HoverTrack& hover, std::optional<std::uint32_t> id, MonoTime now);

// What the drag and resize gestures read of the platform.
struct PointerContext {
    std::optional<NotchGeometry> geometry;
    // The pointer in screen points (top-left of the main screen); none when unavailable, and then
    // the window-local pointer placed at the window's origin stands in.
    std::optional<PointD> screen_pointer;
    std::size_t session_count = 0; // the store's sorted list
    // The current view's island rectangle, which places a docked island; none: the docked
    // rectangle as stored.
    std::optional<RectF> island_rect;
};

// The pointer in screen points: the platform's, else the window-local pointer plus the window's
// origin (the held or applied frame less the window's margins).
PointD pointer_on_screen(const IslandState& island, const PointerContext& context);

// Starts a drag from the drag handle: the island becomes floating at the top-left of its
// content (the docked rectangle, the window frame less its side margins at the notch, or the
// floating frame) and stops being docked. False without a shown rectangle.
bool begin_panel_drag(IslandState& island, const PointerContext& context);

// Follows the pointer while dragging: the position clamped to the screen becomes the floating
// position, the edge-docked rectangle the snap of it, and a drag placement is left for the tick.
// True when the island needs a redraw (near the top, or an edge attracts).
bool drag_panel_to_pointer(IslandState& island, const PointerContext& context);

// Ends a drag: a snapped island is docked there and animates into place (0.12 s), a click
// without a move on an attached island attaches it again, a free drop stays floating. True when a
// drag ended; the caller then writes the island position (the edge-docked rectangle or none).
bool end_panel_drag(IslandState& island, const PointerContext& context);

// The side inset of the open panel's content at height H on a screen of height S: 32 pt up to
// half the screen, shrinking to 5 pt at the full screen height.
float resize_side_inset(float height, float screen_height);

// Starts a resize from the grip. False without a shown rectangle.
bool begin_resize(IslandState& island, const PointerContext& context);

// Follows the pointer while resizing: the panel grows by the pointer's downward travel (never
// below its start height, never past the screen's bottom) and narrows by the shrinking side
// inset so its content keeps its width. The target is left for the tick as the resize frame.
void update_resize(IslandState& island, const PointerContext& context);

// Ends a resize: the panel keeps the chosen height (until it closes), animating to the start
// position and width at that height over 0.5 s when it is not there yet. True when the island
// needs a redraw.
bool end_resize(IslandState& island);

// Starts the return of a floating or docked island to the notch: the frame animation runs from
// the current window frame to `notch_frame` over 0.5 s, and the tick finishes the return when it
// stops. False when the island is attached or nothing is shown.
bool redock_to_notch(IslandState& island, const RectF& notch_frame);

// The focus highlight's marker now: a frozen copy of a running move, else the focus target, else
// the focused session, else none.
FocusMarker focus_marker(const IslandState& island, MonoTime now);

// Where the accessibility highlight window goes for an element rectangle (screen points, already
// rounded to device pixels): the element, and with note input a 46 pt note card above it (below
// when there is no room), at most 380 pt and at least 180 pt wide, kept 10 pt inside the screen.
struct HighlightPlacement {
    RectF window; // the element, or its union with the card
    std::optional<RectF> card;
};
HighlightPlacement highlight_window_placement(
    const RectF& element, bool note_input, float screen_width, float screen_height);

} // namespace havrel
