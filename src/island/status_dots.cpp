// Status dot colours, pulses and grids.
#include "island/status_dots.h"

#include <algorithm>
#include <cmath>

#include "island/presentation.h"

namespace havrel {

namespace {

// The corner radius of a dot of side d is 0.42 d held between 1.1 and 2.8. A 6 pt dot gets 2.52,
// and any side of about 6.67 pt or more stops at 2.8.
float dot_radius(float d)
{
    return std::clamp(0.42f * d, 1.1f, 2.8f);
}

} // namespace

Rgba phase_colour(PhaseKind kind)
{
    switch (kind) {
    case PhaseKind::Idle:
        return { 1.0f, 0.62f, 0.04f, 1 };
    case PhaseKind::Processing:
    case PhaseKind::Compacting:
        return { 0.19f, 0.82f, 0.35f, 1 };
    case PhaseKind::WaitingForInput:
        return { 1.0f, 0.84f, 0.04f, 1 };
    case PhaseKind::WaitingForApproval:
        return { 1.0f, 0.27f, 0.23f, 1 };
    case PhaseKind::Ended:
        return { 0.55f, 0.55f, 0.55f, 1 };
    }
    // Reached only for a value outside the listed enumerators; it repeats the Ended grey.
    return { 0.55f, 0.55f, 0.55f, 1 };
}

bool phase_pulses(PhaseKind kind)
{
    return kind == PhaseKind::Idle || kind == PhaseKind::WaitingForInput || kind == PhaseKind::WaitingForApproval;
}

float pulse_wave(float t)
{
    // For example, t = 0.5 gives x = 0.38. Its fractional part is below one half, so the fold
    // doubles it to 0.76.
    const float x = t * 0.76f;
    float c = x - std::floor(x);
    c = (c < 0.5f ? c : 1 - c) * 2;
    return std::clamp(c, 0.0f, 1.0f);
}

DotPulse status_dot_pulse(float t)
{
    float c = pulse_wave(t);
    // Smoothstep 3c² − 2c³ flattens both ends of the triangle. 0.5 stays 0.5, and 0.76 becomes
    // about 0.855.
    c = c * c * (3 - 2 * c);
    // At c = 0 the glow spans 2.35 d at alpha 0.38 × 0.23 ≈ 0.087 and the core is 0.96 d. At c = 1
    // the glow spans 2.77 d at alpha 0.23 and the core is 1.04 d.
    return { 2.35f + 0.42f * c, (0.38f + 0.62f * c) * 0.23f, 0.96f + 0.08f * c };
}

float periodic_step_time(double elapsed, double frequency, int steps)
{
    // Whole steps since the clock began. For elapsed 2 s at 0.76 Hz and 40 steps, 2 × 30.4 = 60.8
    // floors to 60, which wraps to step 20 at 20 / 30.4 ≈ 0.658 s.
    const double index = std::floor(elapsed * frequency * steps);
    // Also catches NaN and times beyond any step count.
    if (!(index >= 0 && index < 1e15))
        return 0;
    // The remainder lies in 0..steps−1, so it fits an int.
    const auto step = int(std::fmod(index, double(steps)));
    return float(step) / (float(frequency) * float(steps));
}

float pulse_step_time(double elapsed)
{
    return periodic_step_time(elapsed, 0.76, pulse_steps);
}

NodeId status_dot_node(Scene& scene, PhaseKind kind, float d, float t)
{
    Style style;
    style.width = Dimension::points(d);
    style.height = Dimension::points(d);
    style.flex_grow = 0;
    style.flex_shrink = 0;
    // A pulsing phase hands the pulse's three values to a Dot paint. Any other phase gets a Fill
    // of radius d / 2, a full circle rather than push_status_dot's clamped radius.
    if (phase_pulses(kind)) {
        const DotPulse pulse = status_dot_pulse(t);
        return scene.tree().new_leaf(style,
            NodeContext { std::nullopt,
                NodePaint::Dot { pulse.glow_scale, pulse.glow_alpha, pulse.size_fraction, phase_colour(kind) } });
    }
    return scene.tree().new_leaf(
        style, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(d * 0.5f), phase_colour(kind) } });
}

