// What the scene root draws over the laid-out content of a frame: the scrolled body cut to its
// viewport, the dark fades at the viewport's edges, the hover tooltip and the selection
// highlight around a session card. Pure functions of the frame's inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "island/content_inputs.h"
#include "ui/paint_shapes.h"

namespace havrel {

struct BodyCut {
    std::vector<Instance> instances;
    std::vector<HitRegion> regions;
    float offset = 0; // the applied offset s
    float max_offset = 0; // the maximum S
};

// Moves the body up by the stored offset limited to 0..S, S being how far its lowest instance
// reaches below the viewport, and keeps only what lies within [top, bottom]: crossing quads and
// regions are shortened, a cut glyph keeps the matching part of its atlas rectangle, a
// zero-height quad survives within 0.5 pt of the viewport.
BodyCut cut_scroll_body(
    std::span<const Instance> body, std::span<const HitRegion> regions, float top, float bottom, float stored_offset);

// The scrolled body's viewport ends this far above an approval card; the cover fills the space.
inline constexpr float approval_card_cover = 14;

// At most three quads: the cover over the 14 pt above an approval card (when `cover`), the top
// fade once the body is scrolled, the bottom fade while more lies below; each fade H = min(
// viewport / 2, 18) high at full strength once 18 pt or more are hidden on its side, times A.
std::vector<Instance> edge_fade_quads(
    float x, float w, float top, float bottom, float s, float max_s, float a, bool cover);

// "3h", "2m", "1d 1h", "now": the time left until a reset `seconds` away (truncated to whole
// seconds), in minutes rounded up.
std::string reset_time_left(std::int64_t seconds);

// The tooltip of a hovered action id; none for ids without one, an absent or idle meter, or a
// dot whose session is not listed.
std::optional<std::string> tooltip_text(std::uint32_t id, const IslandViewState& state, const UsageSnapshot* usage,
    const IslandSessions& sessions, UtcTime now);

// The bubble (background, border, text) of `text` above the anchor region, or below it when
// there is no room above, kept inside the shell's clip (the content list is cut to it): 4 pt
// from its sides, and as far as a rounded corner's radius from a side along the corner's rows;
// at device pixels; alpha f. Nothing for an empty text or a zero-sized line.
std::vector<Instance> tooltip_bubble(
    TextSource& text, std::string_view value, const HitRegion& anchor, const ShellClip& inside, float scale, float f);

// The highlight of the focus move or of a pending focus target: two strokes around the card's
// rectangle, which is taken from the laid-out tree (`root` at `origin`) and moved up by s.
// Nothing when neither applies or the card is not listed.
std::vector<Instance> selection_highlight(const IslandViewState& state, std::span<const NamedNode> selection,
    const SceneTree& tree, NodeId root, PointF origin, float s, MonoTime now, float a);

} // namespace havrel
