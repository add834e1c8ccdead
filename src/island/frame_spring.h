// The rectangle animation of a window and its retargeting rule.
#pragma once

#include <optional>

#include "platform/geometry.h"

namespace havrel {

// from, shown and to in top-left points of the screen. The shown rectangle at a progress p is
// from + frame_ease(duration x p) x (to - from): the curve runs on the animation's own seconds,
// so it has settled after about 0.5 s whatever the duration; a 0.12 s animation ends at
// g(0.12) = 0.69 and its last pass shows the target.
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
    // Runs from `start` (shown at once) to `target` over `seconds`.
    void run(const RectF& start, const RectF& target, float seconds);
    // The ease at the current progress: frame_ease_at(progress, duration).
    float eased() const;
};

// g(e) = 1 - e^(-20 e) (1 + 20 e) for elapsed seconds e > 0, else 0.
float frame_ease(float seconds);

// The ease of an animation of `duration` seconds at a progress (0..1): frame_ease(duration x
// progress), exactly 1 at 1.
float frame_ease_at(float progress, float duration);

// from + g x (to - from), value by value.
RectF lerp_rect(const RectF& from, const RectF& to, float g);

// The dead band of retargeting: a new target within this of the current one changes nothing.
inline constexpr float spring_dead_band = 0.5f;

// Retargets the animation to `target` over `duration` seconds (0 jumps). Without a shown
// rectangle the target is shown at once; a target within the dead band of the current one
// changes nothing; a moving animation continues through the rectangle shown now, at the same
// progress on the new duration's curve, so every rectangle it shows from then on lies between
// the one shown now and the target (from itself may lie far beyond both).
void spring_frame_step(FrameSpring& spring, const RectF& target, float duration);

} // namespace havrel
