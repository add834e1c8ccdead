// The usage limit meters: the header meter with its reading and bars, the placeholder bar of
// a meter without data, and the round gauge drawn around a meter's logo and on the small island.
#pragma once

#include <cstdint>
#include <vector>

#include "gfx/icons.h"
#include "integration/usage/usage_snapshot.h"
#include "ui/paint_shapes.h"
#include "ui/scene.h"

namespace havrel {

// The load colour of a meter ratio: green below 0.75, teal below 0.95, yellow below 1.02,
// orange below 1.15, red from 1.15.
Rgba load_colour(double ratio);

// The ratio a meter shows: its projection when it has one, else used / elapsed once more than
// 1 % of the window has passed, else 0.
double meter_ratio(const UsageMeter& meter);

// The 36 x 5 placeholder bar with a segment sweeping across it every 1 / 0.46 s; carries `action`.
NodeId progress_bar(Scene& scene, std::uint32_t action, float t);

// Steps of the sweep's period a progress_step_time can be: about one frame and one point each.
inline constexpr int progress_steps = 66;
// A progress bar time for `elapsed` seconds of the animation clock: the start of the step of the
// period it lies in, step k of progress_steps at k / (0.46 x progress_steps) s. Times of the same
// step are the same float, however long the clock has run.
float progress_step_time(double elapsed);

struct MeterNodes {
    NodeId meter; // the whole meter
    NodeId logo_box; // the 36 x 36 box around the logo, where the gauge is drawn
};

// One header meter: the logo in a 36 x 36 box, the reading ("—", "Idle" or the percentage in
// its load colour) and the bars: two placeholders without a record, "no active cycle" for an
// idle one, else the remaining allowance (action_a) and, with a window and a reset time, the
// time left in the window (action_b).
MeterNodes rate_limit_meter(Scene& scene, const PathIcon& logo, const UsageMeter* meter, std::uint32_t action_a,
    std::uint32_t action_b, float t, UtcTime now);

// The needle's wobble at time t as a part of the gauge's sweep: 0.018 sin 1.55t + 0.01 sin(2.37t + 0.9).
float needle_wobble(float t);

// Device pixels the needle's tip moves by in one step of a stepped wobble: a fraction of a pixel
// no one sees, and coarser than most frames' motion, so that a steady wobble repeats its needles.
inline constexpr float needle_tip_step = 1.0f / 16;

// Appends the gauge centred at `centre`: outer track and value, inner track with its red zone,
// needle and hub; expansion e (0: the small island's 21 pt gauge, 1: the panel's) and wobble w
// are clamped to 0..1. With tip_step > 0 the wobble is rounded to whole steps that move the
// needle's tip by tip_step points (equal steps give the same instances); 0 (or no finite
// step) keeps it as it is.
// At most six instances.
void usage_ring(
    std::vector<Instance>& out, PointF centre, float e, float t, float w, float tip_step, const UsageMeter* meter);

} // namespace havrel
