// The rectangle animation of a window and its retargeting rule.
#pragma once

#include <optional>

#include "platform/geometry.h"

namespace havrel {

// from, shown and to in top-left points of the screen. The shown rectangle at a progress p is
// from + frame_ease(frame_curve_seconds x p) x (to - from): every animation runs the whole
// curve over its own duration, so a longer duration (slow motion) is a slower animation and a
// short one (0.12 s) still ends where the curve has settled.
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
};

// The length of the ease curve in its own time: at curve time 0.5 it has settled (g = 0.9995).
// It is the normal animation's duration, so at that duration curve time equals seconds.
inline constexpr float frame_curve_seconds = 0.5f;

// g(e) = 1 - e^(-20 e) (1 + 20 e) for curve time e > 0, else 0.
float frame_ease(float curve_time);

// The ease at a progress (0..1): frame_ease(frame_curve_seconds x progress), exactly 1 at 1.
float frame_ease_at(float progress);

// from + g x (to - from), value by value.
RectF lerp_rect(const RectF& from, const RectF& to, float g);

// The dead band of retargeting: a new target within this of the current one changes nothing.
inline constexpr float spring_dead_band = 0.5f;

// Retargets the animation to `target` over `duration` seconds (0 jumps). Without a shown
// rectangle the target is shown at once; a target within the dead band of the current one
// changes nothing; a moving animation continues through the rectangle shown now.
void spring_frame_step(FrameSpring& spring, const RectF& target, float duration);

} // namespace havrel
