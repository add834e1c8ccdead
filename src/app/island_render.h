// Drawing one island frame: the scene seam and render_frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "gfx/instance.h"
#include "island/content_inputs.h"
#include "island/island_state.h"
#include "ui/scene.h"

namespace havrel {

// The hover as a frame draws it: the hovered region with its level (0 until the intent delay
// has passed, then rising to 1) and the previous one fading out.
struct HoverLevels {
    bool present = false; // the pointer is over the island window
    std::optional<std::uint32_t> id;
    float level = 0;
    std::optional<std::uint32_t> fading_id;
    float fading_level = 0;
};

// Where the island shell lies in the window, in window points, and how the animation runs.
struct ShellPlacement {
    RectF shell; // the shown rectangle in window coordinates
    std::optional<RectF> from; // the frame animation's ends, screen points
    std::optional<RectF> to;
    // While the island animates between its compact and open forms: how far open it is (0..1).
    std::optional<float> open_progress;
    EdgeAttachment edges; // which screen edges the island touches or is pulled towards
    // 0 while the island hangs from the top of the screen, rising to 1 as a floating island
    // moves 40 pt below it.
    float top_attachment = 0;
    HoverLevels hover;
};

// One built island frame.
struct IslandFrame {
    std::vector<Instance> unclipped;
    std::vector<Instance> clipped;
    std::optional<ShellClip> clip;
    std::vector<Instance> shape; // the shell's outline (SceneFrame::shape)
    std::vector<HitRegion> hit_regions;
    float max_scroll = 0;
    std::optional<RectF> approval_card; // the request card in window points, when one is drawn
    std::optional<ActionTarget> live_request; // the request whose answer buttons it draws live
    std::vector<std::string> texts; // the lines drawn, in build order; only with HAVREL_SCENE_DEBUG
};

// Gives a window the outline of its picture: the pixels the pieces cover at the renderer's
// drawable size and scale (the window is cut to it where nothing composes transparency). The
// outline is computed again only when the pieces, the scale or the size differ from the last.
void set_window_shape(WindowSlot& slot, std::span<const Instance> pieces);

// Recording Mode on a window: its renderer clears to opaque magenta, and the window shows its
// whole rectangle (compositor or not) while still taking the pointer only on its picture.
void set_green_screen(WindowSlot& slot, bool enabled);

// Drops a window with its renderer and glyph atlas (the atlas and renderer first: they use the
// window's context).
void drop_window(WindowSlot& slot);

// The island scene's inputs that come from the App: its view state (the fields the builders
// read) for this frame.
IslandViewState island_view_state(const App& app);

// Builds the island's picture for one frame with the island scene, on the island renderer's
// glyph atlas (made here on first use, in the App's typeface). An empty frame without the
// island renderer.
IslandFrame build_island_frame(
    App& app, const ShellPlacement& placement, const std::optional<UsageSnapshot>& usage, MonoTime now);

// The request whose answer buttons a frame of the island drawn at `now` shows live (the reading
// time's, reading_time.h).
std::optional<ActionTarget> live_request(const App& app, MonoTime now);

// After each frame (its hit regions in app.hit_regions): what the reading time notes of it. It
// counts as shown only when the screen shows the island window. `drew_live`: the request whose
// buttons it drew live. The first frame the screen shows also starts the lifetime of a flash set
// before the window showed.
void note_shown_frame(App& app, MonoTime now, const std::optional<ActionTarget>& drew_live);

// Draws one frame of the island: follows the hover under the pointer, builds the frame, keeps
// its hit regions and maximum scroll, draws it and updates the frame statistics. Nothing without
// the island window or its renderer.
void render_frame(App& app);

// The island's placement for a frame: the shell in window coordinates, the edges, the top
// attachment, the open progress and the hover. None before anything is shown.
std::optional<ShellPlacement> shell_placement(App& app, MonoTime now);

} // namespace havrel
