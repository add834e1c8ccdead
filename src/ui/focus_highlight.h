// The focus highlight of the Sessions list: markers, eased moves between them, and their
// resolution to a rectangle over the laid-out scene.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/clock.h"
#include "ui/scene.h"

namespace havrel {

struct FocusMove;

struct FocusMarker {
    struct None { };
    // The session whose terminal is known to have the focus.
    struct Focused {
        std::string session_id;
    };
    // The session whose focus was requested and is not yet confirmed.
    struct Target {
        std::string session_id;
    };
    // A move stopped at an instant (so an interrupted move continues from where it was).
    struct Frozen {
        std::shared_ptr<const FocusMove> move; // never null
        MonoTime at;
    };

    std::variant<None, Focused, Target, Frozen> value;
};

struct FocusMove {
    FocusMarker from;
    FocusMarker to;
    MonoTime start;
    std::chrono::steady_clock::duration duration {};
};

struct HighlightRect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float corner_radius = 0;
    float stroke_width = 0;
};

// A node recorded under a name by a scene builder (session cards under their session id).
struct NamedNode {
    std::string name;
    NodeId node;
};

// Progress of a move at `now`: elapsed / duration, at most 1; 1 for a zero duration, 0 when
// `now` is before the start.
float focus_move_progress(const FocusMove& move, MonoTime now);
// 1 - e^(-10 p)(1 + 10 p) for p > 0, else 0, within 0..1. At p = 1 it is 1 - 11 e^(-10).
float focus_ease(float progress);

// `Focused`: the named node's absolute box, radius 10, stroke 1; `Target`: that box inset by
// 3 on each side (each side at least 1), radius 7, stroke 1; a frozen move: the move at its
// instant. None for `None`, an unlisted name (the first pair with the name counts) or a node
// outside root's subtree.
std::optional<HighlightRect> animated_highlight_rect(
    const SceneTree& tree, NodeId root, std::span<const NamedNode> named, const FocusMarker& marker);
// Both ends resolved, then the box and (radius, stroke) interpolated by the eased progress at
// `now`. None when either end has no rectangle.
std::optional<HighlightRect> animated_highlight_rect(
    const SceneTree& tree, NodeId root, std::span<const NamedNode> named, const FocusMove& move, MonoTime now);

} // namespace havrel