void push_status_dot(std::vector<Instance>& out, float x, float y, float d, PhaseKind kind, const DotPulse& pulse)
{
    const Rgba colour = phase_colour(kind);
    if (!phase_pulses(kind)) {
        out.push_back(rounded_rect_instance({ x, y, d, d }, CornerRadii::all(dot_radius(d)), colour));
        return;
    }
    // The core of side m is centred in the d × d cell. For d = 6 at c = 0, m = 5.76, o = 0.12 and
    // the glow margin g = (14.1 − 5.76) / 2 ≈ 4.17.
    const float m = d * pulse.size_fraction;
    const float o = (d - m) / 2;
    const float r = dot_radius(m);
    const float g = std::max((d * pulse.glow_scale - m) / 2, 0.0f);
    if (pulse.glow_alpha > 0 && g > 0) {
        // Sigma g / 3 puts three sigmas at the glow's edge, and u rounds that up to whole points
        // to widen the quad on every side. With g ≈ 4.17, sigma ≈ 1.39 and u = 5. The 0.001 floor
        // keeps sigma positive.
        const float sigma = std::max(g / 3, 0.001f);
        const float u = std::ceil(3 * sigma);
        Rgba glow = colour;
        glow.a = pulse.glow_alpha;
        out.push_back(
            blur_instance({ x + o - u, y + o - u, m + 2 * u, m + 2 * u }, CornerRadii::all(r), m, m, sigma, u, glow));
    }
    out.push_back(rounded_rect_instance({ x + o, y + o, m, m }, CornerRadii::all(r), colour));
}

std::size_t dot_grid_columns(std::size_t n)
{
    // Integer ceiling of n / 3, with n = 0 treated as 1. Seven dots give 3 columns.
    return (std::max<std::size_t>(n, 1) + 2) / 3;
}

float panel_dot_grid_width(std::size_t n)
{
    // n is capped as the drawn grid is, so the width matches what session_dot_grid draws. Three
    // columns give 18 + 6 = 24.
    const float c = float(dot_grid_columns(std::min(n, max_session_dots)));
    return panel_dot_size * c + (panel_dot_pitch - panel_dot_size) * (c - 1);
}

PointF dot_grid_cell(std::size_t k, std::size_t n, float right, float top, float dot, float pitch)
{
    const std::size_t c = dot_grid_columns(n);
    // The left edge is the right edge minus the grid's width. Columns count from the right, so
    // dots 0 to 2 sit in the rightmost column. With n = 4, right = 100, dot 6 and pitch 9, left =
    // 85, dot 3 lands at x 85 and dot 0 at x 94.
    const float left = right - (dot * float(c) + (pitch - dot) * float(c - 1));
    const std::size_t column = c - 1 - k / 3;
    return { left + pitch * float(column), top + pitch * float(k % 3) };
}

void session_dot_grid(
    std::vector<Instance>& out, float x, float y, const SessionList& sessions, const IdSet* live, float t)
{
    // One pulse is computed per call and shared by every dot of the grid.
    const SessionRefs dots = visible_sessions(sessions, live, max_session_dots);
    const DotPulse pulse = status_dot_pulse(t);
    for (std::size_t k = 0; k < dots.size(); ++k) {
        const PointF cell = dot_grid_cell(k, dots.size(), x, y, panel_dot_size, panel_dot_pitch);
        push_status_dot(out, cell.x, cell.y, panel_dot_size, dots[k]->phase.kind(), pulse);
    }
}

std::vector<DotPosition> dot_grid_positions(QuadRect anchor, float dx, float dy, std::size_t n)
{
    n = std::min(n, max_session_dots);
    std::vector<DotPosition> positions;
    positions.reserve(n);
    const float right = dx + anchor.x + anchor.w;
    // Three rows span 2 × 9 + 6 = 24 pt, so the grid's top sits 12 pt above the anchor's vertical
    // middle.
    const float top = dy + anchor.y + (anchor.h - 24) / 2;
    for (std::size_t k = 0; k < n; ++k) {
        const PointF cell = dot_grid_cell(k, n, right, top, panel_dot_size, panel_dot_pitch);
        positions.push_back({ cell.x, cell.y, panel_dot_size });
    }
    return positions;
}

} // namespace havrel
