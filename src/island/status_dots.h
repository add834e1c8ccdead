// Session status dots: the phase colours, the shared pulse, dot nodes and instances, and the
// grids of dots that stand for the visible sessions.
#pragma once

#include <cstddef>
#include <vector>

#include "gfx/instance.h"
#include "session/store.h"
#include "ui/paint_shapes.h"
#include "ui/scene.h"

namespace havrel {

// The one colour table of every status dot (alpha 1).
Rgba phase_colour(PhaseKind kind);
// Idle and both waiting phases pulse; busy and ended dots are steady.
bool phase_pulses(PhaseKind kind);

struct DotPulse {
    float glow_scale = 0;
    float glow_alpha = 0;
    float size_fraction = 0;
};

// The triangle wave of frac(t x 0.76) (0 at whole periods, 1 half-way), before smoothing.
float pulse_wave(float t);
// The pulse of frame time t (seconds); every pulsing dot of a frame shares it. Period 1 / 0.76 s.
DotPulse status_dot_pulse(float t);

// The start of the step `elapsed` seconds lie in, of `steps` equal steps per period of a
// `frequency` Hz animation: step k at k / (frequency x steps) s within the period. Times of the
// same step are the same float, however long the clock has run; 0 for a negative or NaN time.
float periodic_step_time(double elapsed, double frequency, int steps);

// Steps of the pulse's period a pulse_step_time can be.
inline constexpr int pulse_steps = 40;
// A pulse time for `elapsed` seconds of the animation clock: the start of the step of the
// period it lies in, step k of pulse_steps at k / (0.76 x pulse_steps) s. Times of the same
// step are the same float, however long the clock has run.
float pulse_step_time(double elapsed);

// A d x d leaf that neither grows nor shrinks: a pulsing dot for a pulsing phase, else a circle
// in the phase colour. No action id.
NodeId status_dot_node(Scene& scene, PhaseKind kind, float d, float t);

// Appends the dot at (x, y) of side d directly: a steady square of radius clamp(0.42 d, 1.1,
// 2.8), or for a pulsing phase a glow and a core scaled by the pulse.
void push_status_dot(std::vector<Instance>& out, float x, float y, float d, PhaseKind kind, const DotPulse& pulse);

// No grid draws more dots than this (seven columns of three): a longer session list never
// pushes a grid out of the space laid out for it.
inline constexpr std::size_t max_session_dots = 21;

// Columns of a grid of n dots in rows of three: ceil(max(n, 1) / 3).
std::size_t dot_grid_columns(std::size_t n);

// The open panel's grid: 6 pt dots on a 9 pt pitch in three rows.
inline constexpr float panel_dot_size = 6;
inline constexpr float panel_dot_pitch = 9;
// Width of the open panel's grid of n dots: 6 c + 3 (c - 1).
float panel_dot_grid_width(std::size_t n);

// The top-left of dot k of n in a grid whose right edge is `right` and whose top is `top`:
// the first dots fill the rightmost column top to bottom and the grid grows leftwards.
PointF dot_grid_cell(std::size_t k, std::size_t n, float right, float top, float dot, float pitch);

// Appends the open panel's grid of the visible sessions (at most max_session_dots) with its
// right edge at x and its top at y; dots pulse with t.
void session_dot_grid(
    std::vector<Instance>& out, float x, float y, const SessionList& sessions, const IdSet* live, float t);

struct DotPosition {
    float x = 0;
    float y = 0;
    float size = 0;
    bool operator==(const DotPosition&) const = default;
};

// The open panel's arrangement of n dots (at most max_session_dots), right-aligned in the
// anchor rectangle and centred vertically, offset by (dx, dy).
std::vector<DotPosition> dot_grid_positions(QuadRect anchor, float dx, float dy, std::size_t n);

} // namespace havrel
