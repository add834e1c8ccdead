// The region a window is cut to against the shader oracle: a pixel lies in the region exactly
// when the fragment stage covers its centre by at least one half.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/covered_region.h"
#include "support/shader_oracle.h"

namespace havrel::testing {
namespace {

struct RegionCase {
    std::string name;
    std::vector<Instance> instances;
    int width = 96; // points
    int height = 72;
};

std::vector<RegionCase> region_cases()
{
    const Rgba black { 0, 0, 0, 1 };
    std::vector<RegionCase> cases;
    cases.push_back(
        { "rounded_rect", { rounded_rect_instance({ 6.3f, 4.7f, 70.5f, 40.2f }, { 0, 3, 17, 10 }, black) } });
    cases.push_back({ "pill", { rounded_rect_instance({ 10, 10, 60, 20 }, CornerRadii::all(10), black) } });
    // A Closed island hanging from the top: its body with square top corners and an ear at
    // each top end (the first carries cx = e so it keeps orientation 0).
    cases.push_back({ "hanging_shell",
        { rounded_rect_instance({ 16, 0, 64, 33 }, { 0, 0, 10, 10 }, black),
            ear_instance({ 8, 0, 8, 8 }, 8, 8, 0, 0, black), ear_instance({ 80, 0, 8, 8 }, 8, 0, 0, 1, black) } });
    std::vector<Instance> ears;
    for (int o = 0; o < 8; ++o)
        ears.push_back(ear_instance({ 4 + 11.5f * float(o), 20, 11, 11 }, 11, 11, 0, float(o), black));
    cases.push_back({ "ears", ears });
    cases.push_back({ "outline",
        { inner_stroke_instance(
            { 5.2f, 6.6f, 60.3f, 50.1f }, CornerRadii::all(12), 2, 0, { 0.35f, 0.68f, 1, 0.72f }) } });
    cases.push_back({ "thin_outline",
        { inner_stroke_instance({ 10, 10, 40, 30 }, CornerRadii::all(6), 0.4f, 0, black),
            inner_stroke_instance({ 60, 10, 30, 30 }, CornerRadii::all(15), 0, 0, black) } });
    // Kinds that fill nothing solid (a glyph, a shadow, a gradient) add nothing.
    cases.push_back({ "ignored",
        { glyph_instance({ 10, 10, 20, 10 }, 0, 0, 0.1f, 0.1f, black),
            blur_instance({ 0, 0, 60, 40 }, CornerRadii::all(4), 40, 20, 6, 18, black),
            gradient_instance({ 0, 40, 90, 20 }, black, { 0, 0, 0, 0 }) } });
    return cases;
}

TEST(CoveredRegion, HoldsExactlyThePixelsTheShaderCoversByHalfOrMore)
{
    for (const RegionCase& c : region_cases()) {
        for (float scale : { 1.0f, 2.0f, 1.5f }) {
            SCOPED_TRACE(c.name + " at scale " + std::to_string(scale));
            const int w = int(float(c.width) * scale);
            const int h = int(float(c.height) * scale);
            const std::vector<PixelRect> region = covered_region(c.instances, scale, w, h);
            std::vector<int> count(std::size_t(w * h), 0);
            for (std::size_t k = 0; k < region.size(); ++k) {
                const PixelRect& r = region[k];
                ASSERT_GT(r.w, 0);
                ASSERT_GT(r.h, 0);
                if (k > 0) {
                    const PixelRect& before = region[k - 1];
                    EXPECT_TRUE(before.y < r.y || (before.y == r.y && before.x + before.w < r.x))
                        << "ordered by rows, then x, runs apart";
                }
                for (int y = r.y; y < r.y + r.h; ++y) {
                    for (int x = r.x; x < r.x + r.w; ++x)
                        ++count[std::size_t(y * w + x)];
                }
            }
            int wrong = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    float coverage = 0;
                    bool on_edge = false;
                    for (const Instance& in : c.instances) {
                        const InstanceKind kind = kind_from_float(in.kind);
                        if (kind != InstanceKind::RoundedRect && kind != InstanceKind::Ear
                            && kind != InstanceKind::InnerStroke)
                            continue;
                        const PixelOutput out = evaluate_pixel(
                            in, make_uniforms(float(w) / scale, float(h) / scale, scale, std::nullopt), x, y, nullptr);
                        if (out.color)
                            coverage = std::max(coverage, out.color->a / in.color[3]);
                        on_edge = on_edge || out.ambiguous;
                    }
                    const int in_region = count[std::size_t(y * w + x)];
                    ASSERT_LE(in_region, 1) << "pixel " << x << "," << y << " in two rectangles";
                    // A centre on the shape's edge (coverage 0.5 within rounding) or on the quad's,
                    // where the rasteriser's tie rule decides, may go either way.
                    if (std::abs(coverage - 0.5f) < 0.01f || on_edge)
                        continue;
                    if ((coverage > 0.5f) != (in_region == 1) && ++wrong <= 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": coverage " << coverage << ", in region "
                                      << in_region;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(CoveredRegion, MergesEqualRowsIntoBandsAndStaysInsideTheArea)
{
    const Instance box = rounded_rect_instance({ -10, 5, 200, 20 }, {}, { 0, 0, 0, 1 });
    const std::vector<PixelRect> region = covered_region(std::vector { box }, 2, 100, 30);
    ASSERT_EQ(region.size(), 1u) << "40 equal rows are one band, cut at the area's right edge";
    EXPECT_EQ(region[0], (PixelRect { 0, 10, 100, 20 }));
    EXPECT_TRUE(covered_region(std::vector { box }, 2, 0, 0).empty());
}

} // namespace
} // namespace havrel::testing
