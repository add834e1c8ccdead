// Instance shapes built from several records: glows around dots and perimeter trails.
#pragma once

#include <array>
#include <vector>

#include "gfx/instance.h"

namespace havrel {

struct PointF {
    float x = 0;
    float y = 0;
    bool operator==(const PointF&) const = default;
};

// Appends a kind-6 glow around a square dot of side `dot_size` whose top-left is (x, y): its
// margin is (glow_size - dot_size) / 2, blurred with sigma = margin / 3 out to ceil(3 sigma).
// Nothing when glow_alpha <= 0 or the margin is 0. `colour`'s alpha is replaced by glow_alpha.
void push_glow(
    std::vector<Instance>& out, float x, float y, Rgba colour, float dot_size, float glow_size, float glow_alpha);

// The eight pieces of a rounded rectangle's perimeter, clockwise from the left end of the top
// edge: top, top-right arc, right, bottom-right arc, bottom, bottom-left arc, left, top-left arc.
using PerimeterSegments = std::array<float, 8>;
PerimeterSegments perimeter_segments(QuadRect box, CornerRadii radii);

// The point `distance` along the perimeter (taken modulo `perimeter`, made non-negative);
// y grows downwards. Zero-length segments are skipped; past the last one, the start point.
PointF rounded_rect_point_at(PointF origin, float width, float height, CornerRadii radii,
    const PerimeterSegments& segments, float perimeter, float distance);

struct TrailStyle {
    Rgba colour;
    float width = 0; // stroke width, at least 0.1
    float phase = 0; // the tail's position as a fraction of the perimeter (fractional part)
    float fraction = 0; // the trail's length as a fraction of the perimeter, within 0.04..0.9
};

// Appends kind-4 line pieces along the box's perimeter, inset by half the stroke width, from
// the phase clockwise, fading from 22 % alpha at the tail to full alpha at the head. At most
// 72 pieces per stretch between two passes of the perimeter's start point.
void push_perimeter_trail(std::vector<Instance>& out, QuadRect box, CornerRadii radii, const TrailStyle& trail);

} // namespace havrel
