// Status dots: the phase colours, the shared pulse, dot instances and the bounded dot grids.
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/content_inputs.h"
#include "island/status_dots.h"
#include "island_support.h"

namespace havrel {
namespace {

TEST(StatusDots, PulseRunsOnItsPeriodAndOnlyWaitingAndIdlePhasesPulse)
{
    // The period is 1/0.76 s. At t = 0 the pulse rests at its smallest size and glow, with the
    // glow alpha at 0.38 of its peak 0.23.
    const DotPulse rest = status_dot_pulse(0);
    EXPECT_FLOAT_EQ(rest.glow_scale, 2.35f);
    EXPECT_FLOAT_EQ(rest.glow_alpha, 0.38f * 0.23f);
    EXPECT_FLOAT_EQ(rest.size_fraction, 0.96f);
    // Half a period in, every field peaks: glow 2.77, alpha 0.23, size 1.04.
    const DotPulse peak = status_dot_pulse(0.5f / 0.76f);
    EXPECT_NEAR(peak.glow_scale, 2.77f, 1e-5f);
    EXPECT_NEAR(peak.glow_alpha, 0.23f, 1e-5f);
    EXPECT_NEAR(peak.size_fraction, 1.04f, 1e-5f);
    EXPECT_NEAR(status_dot_pulse(1 / 0.76f).glow_scale, 2.35f, 1e-4f) << "one period later";

    // Of the four phases checked, only idle and waiting for approval pulse.
    EXPECT_TRUE(phase_pulses(PhaseKind::Idle));
    EXPECT_TRUE(phase_pulses(PhaseKind::WaitingForApproval));
    EXPECT_FALSE(phase_pulses(PhaseKind::Processing));
    EXPECT_FALSE(phase_pulses(PhaseKind::Ended));
    const Rgba red = phase_colour(PhaseKind::WaitingForApproval);
    EXPECT_EQ(red.r, 1.0f);
    EXPECT_EQ(red.g, 0.27f);
    EXPECT_EQ(red.b, 0.23f);
}

TEST(StatusDots, StepPulseTimesRepeatBitForBitEveryPeriod)
{
    // Compares bytes rather than floats, so any drift in any field fails.
    const auto same = [](const DotPulse& a, const DotPulse& b) { return std::memcmp(&a, &b, sizeof(DotPulse)) == 0; };
    const double period = 1 / 0.76;
    // pulse_step_time snaps a time to one of pulse_steps steps within a period. A quarter into a
    // step must therefore give the same float as three quarters into it.
    const double step = period / pulse_steps;
    std::set<float> times;
    for (int k = 0; k < pulse_steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        // Each step from its start to its end, in the first period and after up to a month.
        const float first = pulse_step_time(k * step + step * 0.25);
        times.insert(first);
        EXPECT_GE(first, 0.0f);
        EXPECT_LT(first, float(period));
        // 2e6 periods of 1/0.76 s is about 2.63e6 s, roughly a month of uptime, where
        // double-to-float precision would lose a plain frame time.
        for (const double periods : { 1.0, 7.0, 1000.0, 65537.0, 2e6 }) {
            for (const double into : { 0.25, 0.5, 0.75 }) {
                const float later = pulse_step_time((periods * pulse_steps + k + into) * step);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(later), std::bit_cast<std::uint32_t>(first))
                    << periods << " periods later";
                EXPECT_TRUE(same(status_dot_pulse(later), status_dot_pulse(first)));
            }
        }
        // Within a step of the pulse of the frame time itself.
        const double mid = k * step + step * 0.5;
        // Quantising costs at most 0.04 of glow scale against the unquantised mid-step time.
        EXPECT_NEAR(status_dot_pulse(pulse_step_time(mid)).glow_scale, status_dot_pulse(float(mid)).glow_scale, 0.04f);
    }
    // Every step gets its own time, so no two steps collapse into one.
    EXPECT_EQ(times.size(), std::size_t(pulse_steps));

