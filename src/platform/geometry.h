// Plain rectangles and points in points (1/96 inch at scale 1), top-left origin.
#pragma once

#include <cmath>

namespace havrel {

struct RectF {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const RectF&) const = default;
};

struct PointD {
    double x = 0;
    double y = 0;
    bool operator==(const PointD&) const = default;
};

// Each value within `tolerance` of the other's.
inline bool rect_near(const RectF& a, const RectF& b, float tolerance)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.w - b.w) <= tolerance
        && std::fabs(a.h - b.h) <= tolerance;
}

// The smallest rectangle that holds both.
inline RectF union_rect(const RectF& a, const RectF& b)
{
    const float left = a.x < b.x ? a.x : b.x;
    const float top = a.y < b.y ? a.y : b.y;
    const float right = a.x + a.w > b.x + b.w ? a.x + a.w : b.x + b.w;
    const float bottom = a.y + a.h > b.y + b.h ? a.y + a.h : b.y + b.h;
    return { left, top, right - left, bottom - top };
}

} // namespace havrel
