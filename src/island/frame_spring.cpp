// The frame animation's ease and retargeting.
#include "island/frame_spring.h"

#include <algorithm>
#include <cmath>

namespace havrel {

bool FrameSpring::is_moving() const
{
    return duration > 0 && progress < 1 && from && to && !(*from == *to);
}

void FrameSpring::set_at(const RectF& r)
{
    from = shown = to = r;
    progress = 1;
    duration = 0;
}

void FrameSpring::clear()
{
    from.reset();
    shown.reset();
    to.reset();
    progress = 0;
    duration = 0;
}

void FrameSpring::run(const RectF& start, const RectF& target, float seconds)
{
    from = shown = start;
    to = target;
    progress = 0;
    duration = seconds;
}

float FrameSpring::eased() const
{
    return frame_ease_at(progress, duration);
}

float frame_ease(float seconds)
{
    if (!(seconds > 0))
        return 0;
    return 1 - std::exp(-20 * seconds) * (1 + 20 * seconds);
}

float frame_ease_at(float progress, float duration)
{
    if (progress >= 1)
        return 1;
    return frame_ease(duration * progress);
}

RectF lerp_rect(const RectF& from, const RectF& to, float g)
{
    return { from.x + g * (to.x - from.x), from.y + g * (to.y - from.y), from.w + g * (to.w - from.w),
        from.h + g * (to.h - from.h) };
}

void spring_frame_step(FrameSpring& spring, const RectF& target, float duration)
{
    if (!spring.shown) {
        spring.set_at(target);
        return;
    }
    if (spring.to && rect_near(*spring.to, target, spring_dead_band))
        return;
    const bool moving = spring.is_moving();
    RectF from = *spring.shown;
    if (moving) {
        // The ease on the curve the animation runs from now on, so that its next passes lie
        // between the rectangle shown now and the target: an ease taken on a longer old
        // duration would be above the new curve's and throw the shown rectangle back past it.
        const float h = std::clamp(frame_ease(duration * spring.progress), 0.0f, 0.98f);
        // The curve towards the new target passes through the rectangle shown now.
        const RectF& s = *spring.shown;
        from = { (s.x - target.x * h) / (1 - h), (s.y - target.y * h) / (1 - h), (s.w - target.w * h) / (1 - h),
            (s.h - target.h * h) / (1 - h) };
    }
    spring.from = from;
    spring.to = target;
    if (!moving || from == target)
        spring.progress = 0;
    spring.duration = duration;
}

} // namespace havrel