    FrameClock clock;
    clock.t = 0.5f / 0.76f;
    // FrameClock::pulse falls back to t while pulse_time is empty.
    EXPECT_EQ(clock.pulse(), clock.t) << "without a pulse time the dots pulse with t";
    EXPECT_TRUE(same(status_dot_pulse(clock.pulse()), status_dot_pulse(0.5f / 0.76f)));
    clock.pulse_time = pulse_step_time(3 * step);
    EXPECT_EQ(clock.pulse(), *clock.pulse_time);
}

TEST(StatusDots, SteadyDotsAreOneSquarePulsingOnesAGlowAndACore)
{
    std::vector<Instance> out;
    // A processing dot does not pulse, so it is one rounded square. For size 6 the radius is 2.52,
    // that is 0.42 of the size.
    push_status_dot(out, 10, 20, 6, PhaseKind::Processing, status_dot_pulse(0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size[0], 6);
    EXPECT_FLOAT_EQ(out[0].radii[0], 2.52f);

    out.clear();
    const DotPulse pulse = status_dot_pulse(0);
    // A waiting-for-input dot draws two instances: the blur glow first, then the core on top.
    push_status_dot(out, 10, 20, 6, PhaseKind::WaitingForInput, pulse);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(kind_from_float(out[0].kind), InstanceKind::Blur);
    EXPECT_EQ(kind_from_float(out[1].kind), InstanceKind::RoundedRect);
    const float m = 6 * pulse.size_fraction;
    EXPECT_FLOAT_EQ(out[1].size[0], m);
    // With size_fraction 0.96 the core is 5.76 wide and starts at 10 + 0.12.
    EXPECT_FLOAT_EQ(out[1].pos[0], 10 + (6 - m) / 2) << "the core is centred in the dot's square";
    EXPECT_FLOAT_EQ(out[0].color[3], pulse.glow_alpha);
}

TEST(DotGrid, FourDotsFillTheRightColumnThenTheLeftOne)
{
    // Dots are 6 pt with 3 pt gaps, and three fit in a column: 3 x 6 + 2 x 3 = 24 tall. So the top
    // is 50 + 6 = 56, the right column sits at 136 - 6 = 130 and the left one at 130 - 9 = 121.
    const std::vector<DotPosition> dots = dot_grid_positions({ 0, 0, 36, 36 }, 100, 50, 4);
    ASSERT_EQ(dots.size(), 4u);
    // Two columns: 6 + 3 + 6 = 15 wide, right-aligned at x = 136; top = 50 + (36 - 24) / 2.
    EXPECT_EQ(dots[0], (DotPosition { 130, 56, 6 }));
    EXPECT_EQ(dots[1], (DotPosition { 130, 65, 6 }));
    EXPECT_EQ(dots[2], (DotPosition { 130, 74, 6 }));
    EXPECT_EQ(dots[3], (DotPosition { 121, 56, 6 })) << "dot 3 starts the left column at the top";
}

TEST(DotGrid, NoGridDrawsMoreThanTwentyOneDotsInSevenColumns)
{
    const IslandSessions many = testing::snapshot(testing::working_sessions(25));
    std::vector<Instance> out;
    // 25 working sessions are capped at 21 dots.
    session_dot_grid(out, 200, 10, many.list(), nullptr, 0);
    ASSERT_EQ(out.size(), 21u) << "steady dots are one instance each";
    float left = 1e9f;
    for (const Instance& dot : out)
        left = std::min(left, dot.pos[0]);
    // The grid is right-aligned at x = 200, so its leftmost dot starts one grid width to the left
    // of that.
    EXPECT_FLOAT_EQ(left, 200 - panel_dot_grid_width(21));
    EXPECT_FLOAT_EQ(panel_dot_grid_width(21), 60);
    // The width stops growing at seven columns: 7 x 6 + 6 x 3 = 60, however many dots are asked
    // for.
    EXPECT_FLOAT_EQ(panel_dot_grid_width(400), 60);
    // Asking for 30 dots in a full-width grid still yields 21 positions.
    EXPECT_EQ(dot_grid_positions({ 0, 0, 60, 36 }, 0, 0, 30).size(), 21u);
}

} // namespace
} // namespace havrel
