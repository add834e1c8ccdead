// The App's side of panel interaction: the gestures of the window events (hover, drag, resize,
// the return to the notch) with the screen, the pointer and the store they read, the edge
// attachment and the measured height of the open panel, the focus marker, the planning model,
// and the accessibility highlight window's note input and placement.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/app.h"
#include "island/panel_interaction.h"

namespace havrel {

// The topmost hit region under a window point: the last one in drawing order that holds it
// (null when none does), and its action id.
const HitRegion* hit_region_under(const std::vector<HitRegion>& regions, PointD p);
std::optional<std::uint32_t> hit_region_at(const std::vector<HitRegion>& regions, PointD p);

// The topmost hit region under the pointer in the last frame; none when the pointer is outside
// the window.
std::optional<std::uint32_t> hit_region_at_pointer(const App& app);

// The hovered region changed (none: the pointer is over none). Sets the island's needs-redraw
// mark when the hovered id changed.
void set_hover_row(App& app, std::optional<std::uint32_t> region, MonoTime now);

// A press on the drag handle, every pointer move while dragging, and the release. The release
// writes the island position file: the docked rectangle, or none after a free drop or a click.
void begin_panel_drag(App& app);
void drag_panel_to_pointer(App& app);
void end_panel_drag(App& app);

// A press on the resize grip, every pointer move while resizing, and the release.
void begin_resize(App& app);
void update_resize(App& app);
void end_resize(App& app);

// A double press on the drag handle: a floating or docked island animates back to the notch
// (at the measured height of an open panel); the tick finishes the return when it stops.
void redock_to_notch(App& app);

// The island rectangle of the current view as laid out last: the first estimate, or in the open
// views the cached measured height (or the height a resize chose). Never measures.
std::optional<RectF> current_island_rect(const App& app, const std::optional<NotchGeometry>& geometry);

// The edge attachment the scene draws the island with.
EdgeAttachment floating_placement(const App& app);

// The open panel's height measured from its content at an island width: the top inset, the laid
// out panels at the content width (the width less both side insets) and the bottom inset. None
// without the island window or its renderer, or before the panels can be laid out.
std::optional<float> measure_content(App& app, const std::optional<UsageSnapshot>& usage, float width);

// The focus highlight's marker now.
FocusMarker focus_marker(const App& app, MonoTime now);

// Replaces the planning model; when its signature changed, the open panel is measured again, and
// an open Plan tab is laid out and drawn at once.
void set_planning_content(App& app, PlanningState model);

// The accessibility highlight window around an element rectangle (screen points), with the note
// card while a note is typed. Nothing without the highlight window.
void place_highlight_window(App& app, const RectF& element);
// Releases the temporary Space hot key of highlight mode, when one is registered.
void release_space_hotkey(App& app);
// The Space hot key while highlighting: note input starts (the Space grab is given up).
void begin_note_input(App& app);
// Escape in the highlight window: highlight mode ends, the note and the capture are dropped.
void end_note_input(App& app);

} // namespace havrel
