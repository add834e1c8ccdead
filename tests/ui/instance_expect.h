// Byte-exact comparison of instance lists for the scene tests.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/instance.h"

namespace havrel::testing {

// Builds an expected instance field by field. uv defaults to all zeros, and kind is stored as the
// float of the enum value.
inline Instance make_instance(
    InstanceKind kind, QuadRect box, std::array<float, 4> radii, Rgba colour, std::array<float, 4> uv = {})
{
    Instance i;
    i.pos[0] = box.x;
    i.pos[1] = box.y;
    i.size[0] = box.w;
    i.size[1] = box.h;
    std::memcpy(i.radii, radii.data(), sizeof i.radii);
    i.color[0] = colour.r;
    i.color[1] = colour.g;
    i.color[2] = colour.b;
    i.color[3] = colour.a;
    std::memcpy(i.uv_rect, uv.data(), sizeof i.uv_rect);
    i.kind = float(kind);
    return i;
}

// Copies sizeof(Instance) bytes into 20 floats. The names table and the loops below rely on that
// layout: pos, size, radii, color, uv, kind and three pad floats.
inline std::array<float, 20> instance_floats(const Instance& i)
{
    std::array<float, 20> out;
    std::memcpy(out.data(), &i, sizeof i);
    return out;
}

// Every one of the 20 floats must match bit for bit.
inline void expect_instances(
    const std::vector<Instance>& got, const std::vector<Instance>& want, const std::string& why)
{
    static const char* names[20]
        = { "pos.x", "pos.y", "size.w", "size.h", "radii[0]", "radii[1]", "radii[2]", "radii[3]", "color.r", "color.g",
              "color.b", "color.a", "uv[0]", "uv[1]", "uv[2]", "uv[3]", "kind", "pad0", "pad1", "pad2" };
    // Asserting the count first stops the loop from indexing past the shorter list.
    ASSERT_EQ(got.size(), want.size()) << why << ": instance count";
    for (std::size_t n = 0; n < got.size(); ++n) {
        auto g = instance_floats(got[n]);
        auto w = instance_floats(want[n]);
        for (std::size_t f = 0; f < 20; ++f) {
            // Comparing bit patterns tells +0 from -0 and finds a NaN equal to one with the same
            // bits, which EXPECT_EQ on the floats themselves would not.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(g[f]), std::bit_cast<std::uint32_t>(w[f]))
                << why << ": instance " << n << " " << names[f] << " is " << g[f] << ", want " << w[f];
        }
    }
}

// The same within `tolerance` per float, for values that pass through trigonometry or division.
inline void expect_instances_near(
    const std::vector<Instance>& got, const std::vector<Instance>& want, float tolerance, const std::string& why)
{
    ASSERT_EQ(got.size(), want.size()) << why << ": instance count";
    for (std::size_t n = 0; n < got.size(); ++n) {
        auto g = instance_floats(got[n]);
        auto w = instance_floats(want[n]);
        // Reports the float by index, not by name.
        for (std::size_t f = 0; f < 20; ++f)
            EXPECT_NEAR(g[f], w[f], tolerance) << why << ": instance " << n << " float " << f;
    }
}

} // namespace havrel::testing
