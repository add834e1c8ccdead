// One frame of the island: the black shell with its shadows, the content of the current view,
// the compact island's gauges and session dots, the scrolled panel body with its edge fades,
// the drag handle and resize grip, the tooltip and the selection highlight, with the regions
// that clicks and hovers are resolved against.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "island/content_inputs.h"
#include "island/scene_geometry.h"
#include "island/shell_shape.h"

namespace havrel {

struct IslandSceneInputs {
    IslandSceneInputs(const IslandViewState& view_state, const IslandSessions& snapshot)
        : state(view_state)
        , sessions(snapshot)
    {
    }

    const IslandViewState& state;
    const IslandSessions& sessions;
    const UsageSnapshot* usage = nullptr;
    const PlanningState* planning = nullptr;
    float window_width = 0; // the window's content size in points
    float window_height = 0;
    // The shell inside the window; none: the window less its margins (20 at the sides, 16
    // above, 24 below).
    std::optional<ShellGeometry> shell;
    EdgeAttachment edges;
    std::optional<DotLayout> dot_layout;
    SceneScreen screen;
    PanelInsets insets;
    HoverState hover;
    FrameClock clock;
    float top_attachment = 0; // m: 0 hanging at the top, 1 floating 40 pt or more below it
    bool dark = true;
    bool green_screen = false;
    std::string_view home; // for "~" paths; empty: unknown
    AnswerKeys answer_keys; // shown on the approval card's buttons
    std::span<const std::string_view> notices; // the agent's notices about itself (ContentInputs)
    LiveAnswers live_answers;
};

struct SceneFrame {
    std::vector<Instance> outer; // drawn without the clip
    std::vector<Instance> clipped; // drawn through `clip`
    // The shell's pieces without shadows: what the frame covers, tooltips and all (they stay
    // inside the clip), for a window that must be cut to its picture.
    std::vector<Instance> shape;
    std::vector<HitRegion> regions; // in drawing order: later regions lie on top
    ShellClip clip;
    float max_scroll = 0; // S of the panel body; 0 when nothing overflows
    std::optional<QuadRect> approval_card; // the request card in window points, when one is drawn

    // How the frame was built, for the caller's measurements and for tests.
    NodeId content_root;
    QuadRect content; // the content rectangle in window points
    SceneAnchors anchors;
    float scroll = 0; // the applied scroll offset s
};

// The content rectangle of a view inside the shell (window points), with the side inset that
// also places the open panel's drag handle.
struct ContentPlacement {
    QuadRect rect;
    float side_inset = 0;
};
ContentPlacement content_placement(const IslandView& view, const ShellShape& shape, const IslandSceneInputs& in);

// The first half of a frame: the shell's shape, the content rectangle, and the content tree
// built and laid out in `scene`.
struct IslandLayout {
    ShellShape shape;
    ContentPlacement placement;
    std::optional<float> open_progress; // while animating between compact and open
    float content_fade = 1; // the content's alpha while opening
    NodeId content_root;
    SceneAnchors anchors;
    std::vector<NamedNode> selection;
};
IslandLayout lay_out_island(Scene& scene, const IslandSceneInputs& in);

// The second half: the instance lists, regions, clip and scroll of the laid-out frame. The
// lists are built in the storage of `recycled` (an earlier frame's, emptied first).
SceneFrame paint_island(
    Scene& scene, const IslandSceneInputs& in, const IslandLayout& layout, SceneFrame recycled = {});

// Both halves: the frame, with `scene` keeping the tree for the caller.
SceneFrame build_island_scene(Scene& scene, const IslandSceneInputs& in, SceneFrame recycled = {});

} // namespace havrel
