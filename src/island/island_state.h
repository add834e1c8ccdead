// The island's state on the main thread: view mode, deadlines, flags, placement, measurement
// cache and the window-geometry records of the frame animation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "island/frame_spring.h"
#include "island/notch_geometry.h"
#include "island/view_mode.h"
#include "platform/geometry.h"
#include "ui/focus_highlight.h"

namespace havrel {

// Which screen edges the island touches or is pulled towards, and how strongly.
struct EdgeAttachment {
    float pull_top = 0;
    float pull_right = 0;
    float pull_bottom = 0;
    float pull_left = 0;
    float width = 0;
    float height = 0;
    float strength = 0; // 0..1
    bool top = false;
    bool right = false;
    bool bottom = false;
    bool left = false;
    bool operator==(const EdgeAttachment&) const = default;

    bool touches_any() const { return top || right || bottom || left; }
};

// Left by every pointer move of a drag; the tick applies the latest one once per pass.
struct DragPlacement {
    RectF rect;
    EdgeAttachment attachment;
};

// What the measured height of the open panel depends on.
struct MeasurementKey {
    std::uint64_t generation = 0;
    std::size_t planning_page = 0;
    std::uint64_t planning_page_signature = 0;
    std::int64_t width_tenths = 0;
    std::uint8_t usage_section = 0;
    std::uint64_t usage_layout = 0; // on the Usage tab: usage_layout_signature of the snapshot
    PanelTab tab = PanelTab::Sessions;
    bool hold_open = false;
    bool grouped = false;
    bool accessibility_consent = false;
    bool operator==(const MeasurementKey&) const = default;
};

struct MeasurementCache {
    std::optional<MeasurementKey> key; // none: invalid
    std::optional<RectF> rect;

    void invalidate() { key.reset(); }
};

// The seven values of the last seen notch geometry, or none; equal values are equal keys.
struct GeometryKey {
    std::optional<NotchGeometry> geometry;
    // Where the main screen lies among the monitors: a primary monitor that moves to another of
    // the same size changes only this.
    std::optional<PointD> origin;
    bool operator==(const GeometryKey&) const = default;
};

// A drag of the island: off the notch (it was attached), or of an island already floating.
enum class DragMode : std::uint8_t { None, OffNotch, Floating };

// The hovered hit region and the one fading out after the pointer left it.
struct HoverTrack {
    std::optional<std::uint32_t> id; // the current hover
    std::optional<MonoTime> start; // when it began (0.5 s in the past after a switch from a lit row)
    std::optional<std::uint32_t> fading_id; // the previous hover, fading out
    std::optional<MonoTime> fade_out; // when its fade-out began
    float fade_from = 0; // its level at that moment
};

struct IslandState {
    // View modes.
    IslandView view;
    PanelTab tab = PanelTab::Sessions;
    std::uint8_t usage_section = 0; // 0..3
    std::size_t planning_page = 0;
    std::size_t planning_page_count = 0;
    std::size_t selected_row = 0;
    std::optional<MonoTime> mini_deadline;
    std::optional<MonoTime> flash_deadline;
    // A flash set before the island's window shows (at the start): its lifetime counts from the
    // first frame the screen shows, so that a slow start does not use it up unseen.
    std::optional<std::chrono::milliseconds> flash_lifetime_once_shown;
    std::optional<MonoTime> auto_close_deadline;
    float scroll_offset = 0;
    float max_scroll = 0;

    bool muted = false;
    bool pinned = true; // the pin toggle: set, the island may float; clear, pinned in place
    bool grouped = false;
    bool highlight_mode = false;
    // The open panel asks before highlight mode switches on the desktop's accessibility.
    bool accessibility_consent = false;
    bool hold_open = false;
    bool reveal = false;
    bool plan_attention = false;
    bool auto_opened = false;
    bool pointer_inside = false; // the pointer is over the panel body
    bool pointer_in_window = false;
    // A leave that came while the panel shrank, from a window cut to the shell: the shell shrank
    // away from under the pointer, and no later leave comes.
    bool leave_deferred = false;
    PointD pointer; // window coordinates, points
    // The request card of the last frame, window points: while the small island shows it under
    // the pointer, the island does not expand (which would move the card away from the pointer).
    std::optional<RectF> approval_card;

    float reveal_progress = 0; // 0..1
    bool slow_motion = false;

    // Placement away from the notch.
    bool floating = false;
    PointD floating_position;
    std::optional<RectF> edge_docked;

    MeasurementCache measurement;

    // Window geometry.
    FrameSpring spring;
    // Whether the frame animation's target is an open view's, and while it runs between a
    // compact and an open view, which way (true: opening).
    bool target_open = false;
    std::optional<bool> morph_opening;
    std::optional<RectF> applied_frame; // the last rectangle apply_native applied
    std::optional<RectF> deferred_frame; // held while a growing animation runs
    std::optional<RectF> viewport; // the renderer's frame, rounded to device pixels
    std::uint8_t settle_count = 0;
    std::optional<DragPlacement> drag_placement;
    std::optional<RectF> resize_frame;
    DragMode drag = DragMode::None;
    bool resizing = false;
    bool redock_pending = false;
    bool resize_grip_mark = false;
    std::optional<RectF> demo_fixed_frame;
    std::optional<GeometryKey> geometry_key; // none until the first check

    // Drag: the pointer minus the content's top-left at the press, the content size, and whether
    // the pointer moved.
    PointD drag_offset;
    float drag_width = 0;
    float drag_height = 0;
    bool drag_moved = false;

    // Resize: the shown rectangle and the pointer's screen y at the press, and the latest target.
    // The height a finished resize chose stays the open panel's height until the island closes.
    RectF resize_start;
    double resize_start_pointer_y = 0;
    std::optional<RectF> resize_target;
    std::optional<float> resized_height;

    HoverTrack hover;

    // The focus highlight: the session whose terminal has the focus, the one whose focus was
    // requested, and the running move between two markers.
    std::optional<std::string> focus_target_id;
    std::optional<std::string> focused_session_id;
    std::optional<FocusMove> focus_move;

    bool is_dragging() const { return drag != DragMode::None; }
    // The focus marker is not none: a move runs, or a target or focused session is known.
    bool has_focus_marker() const { return focus_move || focus_target_id || focused_session_id; }
    float animation_duration(float normal) const { return slow_motion ? normal * 4 : normal; }
};

} // namespace havrel
