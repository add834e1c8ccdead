// The usage gauge's needle: the exact wobble, and the stepped one that repeats its instances.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "island/meters.h"

namespace havrel {
namespace {

// 3π/2 radians: the angle the needle turns through for a full ratio, as the check at the end of
// the last test uses it.
constexpr float sweep = 4.712389f;

// Instance 4 must be a line. Its far end is the position plus the third and fourth radii.
PointF needle_tip(const std::vector<Instance>& ring)
{
    // Outer track, value, inner track, red zone, needle, hub.
    const Instance& needle = ring.at(4);
    EXPECT_EQ(kind_from_float(needle.kind), InstanceKind::Line);
    return { needle.pos[0] + needle.radii[2], needle.pos[1] + needle.radii[3] };
}

// Draws the ring centred at (40, 30) into a fresh vector.
std::vector<Instance> ring_at(float e, float t, float w, float tip_step, const UsageMeter& meter)
{
    std::vector<Instance> out;
    usage_ring(out, { 40, 30 }, e, t, w, tip_step, &meter);
    return out;
}

TEST(UsageRing, SteppedNeedleRepeatsItsInstancesAndStaysWithinHalfAStepOfTheWobble)
{
    UsageMeter meter;
    meter.used = 0.4;
    meter.projection = 0.6;
    struct Case {
        float e;
        float scale;
    };
    for (const Case c : { Case { 0, 1 }, Case { 1, 1 }, Case { 0, 2 }, Case { 1, 2 }, Case { 0.5f, 3 } }) {
        SCOPED_TRACE("e " + std::to_string(c.e) + " scale " + std::to_string(c.scale));
        // The tip step is given in points and divided by the scale, so higher scales use finer
        // steps.
        const float tip_step = needle_tip_step / c.scale;
        // The needle's length: 5 at e = 0 and 7 at e = 1.
        const float length = 2 * c.e + 5;
        // Turns the tip step into a fraction of the sweep, since the tip travels length × sweep
        // per unit of wobble. Example at e = 0, scale 1: tip_step / (5 × 4.712389).
        const float step = tip_step / (length * sweep);
        std::map<long, std::vector<Instance>> by_step;
        std::map<long, PointF> tips;
        // Frames at 30 a second, early and after almost three hours.
        for (const float start : { 0.0f, 10000.0f }) {
            for (int frame = 0; frame < 3000; ++frame) {
                const float t = start + float(frame) / 30;
                const std::vector<Instance> stepped = ring_at(c.e, t, 1, tip_step, meter);
                const std::vector<Instance> exact = ring_at(c.e, t, 1, 0, meter);
                const PointF a = needle_tip(stepped);
                const PointF b = needle_tip(exact);
                // The stepped tip stays within half a step of the exact tip, plus a small float
                // tolerance.
                ASSERT_LE(std::hypot(a.x - b.x, a.y - b.y), tip_step * 0.5f + 1e-4f) << "t " << t;
                for (std::size_t i = 0; i < exact.size(); ++i) {
                    // Every instance except the needle must be byte-identical whether or not it is
                    // stepped.
                    if (i != 4) {
                        ASSERT_EQ(std::memcmp(&stepped[i], &exact[i], sizeof(Instance)), 0) << "instance " << i;
                    }
                }

                // The step that the exact wobble rounds to; frames that fall in the same step must
                // produce identical instances.
                const long k = std::lround(needle_wobble(t) / step);
                const auto [it, first] = by_step.try_emplace(k, stepped);
                if (!first) {
                    ASSERT_EQ(it->second.size(), stepped.size());
                    ASSERT_EQ(std::memcmp(it->second.data(), stepped.data(), stepped.size() * sizeof(Instance)), 0)
                        << "step " << k << " at t " << t;
                }
                // Keeps the last tip seen for each step.
                tips[k] = a;
            }
        }
        // The steps span the wobble (+-0.028 of the sweep) and move the tip by tip_step each.
        EXPECT_GE(by_step.size(), std::size_t(0.05f / step));
        for (auto it = tips.begin(); std::next(it) != tips.end(); ++it) {
            const auto next = std::next(it);
            // Only neighbouring steps are compared, since some steps may never be reached.
            if (next->first != it->first + 1)
                continue;
            EXPECT_NEAR(
                std::hypot(next->second.x - it->second.x, next->second.y - it->second.y), tip_step, tip_step * 0.05f);
        }
    }
}

TEST(UsageRing, StepsChangeNothingWithoutAWobbleOrAStep)
{
    UsageMeter meter;
    meter.used = 0.7;
    meter.projection = 0.7;
    for (const float t : { 0.0f, 1.3f, 57.25f }) {
        // No wobble, or a step from a scale of 0.
        for (const auto& [w, tip_step] : { std::pair { 0.0f, needle_tip_step }, std::pair { 1.0f, INFINITY } }) {
            const std::vector<Instance> same = ring_at(0, t, w, tip_step, meter);
            const std::vector<Instance> wobbling = ring_at(0, t, w, 0, meter);
            ASSERT_EQ(same.size(), wobbling.size());
            EXPECT_EQ(std::memcmp(same.data(), wobbling.data(), same.size() * sizeof(Instance)), 0) << "t " << t;
        }

        // Without a step the needle points at the ratio plus the wobble itself.
        const PointF tip = needle_tip(ring_at(1, t, 1, 0, meter));
        // Starts at 3π/4 and adds the ratio 0.7 / 1.5 plus the wobble, times the sweep.
        const float angle = 2.3561945f + (float(0.7 / 1.5) + needle_wobble(t)) * sweep;
        // 7 is the needle length at e = 1.
        EXPECT_NEAR(tip.x, 40 + 7 * std::cos(angle), 1e-4f);
        EXPECT_NEAR(tip.y, 30 + 7 * std::sin(angle), 1e-4f);
    }
}

} // namespace
} // namespace havrel
