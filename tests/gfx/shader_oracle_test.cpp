// The GPU's picture of each instance kind against the CPU oracle, pixel by pixel along rays
// that cross the kind's edges, at scales 1 and 2: a sign, flip or rounding error shows as a
// failure named by kind, ray and pixel.
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace havrel::testing {
namespace {

constexpr float pi = std::numbers::pi_v<float>;
// Largest difference allowed between GPU and oracle per 8-bit channel, on the 0..255 scale.
constexpr int gpu_tolerance = 2; // per channel, out of 255

// A segment in points from a point inside the shape to one outside it.
struct Ray {
    std::string name;
    // Start and end in points; the test expects coverage of at least 0.98 at the first compared
    // pixel and at most 0.02 at the last.
    float x0, y0, x1, y1;
};

struct KindCase {
    std::string name;
    Instance instance;
    std::vector<Ray> rays;
    std::optional<ShellClip> clip; // set: the instance goes into the clipped list
    // Viewport size in points; at scale 2 the image is twice this in device pixels.
    float width = 64;
    float height = 64;
};

// Leaves rays empty, clip unset and the 64 x 64 viewport, for cases that only add rays.
KindCase make_case(std::string name, const Instance& instance)
{
    KindCase c;
    c.name = std::move(name);
    c.instance = instance;
    return c;
}

// Ear rays in tile coordinates for orientation 0 (fill right of the curve from the tile's
// top-left to its bottom-right); other orientations mirror them.
std::vector<KindCase> ear_cases()
{
    std::vector<KindCase> cases;
    // A 32 pt tile placed at (10, 10) in the viewport.
    const float r = 32;
    const float ox = 10;
    const float oy = 10;
    for (int o = 0; o <= 8; ++o) {
        // Case 8 uses orientation 1's rays while drawing orientation 0 with cx 10, which is at
        // most r/2 = 16.
        const int orientation = o == 8 ? 1 : o; // case 8: orientation 0 with cx <= r/2 draws as 1
        bool horizontal = orientation >= 4;
        bool mirror_x = horizontal ? orientation >= 6 : (orientation == 1 || orientation == 3);
        bool mirror_y = horizontal ? (orientation == 5 || orientation == 7) : orientation >= 2;
        // Swaps the two coordinates for horizontal orientations, mirrors them within the tile,
        // then adds the tile origin. Example: orientation 3 mirrors both, so (30, 4) becomes (10 +
        // 2, 10 + 28) = (12, 38).
        auto place = [&](float a, float b) {
            float x = horizontal ? b : a;
            float y = horizontal ? a : b;
            return std::pair { ox + (mirror_x ? r - x : x), oy + (mirror_y ? r - y : y) };
        };
        auto ray = [&](std::string name, float ax, float ay, float bx, float by) {
            auto [x0, y0] = place(ax, ay);
            auto [x1, y1] = place(bx, by);
            return Ray { std::move(name), x0, y0, x1, y1 };
        };
        KindCase c;
        c.name = o == 8 ? "ear_o0_small_cx" : "ear_o" + std::to_string(o);
        // cx equals r except in case 8, where it is 10; the orientation is passed as a float.
        c.instance
            = ear_instance({ ox, oy, r, r }, r, o == 8 ? 10 : r, 0, o == 8 ? 0 : float(o), { 0.9f, 0.8f, 0.7f, 1 });
        c.rays = {
            ray("across_the_curve_diagonally", 30, 4, 2, 28),
            ray("across_the_curve_at_mid_height", 31, 16, 4, 16),
            ray("across_the_steep_start_of_the_curve", 20, 2, 4, 6),
        };
        cases.push_back(c);
    }
    return cases;
}

std::vector<KindCase> all_cases()
{
    std::vector<KindCase> cases;
    {
        KindCase c = make_case(
            "rounded_rect", rounded_rect_instance({ 10.25f, 10.5f, 30, 20 }, { 8, 0, 4, 0 }, { 1, 0.5f, 0.25f, 0.8f }));
        c.rays = {
            { "out_through_the_left_edge", 25, 20, 4, 20 },
            { "out_through_the_rounded_top_left", 20, 20, 10.6f, 10.8f },
            { "out_through_the_sharp_top_right", 36, 14, 44, 6 },
            { "out_through_the_bottom", 25, 20, 25, 34 },
        };
        cases.push_back(c);
    }
    for (KindCase& c : ear_cases())
        cases.push_back(std::move(c));
    {
        const float u = 2.0f / 1024;
        KindCase c = make_case(
            "glyph", glyph_instance({ 10, 10, 52, 36 }, u, u, 13.0f / 1024, 9.0f / 1024, { 1, 1, 0.5f, 1 }));
        c.rays = {
            { "from_the_frame_into_the_hollow", 59.2f, 15.2f, 32.2f, 28.2f },
            { "from_the_frame_across_the_diagonal", 59.2f, 15.2f, 38.2f, 24.2f },
        };
        cases.push_back(c);
    }
    {
        // Centre (30.5, 30.5); mid radius 13, half width 3.
        const Rgba color { 0.3f, 0.9f, 0.5f, 1 };
        KindCase quarter = make_case("arc_quarter", arc_instance({ 10.5f, 10.5f, 40, 40 }, 10, 16, 0, pi / 2, color));
        quarter.rays = {
            { "out_of_the_ring", 39.7f, 39.7f, 44.6f, 44.6f },
            { "into_the_hole", 39.7f, 39.7f, 33, 33 },
            { "past_the_round_start_cap", 43.5f, 32.5f, 43.5f, 24.5f },
            { "into_the_unswept_side", 39.7f, 39.7f, 39.7f, 21.3f },
            { "past_the_end_cap", 32.5f, 43.5f, 24.5f, 43.5f },
        };
        cases.push_back(quarter);
        KindCase dot
            = make_case("arc_sweep_zero_is_a_dot", arc_instance({ 10.5f, 10.5f, 40, 40 }, 10, 16, -pi / 2, 0, color));
        dot.rays = {
            { "out_of_the_dot_sideways", 30.8f, 17.5f, 37, 17.5f },
            { "along_the_ring_away_from_the_dot", 30.8f, 17.5f, 39.7f, 21.3f },
        };
        cases.push_back(dot);
        KindCase ring
            = make_case("arc_sweep_above_tau_is_a_ring", arc_instance({ 10.5f, 10.5f, 40, 40 }, 10, 16, 1, 7, color));
        ring.rays = {
            { "out_at_the_top", 30.8f, 17.5f, 30.8f, 11.5f },
            { "in_at_the_left", 17.2f, 30.2f, 22.5f, 30.2f },
        };
        cases.push_back(ring);
        KindCase thin = make_case(
            "arc_three_quarters_thin", arc_instance({ 10.5f, 10.5f, 40, 40 }, 12.5f, 13.5f, pi / 4, 1.5f * pi, color));
        thin.rays = { { "across_the_one_point_band", 30.7f, 17.5f, 30.7f, 14 } };
        cases.push_back(thin);
    }
    {
        // The ray ends put the endpoints at (15, 15) and (45, 35), so (5, 5) and (35, 25) are
        // measured from the quad's top-left corner; the width is 2.
        KindCase c = make_case("line", line_instance({ 10, 10, 40, 30 }, 5, 5, 35, 25, 2, { 1, 0.8f, 0.3f, 0.9f }));
        c.rays = {
            { "sideways_off_the_middle", 30, 25, 27.2f, 29.2f },
            { "past_the_round_end", 44.2f, 34.4f, 49.2f, 37.8f },
            { "past_the_round_start", 15.8f, 15.6f, 11, 13 },
        };
        cases.push_back(c);
    }
    {
        KindCase c = make_case(
            "inner_stroke", inner_stroke_instance({ 10.3f, 10.3f, 40, 30 }, CornerRadii::all(6), 2, 0, { 1, 1, 1, 1 }));
        c.rays = {
            { "from_the_band_into_the_hollow", 11.3f, 25.2f, 20, 25.2f },
            { "from_the_band_out_of_the_quad", 11.3f, 25.2f, 5, 25.2f },
            { "through_the_rounded_corner", 12.5f, 12.5f, 16, 16 },
        };
        cases.push_back(c);
        KindCase feathered = make_case("inner_stroke_feathered",
            inner_stroke_instance({ 10, 10, 40, 30 }, { 0, 10, 0, 10 }, 3, 1.5f, { 1, 0.4f, 0.6f, 1 }));
        feathered.rays = { { "from_the_band_into_the_hollow", 11.5f, 25.2f, 20, 25.2f } };
        cases.push_back(feathered);
    }
    {
        KindCase c = make_case(
            "blur", blur_instance({ 10, 10, 48, 48 }, CornerRadii::all(3), 16, 16, 4, 16, { 0.3f, 0.7f, 1, 0.9f }));
        c.rays = {
            { "gaussian_fall_off_to_the_right", 34.2f, 34.2f, 57.7f, 34.2f },
            { "gaussian_fall_off_to_the_corner", 34.2f, 34.2f, 57.7f, 57.7f },
        };
        cases.push_back(c);
    }
    {
        // The clip 100 x 40 with radii 30 uses 20: (6, 8) from its top-left is inside.
        KindCase c { "clip_radius_clamped", rounded_rect_instance({ 0, 0, 128, 64 }, {}, { 1, 1, 1, 1 }), {},
            ShellClip { 10, 10, 100, 40, 30, 30, 5 }, 128, 64 };
        c.rays = {
            { "inside_the_clamped_corner_then_out", 16.2f, 18.2f, 10.6f, 10.6f },
            { "out_through_the_left_end", 60, 30, 4, 30 },
            { "out_through_the_bottom", 60, 30, 60, 60 },
        };
        cases.push_back(c);
        // A gradient from red to blue under a clip whose fields give 8 and 30 for the corners.
        KindCase g { "clip_on_a_gradient", gradient_instance({ 0, 0, 128, 64 }, { 1, 0, 0, 1 }, { 0, 0, 1, 1 }), {},
            ShellClip { 10, 10, 100, 40, 8, 30, 0 }, 128, 64 };
        g.rays = {
            { "out_through_the_top", 60, 30, 60, 4 },
            { "out_through_the_small_top_corner", 16, 16, 10.6f, 10.6f },
        };
        cases.push_back(g);
    }
    return cases;
}

struct Param {
    KindCase kind;
    float scale;
};

// Each case runs at scales 1 and 2.
std::vector<Param> params()
{
    std::vector<Param> out;
    for (const KindCase& c : all_cases())
        for (float scale : { 1.0f, 2.0f })
            out.push_back({ c, scale });
    return out;
}

// Gives gtest a readable description of a parameter, in place of a byte dump of the struct.
void PrintTo(const Param& param, std::ostream* os)
{
    *os << param.kind.name << " at scale " << param.scale;
}

class OracleAgreement : public HeadlessRendererTest, public ::testing::WithParamInterface<Param> { };

// Divides premultiplied alpha by the colour's alpha to get coverage: for alpha 0.8, a pixel with a
// = 0.4 is half covered. A colour alpha of 0 gives 0.
float coverage_of(const Premul& p, float color_alpha)
{
    return color_alpha > 0 ? p.a / color_alpha : 0;
}

TEST_P(OracleAgreement, RaysAcrossEdges)
{
    const KindCase& c = GetParam().kind;
    const float scale = GetParam().scale;
    std::span<const Instance> one(&c.instance, 1);
    // Cases with a clip go in the clipped list only, with an empty unclipped list.
    RgbaImage gpu = c.clip ? render(c.width, c.height, scale, {}, one, c.clip) : render(c.width, c.height, scale, one);
    // 64 pt at scale 2 must give 128 device pixels.
    ASSERT_EQ(gpu.width, int(std::lround(c.width * scale)));
    Uniforms uniforms = make_uniforms(c.width, c.height, scale, c.clip);
    // A gradient instance is measured against alpha 1 rather than color[3].
    const float color_alpha = kind_from_float(c.instance.kind) == InstanceKind::Gradient ? 1 : c.instance.color[3];

    for (const Ray& ray : c.rays) {
        SCOPED_TRACE(c.name + " / " + ray.name + " at scale " + std::to_string(int(scale)));
        std::set<std::pair<int, int>> seen;
        std::vector<std::pair<int, int>> pixels;
        const float length = std::hypot(ray.x1 - ray.x0, ray.y1 - ray.y0);
        // About four samples per device pixel along the ray: 21 pt at scale 2 gives ceil(168) + 1
        // = 169 steps, 170 samples.
        const int steps = int(std::ceil(length * scale * 4)) + 1;
        for (int k = 0; k <= steps; ++k) {
            float t = float(k) / float(steps);
            int px = int(std::floor((ray.x0 + (ray.x1 - ray.x0) * t) * scale));
            int py = int(std::floor((ray.y0 + (ray.y1 - ray.y0) * t) * scale));
            // The set drops repeated pixels while the vector keeps them in the order the ray
            // reaches them, so front() and back() are its start and its end.
            if (seen.insert({ px, py }).second)
                pixels.push_back({ px, py });
        }
        std::vector<float> coverages;
        for (auto [px, py] : pixels) {
            PixelOutput expected = evaluate_pixel(c.instance, uniforms, px, py, s_atlas.get());
            // Pixels the oracle marks ambiguous are skipped: they are neither compared nor counted
            // in the coverages.
            if (expected.ambiguous)
                continue;
            // No colour from the oracle counts as fully transparent zeros.
            Premul e = expected.color.value_or(Premul {});
            const std::uint8_t* got = gpu.at(px, py);
            const float want[4] = { e.r, e.g, e.b, e.a };
            for (int ch = 0; ch < 4; ++ch) {
                int w = int(std::lround(want[ch] * 255));
                EXPECT_NEAR(int(got[ch]), w, gpu_tolerance) << "pixel (" << px << ", " << py << ") channel "
                                                            << "rgba"[ch] << ": GPU and oracle disagree";
            }
            coverages.push_back(coverage_of(e, color_alpha));
        }
        // Fewer than two pixels would leave nothing to tell the inside from the outside.
        ASSERT_GE(coverages.size(), 2u) << "the ray must cross at least two unambiguous pixels";
        EXPECT_GE(coverages.front(), 0.98f) << "the ray starts inside the shape";
        EXPECT_LE(coverages.back(), 0.02f) << "the ray ends outside the shape";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OracleAgreement, ::testing::ValuesIn(params()), [](const ::testing::TestParamInfo<Param>& info) {
        // Names each instance after its case and scale, e.g. line_scale2.
        return info.param.kind.name + "_scale" + std::to_string(int(info.param.scale));
    });

} // namespace
} // namespace havrel::testing
