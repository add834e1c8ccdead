// The device pixels that a set of filled shapes covers, as rectangles: the outline a window is
// cut to where no compositing manager blends its transparent pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gfx/instance.h"

namespace havrel {

// A rectangle of whole device pixels, top-left origin.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool operator==(const PixelRect&) const = default;
};

// The pixels of a width x height pixel area whose centres the instances cover by at least one
// half, as the fragment stage computes coverage at `scale` device pixels per point: rounded
// rectangles (kind 0), ears (kind 1) and inner strokes (kind 5, snapped to device pixels as the
// vertex stage snaps them); other kinds add nothing. The result is ordered by rows, then by x;
// rows with the same runs are merged into one band, so a rectangle never overlaps another.
std::vector<PixelRect> covered_region(std::span<const Instance> instances, float scale, int width, int height);

} // namespace havrel
