// The instance shaders' rules in plain C++ (float, like the GPU), for the renderer's tests.
#include "support/shader_oracle.h"

#include <algorithm>
#include <cmath>

#include "gfx/renderer.h"

namespace havrel::testing {

namespace {

constexpr float tau = 6.28318530718f;

struct Vec2 {
    float x = 0;
    float y = 0;
};

float clampf(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
}
float round_away(float v)
{
    return std::round(v);
} // std::round rounds half away from zero
float length(Vec2 v)
{
    return std::sqrt(v.x * v.x + v.y * v.y);
}

// Signed distance, negative inside, from p (relative to the centre, y down) to a box of half size
// b; the quadrant picks the radius: bottom-right r[2], top-right r[1], bottom-left r[3], else
// top-left r[0]. Example: p (0,0), b (10,5), radii 0 gives q (-10,-5) and -5.
float rounded_box_distance(Vec2 p, Vec2 b, const float r[4])
{
    float radius = p.x > 0 ? (p.y > 0 ? r[2] : r[1]) : (p.y > 0 ? r[3] : r[0]);
    Vec2 q { std::fabs(p.x) - b.x + radius, std::fabs(p.y) - b.y + radius };
    return std::min(std::max(q.x, q.y), 0.0f) + length({ std::max(q.x, 0.0f), std::max(q.y, 0.0f) }) - radius;
}

// A one-device-pixel ramp centred on the edge: d 0 gives 0.5, d -aa/2 gives 1, d aa/2 gives 0.
float fill_coverage(float d, float aa)
{
    return clampf(0.5f - d / aa, 0, 1);
}

// The vertex stage's view of an instance: inner strokes are snapped to device pixels.
struct Placed {
    InstanceKind kind {};
    Vec2 pos;
    Vec2 size;
    float radii[4] = {};
    float stroke = 0;
};

// Only InnerStroke changes: its edges, radii and stroke are rounded to device pixels at a scale of
// at least 1, size and stroke keep at least one pixel, and a stroke that is not positive (NaN too)
// empties the quad. Example: scale 2, pos.x 10.3 gives round(20.6)/2 = 10.5.
Placed place(const Instance& in, float scale)
{
    float s = std::max(scale, 1.0f);
    Placed p;
    p.kind = kind_from_float(in.kind);
    p.pos = { in.pos[0], in.pos[1] };
    p.size = { in.size[0], in.size[1] };
    std::copy(in.radii, in.radii + 4, p.radii);
    p.stroke = in.uv_rect[0];
    if (p.kind == InstanceKind::InnerStroke) {
        Vec2 lo { round_away(in.pos[0] * s) / s, round_away(in.pos[1] * s) / s };
        Vec2 hi { round_away((in.pos[0] + in.size[0]) * s) / s, round_away((in.pos[1] + in.size[1]) * s) / s };
        p.pos = lo;
        p.size = { std::max(hi.x - lo.x, 1 / s), std::max(hi.y - lo.y, 1 / s) };
        for (int k = 0; k < 4; ++k)
            p.radii[k] = std::max(round_away(in.radii[k] * s) / s, 0.0f);
        p.stroke = std::max(round_away(in.uv_rect[0] * s), 1.0f) / s;
        if (!(in.uv_rect[0] > 0))
            p.size = {};
    }
    return p;
}

// Positive on the covered side, the opposite sign of the other distances, so coverage_at adds it.
// r is radii[0]; radii[3] is a code read by thresholds: below 3.5 the curve x = 2√(r·y) − y (0 at
// y 0, r at y r) bounds the shape, codes 2 and 3 flipped to the bottom and 1 and 3 to the right;
// from 3.5 x and y swap roles (6, 7 right; 5, 7 bottom). Code 0 with radii[1] at most r/2 counts
// as 1.
float ear_distance(const Instance& in, Vec2 local)
{
    float r = in.radii[0];
    float o = in.radii[3];
    if (o < 0.5f && in.radii[1] <= r / 2)
        o = 1;
    if (o < 3.5f) {
        bool bottom = o >= 1.5f;
        bool right = (o >= 0.5f && o < 1.5f) || o >= 2.5f;
        float y = clampf(bottom ? r - local.y : local.y, 0, r);
        float curve_x = 2 * std::sqrt(std::max(r * y, 0.0f)) - y;
        return right ? (r - curve_x) - local.x : local.x - curve_x;
    }
    bool right_edge = o >= 5.5f;
    bool bottom = (o >= 4.5f && o < 5.5f) || o >= 6.5f;
    float x = clampf(right_edge ? r - local.x : local.x, 0, r);
    float curve_y = 2 * std::sqrt(std::max(r * x, 0.0f)) - x;
    return bottom ? (r - curve_y) - local.y : local.y - curve_y;
}

// A ring centred in the quad with midline radius m and half thickness hw, swept from start (atan2,
// y down); fmod can return negatives, hence the wrap into [0, tau). Outside the sweep the distance
// is to the nearer end point, giving round caps. Example: inner 8, outer 12, a point 10 from the
// centre inside the sweep gives -2.
float arc_distance(const Placed& placed, Vec2 local)
{
    Vec2 p { local.x - placed.size.x / 2, local.y - placed.size.y / 2 };
    float inner = placed.radii[0];
    float outer = placed.radii[1];
    float start = placed.radii[2];
    float m = (inner + outer) / 2;
    float hw = std::max((outer - inner) / 2, 0.001f);
    float sweep = clampf(placed.radii[3], 0, tau);
    float angle = std::atan2(p.y, p.x);
    float rel = std::fmod(angle - start, tau);
    if (rel < 0)
        rel += tau;
    if (rel <= sweep)
        return std::fabs(length(p) - m) - hw;
    Vec2 a { m * std::cos(start), m * std::sin(start) };
    Vec2 b { m * std::cos(start + sweep), m * std::sin(start + sweep) };
    return std::min(length({ p.x - a.x, p.y - a.y }), length({ p.x - b.x, p.y - b.y })) - hw;
}

// Capsule of half width uv_rect[0] around the segment radii[0..1] to radii[2..3]; h is the
// projection clamped to the ends, and the floored denominator turns a zero-length segment into a
// circle. Example: a (0,0), b (10,0), point (5,3), width 1 gives h 0.5 and 2.
float line_distance(const Instance& in, Vec2 local)
{
    Vec2 a { in.radii[0], in.radii[1] };
    Vec2 ba { in.radii[2] - a.x, in.radii[3] - a.y };
    Vec2 pa { local.x - a.x, local.y - a.y };
    float h = clampf((pa.x * ba.x + pa.y * ba.y) / std::max(ba.x * ba.x + ba.y * ba.y, 0.0001f), 0, 1);
    return length({ pa.x - ba.x * h, pa.y - ba.y * h }) - in.uv_rect[0];
}

float coverage_at(const Instance& in, const Placed& placed, float scale, Vec2 local, const AtlasMirror* atlas)
{
    // One device pixel in points, never above 1: 0.5 at scale 2.
    float aa = 1 / std::max(scale, 1.0f);
    Vec2 centred { local.x - placed.size.x / 2, local.y - placed.size.y / 2 };
    Vec2 half { placed.size.x / 2, placed.size.y / 2 };
    switch (placed.kind) {
    case InstanceKind::RoundedRect:
        return fill_coverage(rounded_box_distance(centred, half, placed.radii), aa);
    case InstanceKind::Ear:
        return clampf(0.5f + ear_distance(in, local) / aa, 0, 1);
    case InstanceKind::Glyph: {
        if (!atlas)
            return 0;
        // The point's fraction of the quad, mapped into the atlas rectangle uv_rect (origin,
        // size).
        float u = in.uv_rect[0] + local.x / placed.size.x * in.uv_rect[2];
        float v = in.uv_rect[1] + local.y / placed.size.y * in.uv_rect[3];
        return atlas->sample(u, v);
    }
    case InstanceKind::Arc:
        return fill_coverage(arc_distance(placed, local), aa);
    case InstanceKind::Line:
        return fill_coverage(line_distance(in, local), aa);
    case InstanceKind::InnerStroke: {
        float stroke = std::max(placed.stroke, 0.001f);
        float hs = stroke / 2;
        // The path is inset by half the stroke so the band lies inside the box; |d| − hs is the
        // distance to the band, softened over the larger of aa and uv_rect[1].
        Vec2 path_half { std::max(half.x - hs, 0.001f), std::max(half.y - hs, 0.001f) };
        float radii[4];
        for (int k = 0; k < 4; ++k)
            radii[k] = std::max(placed.radii[k] - hs, 0.0f);
        float d = std::fabs(rounded_box_distance(centred, path_half, radii)) - hs;
        return clampf(0.5f - d / std::max(aa, in.uv_rect[1]), 0, 1);
    }
    case InstanceKind::Blur: {
        // Gaussian falloff of the distance outside the source box (size uv_rect[0..1], centred),
        // times a cut-off reaching zero at extent; since aa never exceeds 1 that ramp is one point
        // wide. Example: outside equal to sigma gives exp(-0.5), about 0.61.
        Vec2 source { std::max(in.uv_rect[0], 0.001f) / 2, std::max(in.uv_rect[1], 0.001f) / 2 };
        float sigma = std::max(in.uv_rect[2], 0.001f);
        float extent = std::max(in.uv_rect[3], 0.001f);
        float outside = std::max(rounded_box_distance(centred, source, placed.radii), 0.0f);
        float ratio = outside / sigma;
        return std::exp(-0.5f * ratio * ratio) * clampf((extent - outside) / std::max(aa, 1.0f), 0, 1);
    }
    case InstanceKind::Gradient:
        return 1;
    }
    return 0;
}

// clip_shape[0] rounds both top corners and clip_shape[1] both bottom ones, each capped at half
// the shorter side. Example: a 100 by 40 clip with top 30 uses 20.
float clip_coverage(const Uniforms& u, Vec2 pixel, float aa)
{
    Vec2 origin { u.clip_origin_size[0], u.clip_origin_size[1] };
    Vec2 half { u.clip_origin_size[2] / 2, u.clip_origin_size[3] / 2 };
    float half_min = std::min(half.x, half.y);
    float top = std::min(u.clip_shape[0], half_min);
    float bottom = std::min(u.clip_shape[1], half_min);
    const float radii[4] = { top, top, bottom, bottom };
    return fill_coverage(
        rounded_box_distance({ pixel.x - origin.x - half.x, pixel.y - origin.y - half.y }, half, radii), aa);
}

std::uint8_t to_unorm8(float v)
{
    // Rounds to nearest: 0.5 gives 127.5 and then 128.
    return std::uint8_t(std::lround(clampf(v, 0, 1) * 255.0f));
}

} // namespace

AtlasMirror::AtlasMirror()
    : m_texels(std::size_t(atlas_texture_size) * atlas_texture_size, 0)
{
}

void AtlasMirror::apply(const AtlasUploadQueue& queue)
{
    // Clearing comes first, so a reset queue leaves only its own uploads.
    if (queue.reset)
        std::fill(m_texels.begin(), m_texels.end(), 0);
    for (const AtlasUpload& up : queue.uploads) {
        // Uploads that are empty, reach past the texture (sums in 64 bits so they cannot wrap) or
        // carry fewer than w × h bytes are skipped; rows are packed w bytes apart.
        if (up.w == 0 || up.h == 0 || std::uint64_t(up.x) + up.w > atlas_texture_size
            || std::uint64_t(up.y) + up.h > atlas_texture_size || up.bytes.size() < std::size_t(up.w) * up.h)
            continue;
        for (std::uint32_t row = 0; row < up.h; ++row)
            std::copy_n(&up.bytes[std::size_t(row) * up.w], up.w,
                &m_texels[std::size_t(up.y + row) * atlas_texture_size + up.x]);
    }
}

float AtlasMirror::sample(float u, float v) const
{
    const int n = int(atlas_texture_size);
    // Texel centres sit at (i + 0.5)/n, hence the shift; clamped neighbours give clamp-to-edge.
    // Example: u 0 gives x -0.5, tx 0.5, and both neighbours clamp to texel 0.
    float x = u * float(n) - 0.5f;
    float y = v * float(n) - 0.5f;
    float fx = std::floor(x);
    float fy = std::floor(y);
    float tx = x - fx;
    float ty = y - fy;
    auto texel = [&](int ix, int iy) {
        ix = std::clamp(ix, 0, n - 1);
        iy = std::clamp(iy, 0, n - 1);
        return float(m_texels[std::size_t(iy) * std::size_t(n) + std::size_t(ix)]) / 255.0f;
    };
    int ix = int(fx);
    int iy = int(fy);
    float top = texel(ix, iy) * (1 - tx) + texel(ix + 1, iy) * tx;
    float bottom = texel(ix, iy + 1) * (1 - tx) + texel(ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

float box_distance(float px, float py, float half_w, float half_h, const float r[4])
{
    return rounded_box_distance({ px, py }, { half_w, half_h }, r);
}

float shape_coverage(const Instance& instance, float scale, float x, float y, const AtlasMirror* atlas)
{
    Placed placed = place(instance, scale);
    // x and y are frame points, made local to the placed quad, so InnerStroke snapping applies.
    return coverage_at(instance, placed, scale, { x - placed.pos.x, y - placed.pos.y }, atlas);
}

PixelOutput evaluate_pixel(const Instance& in, const Uniforms& u, int px, int py, const AtlasMirror* atlas)
{
    const float scale = u.viewport_scale[2];
    const float vw = u.viewport_scale[0];
    const float vh = u.viewport_scale[1];
    DrawableSize drawable = drawable_size(vw, vh, scale);
    // Points per device pixel along each axis, as the viewport transform maps them.
    const float sx = vw / float(drawable.width);
    const float sy = vh / float(drawable.height);
    Placed placed = place(in, scale);

    PixelOutput out;
    const float cx = float(px) + 0.5f;
    const float cy = float(py) + 0.5f;
    const float x0 = placed.pos.x / sx;
    const float x1 = (placed.pos.x + placed.size.x) / sx;
    const float y0 = placed.pos.y / sy;
    const float y1 = (placed.pos.y + placed.size.y) / sy;
    // Centres within this many device pixels of an edge count as on it.
    constexpr float tie = 1e-3f;
    if (x1 - x0 <= 0 || y1 - y0 <= 0)
        return out;
    if (cx < x0 - tie || cx > x1 + tie || cy < y0 - tie || cy > y1 + tie)
        return out;
    // An edge pixel gets a flag and no colour, since the GPU's tie rule decides whether it is
    // drawn.
    if (std::fabs(cx - x0) < tie || std::fabs(cx - x1) < tie || std::fabs(cy - y0) < tie || std::fabs(cy - y1) < tie) {
        out.ambiguous = true;
        return out;
    }

    Vec2 pixel { cx * sx, cy * sy };
    Vec2 local { pixel.x - placed.pos.x, pixel.y - placed.pos.y };
    const float aa = 1 / std::max(scale, 1.0f);
    const bool clipped = u.clip_shape[3] > 0.5f;
    float r = in.color[0];
    float g = in.color[1];
    float b = in.color[2];
    float a = in.color[3];
    // Vertical blend from color at the top to radii at the bottom, with no shape coverage; halfway
    // down t is 0.5.
    if (placed.kind == InstanceKind::Gradient) {
        float t = clampf(local.y / std::max(placed.size.y, 0.001f), 0, 1);
        r += (in.radii[0] - r) * t;
        g += (in.radii[1] - g) * t;
        b += (in.radii[2] - b) * t;
        a += (in.radii[3] - a) * t;
    } else {
        a *= coverage_at(in, placed, scale, local, atlas);
    }
    if (clipped)
        a *= clip_coverage(u, pixel, aa);
    out.color = Premul { r * a, g * a, b * a, a };
    return out;
}

RgbaImage evaluate_frame(const FrameSetup& frame, const AtlasMirror* atlas, std::vector<std::uint8_t>* ambiguous)
{
    DrawableSize drawable = drawable_size(frame.width, frame.height, frame.scale);
    RgbaImage image;
    image.width = drawable.width;
    image.height = drawable.height;
    image.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = to_unorm8(frame.clear.r);
        image.pixels[i + 1] = to_unorm8(frame.clear.g);
        image.pixels[i + 2] = to_unorm8(frame.clear.b);
        image.pixels[i + 3] = to_unorm8(frame.clear.a);
    }
    // One zeroed flag per pixel; a flag set by any instance stays set.
    if (ambiguous)
        ambiguous->assign(std::size_t(image.width) * std::size_t(image.height), 0);

    auto draw_list = [&](std::span<const Instance> list, const std::optional<ShellClip>& clip) {
        Uniforms u = make_uniforms(frame.width, frame.height, frame.scale, clip);
        const float sx = frame.width / float(image.width);
        const float sy = frame.height / float(image.height);
        for (const Instance& in : list) {
            Placed placed = place(in, frame.scale);
            // Device-pixel bounds widened by one pixel each side and clamped to the image, so only
            // pixels near the instance are evaluated.
            int x_lo = std::max(int(std::floor(placed.pos.x / sx)) - 1, 0);
            int x_hi = std::min(int(std::ceil((placed.pos.x + placed.size.x) / sx)) + 1, image.width - 1);
            int y_lo = std::max(int(std::floor(placed.pos.y / sy)) - 1, 0);
            int y_hi = std::min(int(std::ceil((placed.pos.y + placed.size.y) / sy)) + 1, image.height - 1);
            for (int y = y_lo; y <= y_hi; ++y) {
                for (int x = x_lo; x <= x_hi; ++x) {
                    PixelOutput out = evaluate_pixel(in, u, x, y, atlas);
                    if (out.ambiguous && ambiguous)
                        (*ambiguous)[std::size_t(y) * std::size_t(image.width) + std::size_t(x)] = 1;
                    if (!out.color)
                        continue;
                    std::uint8_t* dst = image.at(x, y);
                    const float keep = 1 - out.color->a;
                    const float src[4] = { out.color->r, out.color->g, out.color->b, out.color->a };
                    // Premultiplied over: src + dst × (1 − src alpha), rounded to 8 bits after
                    // each instance.
                    for (int c = 0; c < 4; ++c)
                        dst[c] = to_unorm8(src[c] + float(dst[c]) / 255.0f * keep);
                }
            }
        }
    };
    // Unclipped instances go first, so clipped ones land over them.
    draw_list(frame.unclipped, std::nullopt);
    draw_list(frame.clipped, frame.clip);
    return image;
}

} // namespace havrel::testing
