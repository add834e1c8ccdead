// The renderer's CPU-side rules: kind thresholds, uniforms, the buffer capacity rule and the
// drawable size.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gfx/instance.h"
#include "gfx/renderer.h"

namespace havrel {
namespace {

// The cases fit rounding the stored float half up to the nearest kind: 0.49 stays RoundedRect
// while 0.5 joins 1.0 as Ear, and 5.49 falls to InnerStroke. -3 counts as RoundedRect, and
// anything past the last kind, NaN included, is Gradient.
TEST(InstanceKindThresholds, HalfWayValuesGoUpAndEverythingHighOrNanIsGradient)
{
    struct Case {
        float stored;
        InstanceKind expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { -3.0f, InstanceKind::RoundedRect },
        { 0.0f, InstanceKind::RoundedRect },
        { 0.49f, InstanceKind::RoundedRect },
        { 0.5f, InstanceKind::Ear },
        { 1.0f, InstanceKind::Ear },
        { 1.5f, InstanceKind::Glyph },
        { 3.0f, InstanceKind::Arc },
        { 4.0f, InstanceKind::Line },
        { 5.49f, InstanceKind::InnerStroke },
        { 6.0f, InstanceKind::Blur },
        { 6.5f, InstanceKind::Gradient },
        { 99.0f, InstanceKind::Gradient },
        { nan, InstanceKind::Gradient },
    };
    for (const Case& c : cases)
        EXPECT_EQ(kind_from_float(c.stored), c.expected) << "stored kind " << c.stored;
}

TEST(Uniforms, ClipFieldsAreZeroWithoutClipAndEnabledWithOne)
{
    // viewport_scale carries width, height and scale, with a zero fourth slot.
    Uniforms plain = make_uniforms(320, 200, 2, std::nullopt);
    EXPECT_EQ(plain.viewport_scale[0], 320);
    EXPECT_EQ(plain.viewport_scale[1], 200);
    EXPECT_EQ(plain.viewport_scale[2], 2);
    EXPECT_EQ(plain.viewport_scale[3], 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(plain.clip_origin_size[i], 0) << "no clip means all-zero clip fields";
        EXPECT_EQ(plain.clip_shape[i], 0) << "no clip means all-zero clip fields";
    }

    // The seven values fill the origin and size (1, 2, 100, 40) and the first three shape slots
    // (30, 12, 7); the fourth shape slot becomes 1 to mark the clip as on.
    Uniforms clipped = make_uniforms(320, 200, 1, ShellClip { 1, 2, 100, 40, 30, 12, 7 });
    const float origin_size[] = { 1, 2, 100, 40 };
    const float shape[] = { 30, 12, 7, 1 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(clipped.clip_origin_size[i], origin_size[i]);
        // The radii stay as given: the shader limits them to half the smaller side.
        EXPECT_EQ(clipped.clip_shape[i], shape[i]);
    }
}

TEST(InstanceBufferCapacity, GrowsToPowersOfTwoFromFourKilobytesAndNeverShrinks)
{
    struct Case {
        std::uint64_t capacity;
        std::uint64_t instances;
        std::uint64_t expected;
        const char* why;
    };
    // The cases fit 80 bytes per instance (10 instances are 800 bytes) and a rule of the next
    // power of two at or above max(4096, bytes), never below the current capacity: 103 x 80 = 8240
    // gives 16384, and 13108 x 80 = 1048640 gives 2097152.
    const Case cases[] = {
        { 0, 1, 4096, "the first buffer is at least 4096 bytes" },
        { 0, 10, 4096, "10 instances (800 bytes) get 4096" },
        { 0, 51, 4096, "51 instances (4080 bytes) still fit 4096" },
        { 0, 52, 8192, "52 instances (4160 bytes) get 8192" },
        { 8192, 10, 8192, "a later smaller list reuses the larger buffer" },
        { 4096, 52, 8192, "a buffer that is too small is replaced" },
        { 8192, 103, 16384, "8240 bytes round up to the next power of two" },
        { 16384, 204, 16384, "16320 bytes fit" },
        { 0, 13108, 2097152, "1048640 bytes round up to 2 MiB" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(instance_buffer_capacity(c.capacity, c.instances * sizeof(Instance)), c.expected) << c.why;
}

TEST(DrawableSize, DevicePixelsAreRoundedAndNeverBelowOne)
{
    struct Case {
        float w, h, scale;
        int width, height;
    };
    // Device size is the point size times the scale, rounded, and at least 1: 100.25 x 2 = 200.5
    // gives 201, 10.75 x 2 = 21.5 gives 22, and 0, -5 or NaN give 1.
    const Case cases[] = {
        { 320, 200, 1, 320, 200 },
        { 320, 200, 2, 640, 400 },
        { 604, 531, 2, 1208, 1062 },
        { 100.25f, 10.75f, 2, 201, 22 },
        { 0, 0, 2, 1, 1 },
        { -5, 3, 1, 1, 3 },
        { std::nanf(""), 4, 1, 1, 4 },
    };
    for (const Case& c : cases) {
        DrawableSize size = drawable_size(c.w, c.h, c.scale);
        EXPECT_EQ(size.width, c.width) << c.w << " x " << c.scale;
        EXPECT_EQ(size.height, c.height) << c.h << " x " << c.scale;
    }
}

TEST(InstanceBuilders, FieldsLandWhereTheShaderReadsThem)
{
    // The kind is stored as 4.0, the float kind_from_float maps to Line above; the third number
    // after the box lands in radii[2].
    Instance line = line_instance({ 1, 2, 3, 4 }, 5, 6, 7, 8, 0.5f, { 0.1f, 0.2f, 0.3f, 0.4f });
    EXPECT_EQ(line.kind, 4.0f);
    EXPECT_EQ(line.radii[2], 7);
    EXPECT_EQ(line.uv_rect[0], 0.5f) << "the line's half width is uv_rect.x";
    EXPECT_EQ(line.color[3], 0.4f);
    // A gradient uses two colour fields: the instance colour for its top and radii for its bottom
    // colour, whose blue and alpha are checked here.
    Instance gradient = gradient_instance({ 0, 0, 1, 1 }, { 1, 0, 0, 1 }, { 0, 0, 1, 0.5f });
    EXPECT_EQ(gradient.color[0], 1) << "the top colour is the instance colour";
    EXPECT_EQ(gradient.radii[2], 1) << "the bottom colour is carried in radii";
    EXPECT_EQ(gradient.radii[3], 0.5f);
    Instance stroke = inner_stroke_instance({ 0, 0, 1, 1 }, CornerRadii::all(2), 3, 4, {});
    EXPECT_EQ(stroke.uv_rect[0], 3) << "stroke width";
    EXPECT_EQ(stroke.uv_rect[1], 4) << "feather";
}

} // namespace
} // namespace havrel
