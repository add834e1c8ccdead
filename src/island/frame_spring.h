// The rectangle animation of a window and its retargeting rule.
#pragma once

#include <optional>

#include "platform/geometry.h"

namespace havrel {

// from, shown and to in top-left points of the screen. The shown rectangle at elapsed time
// e = duration x progress is from + frame_ease(e) x (to - from).
struct FrameSpring {
    std::optional<RectF> from;
    std::optional<RectF> shown;
    std::optional<RectF> to;
    float progress = 0; // 0..1
    float duration = 0; // seconds

    // duration > 0, progress < 1, from and to set and different.
    bool is_moving() const;
    // from, shown and to all r; progress 1, duration 0.
    void set_at(const RectF& r);
    // Forgets all three rectangles; progress and duration 0.
    void clear();
};

// g(e) = 1 - e^(-20 e) (1 + 20 e) for e > 0, else 0.
float frame_ease(float elapsed);

// from + g x (to - from), value by value.
RectF lerp_rect(const RectF& from, const RectF& to, float g);

// The dead band of retargeting: a new target within this of the current one changes nothing.
inline constexpr float spring_dead_band = 0.5f;

// Retargets the animation to `target` over `duration` seconds (0 jumps). Without a shown
// rectangle the target is shown at once; a target within the dead band of the current one
// changes nothing; a moving animation continues through the rectangle shown now.
void spring_frame_step(FrameSpring& spring, const RectF& target, float duration);

} // namespace havrel
