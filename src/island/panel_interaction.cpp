// Hover, drag, resize, the return to the notch, the focus marker and the note card's place.
#include "island/panel_interaction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "island/frame_animation.h"
#include "island/panel_geometry.h"

namespace havrel {

namespace {

// The time from `then` to `now` in fades (0 when the clock reads earlier).
double fades_between(MonoTime then, MonoTime now)
{
    // Returns the elapsed time as a multiple of hover_fade (140 ms), so 70 ms gives 0.5; checking
    // the order first means a clock read that is earlier than `then` gives 0 rather than a
    // negative fraction.
    if (now < then)
        return 0;
    return double(std::chrono::nanoseconds(now - then).count()) / double(std::chrono::nanoseconds(hover_fade).count());
}
// Durations in seconds, each passed through island.animation_duration: the docking animation after
// a drop, the settling after a resize, and the return to the notch.
constexpr float drag_end_seconds = 0.12f;
constexpr float resize_end_seconds = 0.5f;
constexpr float redock_seconds = 0.5f;

// A dragged island this close to the top of the screen redraws on every move: its corners
// change shape as it leaves the top.
constexpr float top_reshape_distance = 40;

// Content side inset of the open panel up to half the screen's height, and at its full height.
constexpr float side_inset_normal = 32;
// At full screen height the open panel's content inset shrinks to this; resize_side_inset blends
// between it and side_inset_normal.
constexpr float side_inset_full = 5;

// The note card's fixed height, its gap from the element, the margin it keeps from the screen's
// edges, and the bounds on its width, all used by highlight_window_placement.
constexpr float note_card_height = 46;
constexpr float note_card_gap = 8;
constexpr float note_card_screen_margin = 10;
constexpr float note_card_min_width = 180;
constexpr float note_card_max_width = 380;

} // namespace

// No hovered id or no start time gives 0. Otherwise the fade is counted from start plus the 500 ms
// intent delay and clamped to 0..1, so 570 ms after the start the level is 0.5.
float hover_level(const HoverTrack& hover, MonoTime now)
{
    if (!hover.id || !hover.start)
        return 0;
    return float(std::clamp(fades_between(*hover.start + hover_intent_delay, now), 0.0, 1.0));
}

// The previous row's level falls linearly from fade_from and is floored at 0; for example,
// fade_from 0.8 with 70 ms elapsed gives 0.4.
float fading_hover_level(const HoverTrack& hover, MonoTime now)
{
    if (!hover.fading_id || !hover.fade_out)
        return 0;
    return std::max(hover.fade_from * float(1 - fades_between(*hover.fade_out, now)), 0.0f);
}

void set_hover_row(HoverTrack& hover, std::optional<std::uint32_t> id, MonoTime now)
{
    if (id == hover.id)
        return;
    // The old level must be read before hover.id and hover.start change, because hover_level
    // depends on both.
    const float old_level = hover_level(hover, now);
    // Only a row that had begun to light up gets a fade-out, and it replaces any row that was
    // still fading.
    if (old_level > 0) {
        hover.fading_id = hover.id;
        hover.fade_out = now;
        hover.fade_from = old_level;
    }
    hover.id = id;
    // Clearing start with the id makes hover_level return 0 until a new row is entered.
    if (!id)
        hover.start.reset();
    else if (old_level > 0)
        hover.start = now - hover_intent_delay; // lit at once: no second intent delay
    else
        hover.start = now;
}

// The platform's screen pointer wins; with no window origin the window-local pointer is returned
// as it is.
PointD pointer_on_screen(const IslandState& island, const PointerContext& context)
{
    if (context.screen_pointer)
        return *context.screen_pointer;
    const auto origin = window_origin_frame(island);
    if (!origin)
        return island.pointer;
    // The local pointer is offset by the origin less the frame's left and top pads.
    return { origin->x - frame_pad_left + island.pointer.x, origin->y - frame_pad_top + island.pointer.y };
}

bool begin_panel_drag(IslandState& island, const PointerContext& context)
{
    // The frame applied to the window takes precedence over the spring's shown frame.
    const std::optional<RectF> shown = island.applied_frame ? island.applied_frame : island.spring.shown;
    if (!shown)
        return false;
    RectF content = *shown;
    // A docked island's content is recomputed from the current view's island rectangle when one is
    // given, so a view change since docking is taken into account.
    if (island.edge_docked) {
        content = context.island_rect
            ? docked_island_rect(island, *context.island_rect, context.geometry, context.session_count)
            : *island.edge_docked;
    } else if (!island.floating) {
        // At the notch the window frame carries the frame margin on both sides; stripping it keeps
        // the grab point relative to the visible island, and the width is floored at 0.
        const float m = frame_margin(island.view);
        content = { shown->x + m, shown->y, std::max(shown->w - 2 * m, 0.0f), shown->h };
    }
    const PointD pointer = pointer_on_screen(island, context);
    // The offset keeps the grabbed point under the pointer; drag_panel_to_pointer subtracts it
    // from every later pointer position.
    island.drag_offset = { pointer.x - content.x, pointer.y - content.y };
    island.drag_width = content.w;
    island.drag_height = content.h;
    island.drag_moved = false;
    // The mode records whether the island was already floating before this call sets floating;
    // end_panel_drag uses it to tell a click from a drop.
    island.drag = island.floating ? DragMode::Floating : DragMode::OffNotch;
    island.floating = true;
    island.floating_position = { content.x, content.y };
    island.edge_docked.reset();
    island.auto_opened = false;
    island.auto_close_deadline.reset();
    island.redock_pending = false;
    island.deferred_frame.reset();
    // The spring is pinned to the shown frame so no running animation keeps moving the island
    // under the pointer.
    island.spring.set_at(*shown);
    return true;
}

bool drag_panel_to_pointer(IslandState& island, const PointerContext& context)
{
    if (!island.is_dragging())
        return false;
    const PointD pointer = pointer_on_screen(island, context);
    float x = float(pointer.x - island.drag_offset.x);
    float y = float(pointer.y - island.drag_offset.y);
    // Without geometry the maximum is x itself, so the clamp only stops negative positions; with a
    // 1440 pt screen and a 400 pt island the largest x is 1040.
    const float max_x = context.geometry ? std::max(context.geometry->screen_width - island.drag_width, 0.0f) : x;
    const float max_y = context.geometry ? std::max(context.geometry->screen_height - island.drag_height, 0.0f) : y;
    x = std::clamp(x, 0.0f, std::max(max_x, 0.0f));
    y = std::clamp(y, 0.0f, std::max(max_y, 0.0f));
    const RectF rect { x, y, island.drag_width, island.drag_height };
    island.floating_position = { x, y };
    // The docked rectangle is refreshed on every move as the snap of the current position, or
    // cleared when no edge is near.
    island.edge_docked = snap_to_edges(island.view, context.session_count, rect, context.geometry);
    island.drag_moved = true;
    const EdgeAttachment magnet = edge_magnet(rect, context.geometry);
    island.drag_placement = DragPlacement { rect, magnet };
    const bool attracted = magnet.top || magnet.right || magnet.bottom || magnet.left;
    // Far from the top with no edge pulling, a move needs no redraw.
    return y < top_reshape_distance || attracted;
}

bool end_panel_drag(IslandState& island, const PointerContext& context)
{
    if (!island.is_dragging())
        return false;
    // Read before the mode is reset.
    const bool started_floating = island.drag == DragMode::Floating;
    island.drag = DragMode::None;
    island.drag_placement.reset();
    if (!island.floating)
        return true;
    const RectF dropped { float(island.floating_position.x), float(island.floating_position.y), island.drag_width,
        island.drag_height };
    const auto snapped = snap_to_edges(island.view, context.session_count, dropped, context.geometry);
    // A drop needs movement or a floating start to dock; the spring animates from the shown frame
    // (or from the target when nothing is shown) to the snapped rectangle grown by the frame
    // margin.
    if (snapped && (island.drag_moved || started_floating)) {
        island.floating_position = { snapped->x, snapped->y };
        island.edge_docked = snapped;
        const RectF target = grow_on_touched_sides(*snapped, frame_margin(island.view), context.geometry);
        const auto shown = shown_rect(island);
        island.spring.run(shown.value_or(target), target, island.animation_duration(drag_end_seconds));
    } else if (snapped) {
        // A click on the handle of an attached island: it stays at the notch.
        island.floating = false;
        island.edge_docked.reset();
    } else {
        // A drop away from every edge keeps floating at floating_position.
        island.edge_docked.reset();
    }
    return true;
}

// t = 2 x (H/S - 0.5), clamped to 0..1; with S = 1000 and H = 750, t = 0.5 and the inset is 18.5.
// A zero, negative or NaN screen height gives 32.
float resize_side_inset(float height, float screen_height)
{
    if (!(screen_height > 0))
        return side_inset_normal;
    const float t = std::clamp(2 * (height / screen_height - 0.5f), 0.0f, 1.0f);
    return side_inset_normal + t * (side_inset_full - side_inset_normal);
}

// Records the start rectangle and pointer height that update_resize measures from, clears the
// previous target, and pins the spring to the shown frame.
bool begin_resize(IslandState& island, const PointerContext& context)
{
    const auto shown = shown_rect(island);
    if (!shown)
        return false;
    island.resizing = true;
    island.resize_start = *shown;
    island.resize_start_pointer_y = pointer_on_screen(island, context).y;
    island.resize_grip_mark = true;
    island.auto_opened = false;
    island.auto_close_deadline.reset();
    island.resize_target.reset();
    island.resize_frame.reset();
    island.spring.set_at(*shown);
    return true;
}

void update_resize(IslandState& island, const PointerContext& context)
{
    if (!island.resizing)
        return;
    const double pointer_y = pointer_on_screen(island, context).y;
    // Only downward travel counts; moving above the start point gives 0.
    const float extra = float(std::max(pointer_y - island.resize_start_pointer_y, 0.0));
    const RectF& start = island.resize_start;
    RectF target { start.x, start.y, start.w, start.h + extra };
    if (context.geometry) {
        const float sh = context.geometry->screen_height;
        // The panel's bottom stays on the screen, and the panel never shrinks below its start.
        const float height = std::min(start.h + extra, std::max(sh - start.y, start.h));
        // With start.h 400 on a 900 pt screen the inset is 32; at height 800 it is 11, so the
        // panel moves 21 pt right and loses 42 pt of width.
        const float narrower = std::max(resize_side_inset(start.h, sh) - resize_side_inset(height, sh), 0.0f);
        target = { start.x + narrower, start.y, std::max(start.w - 2 * narrower, 0.0f), height };
    }
    // The same target goes to resize_target, which end_resize reads, and to resize_frame for the
    // tick.
    island.resize_target = target;
    island.resize_frame = target;
    // Everything after this only writes a debug line to stderr.
    if (!resize_debug_enabled())
        return;
    const std::uint64_t t = next_resize_debug_sequence();
    // Prints one field of the applied frame, or "-" without one.
    auto applied = [&](float RectF::*field) {
        return island.applied_frame ? resize_debug_number((*island.applied_frame).*field) : std::string("-");
    };
    std::fprintf(stderr,
        "resize_dbg t=%llu update_resize ptr_y=%s start_y=%s extra=%s base.x=%s base.y=%s base.w=%s base.h=%s "
        "target.x=%s target.y=%s target.w=%s target.h=%s applied.x=%s applied.y=%s applied.w=%s applied.h=%s "
        "screen_h=%s\n",
        (unsigned long long)t, resize_debug_number(float(pointer_y)).c_str(),
        resize_debug_number(float(island.resize_start_pointer_y)).c_str(), resize_debug_number(extra).c_str(),
        resize_debug_number(start.x).c_str(), resize_debug_number(start.y).c_str(),
        resize_debug_number(start.w).c_str(), resize_debug_number(start.h).c_str(),
        resize_debug_number(target.x).c_str(), resize_debug_number(target.y).c_str(),
        resize_debug_number(target.w).c_str(), resize_debug_number(target.h).c_str(), applied(&RectF::x).c_str(),
        applied(&RectF::y).c_str(), applied(&RectF::w).c_str(), applied(&RectF::h).c_str(),
        context.geometry ? resize_debug_number(context.geometry->screen_height).c_str() : "-");
}

bool end_resize(IslandState& island)
{
    if (!island.resizing)
        return false;
    island.resizing = false;
    const auto shown = shown_rect(island);
    if (!shown) {
        island.resize_grip_mark = false;
        return false;
    }
    const RectF target = island.resize_target.value_or(*shown);
    // The height change of the window frame is added to the island's earlier resized height, or
    // else to its measured height, or else to the start height.
    if (island.view.is_open()) {
        // The chosen height stays: the island's height grows as much as its window frame did.
        const float island_height = island.resized_height.value_or(
            island.measurement.rect ? island.measurement.rect->h : island.resize_start.h);
        island.resized_height = island_height + (target.h - island.resize_start.h);
    }
    // Within half a point there is nothing to animate: the spring settles at its destination, or
    // else at the shown frame, the grip mark is cleared and no redraw is asked for.
    if (std::fabs(shown->h - target.h) <= 0.5f) {
        island.spring.set_at(island.spring.to.value_or(*shown));
        island.resize_grip_mark = false;
        return false;
    }
    const RectF& start = island.resize_start;
    // The animation ends at the start x and width, not the narrowed ones update_resize produced.
    island.spring.run(*shown, { start.x, start.y, start.w, target.h }, island.animation_duration(resize_end_seconds));
    return true;
}

// Only the docked rectangle is cleared here; floating stays set, and redock_pending tells the tick
// to finish the return once the spring stops.
bool redock_to_notch(IslandState& island, const RectF& notch_frame)
{
    if (!island.floating && !island.edge_docked)
        return false;
    const auto current = shown_rect(island);
    if (!current)
        return false;
    island.edge_docked.reset();
    island.spring.run(*current, notch_frame, island.animation_duration(redock_seconds));
    island.redock_pending = true;
    return true;
}

// The running move is copied into a new shared object with the current time.
FocusMarker focus_marker(const IslandState& island, MonoTime now)
{
    if (island.focus_move)
        return { FocusMarker::Frozen { std::make_shared<const FocusMove>(*island.focus_move), now } };
    if (island.focus_target_id)
        return { FocusMarker::Target { *island.focus_target_id } };
    if (island.focused_session_id)
        return { FocusMarker::Focused { *island.focused_session_id } };
    return { FocusMarker::None {} };
}

// Without note input the window is the element itself. On a 1440 pt screen the card is clamp(1420,
// 180, 380) = 380 pt wide.
HighlightPlacement highlight_window_placement(
    const RectF& element, bool note_input, float screen_width, float screen_height)
{
    if (!note_input)
        return { element, std::nullopt };
    const float w = std::clamp(screen_width - 2 * note_card_screen_margin, note_card_min_width, note_card_max_width);
    float x = element.x + element.w / 2 - w / 2;
    // The card is centred on the element; the max is applied last, so on a screen too narrow for
    // both margins the left margin wins.
    x = std::max(std::min(x, screen_width - w - note_card_screen_margin), note_card_screen_margin);
    float y = element.y - note_card_height - note_card_gap;
    // With no room above, the card goes below the element, but not lower than 10 pt above the
    // screen's bottom (and never above 10 pt from the top).
    if (y < note_card_screen_margin) {
        y = std::min(element.y + element.h + note_card_gap,
            std::max(screen_height - note_card_height - note_card_screen_margin, note_card_screen_margin));
    }
    const RectF card { x, y, w, note_card_height };
    // The window spans both the element and the card.
    return { union_rect(element, card), card };
}

} // namespace havrel
