// The GPU-shared records of the renderer: Instance (one quad), Uniforms (per draw) and ShellClip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace havrel {

// Shape selector of an instance. Stored as a float in `Instance::kind`; the shader reads it
// through half-way thresholds (kind_from_float).
enum class InstanceKind : std::uint8_t {
    RoundedRect = 0, // radii = corner radii (tl, tr, br, bl); colour = fill
    Ear = 1, // radii = (r, cx, cy, orientation 0..7); colour = fill
    Glyph = 2, // uv_rect = atlas rectangle (u, v, du, dv), normalised; colour = tint;
               // radii.x = 1: colour glyphs too, in the colour texture at (u, 4 v) + radii.yz
    Arc = 3, // radii = (inner, outer, start, sweep), radians, clockwise on screen; colour = stroke
    Line = 4, // radii = (ax, ay, bx, by) relative to pos; uv_rect.x = half width; colour = stroke
    InnerStroke = 5, // radii = corner radii; uv_rect.x = stroke width (<= 0 draws nothing), y = feather
    Blur = 6, // radii = source radii; uv_rect = (source w, source h, sigma, extent); colour = glow
    Gradient = 7, // colour = top colour; radii = bottom colour (r, g, b, a)
};

// One screen-aligned quad: 20 packed 32-bit floats. Points, top-left origin; colours are
// straight (not premultiplied) sRGB in 0..1, premultiplied only in the fragment stage.
struct Instance {
    float pos[2] = {}; // top-left corner
    float size[2] = {}; // width, height
    float radii[4] = {}; // per kind (InstanceKind)
    float color[4] = {}; // r, g, b, a
    float uv_rect[4] = {}; // per kind (InstanceKind)
    float kind = 0; // an InstanceKind as a float
    float _pad0 = 0;
    float _pad1 = 0;
    float _pad2 = 0;
};
static_assert(sizeof(Instance) == 80);
static_assert(offsetof(Instance, pos) == 0);
static_assert(offsetof(Instance, size) == 8);
static_assert(offsetof(Instance, radii) == 16);
static_assert(offsetof(Instance, color) == 32);
static_assert(offsetof(Instance, uv_rect) == 48);
static_assert(offsetof(Instance, kind) == 64);
static_assert(offsetof(Instance, _pad0) == 68);

// Per-draw constants, bound at uniform-block binding 0 for both stages (std140: three vec4).
struct Uniforms {
    float viewport_scale[4] = {}; // viewport width, height (points), backing scale, 0
    float clip_origin_size[4] = {}; // clip x, y, width, height (points)
    float clip_shape[4] = {}; // top radius, bottom radius, ear offset (carried, unread), 1 = enabled
};
static_assert(sizeof(Uniforms) == 48);
static_assert(offsetof(Uniforms, viewport_scale) == 0);
static_assert(offsetof(Uniforms, clip_origin_size) == 16);
static_assert(offsetof(Uniforms, clip_shape) == 32);

// The clip of the second instance list: a rectangle in points whose top and bottom corners are
// rounded (each radius limited by the shader to half the smaller side).
struct ShellClip {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float top_radius = 0;
    float bottom_radius = 0;
    float ear_offset = 0;
};

// The uniforms of one draw. Without a clip the clip fields are all zero.
Uniforms make_uniforms(float viewport_width, float viewport_height, float scale, const std::optional<ShellClip>& clip);

// The shape a stored kind value selects: < 0.5 is 0, < 1.5 is 1, ..., anything else
// (6.5 and above, NaN included) is 7. The shader uses the same chain.
InstanceKind kind_from_float(float kind);

// Record builders: the quad at (x, y, w, h) with the kind's parameters.
struct Rgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
};
struct CornerRadii {
    float top_left = 0;
    float top_right = 0;
    float bottom_right = 0;
    float bottom_left = 0;
    static CornerRadii all(float r) { return { r, r, r, r }; }
};
struct QuadRect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

Instance rounded_rect_instance(QuadRect box, CornerRadii radii, Rgba fill);
Instance ear_instance(QuadRect box, float r, float cx, float cy, float orientation, Rgba fill);
Instance glyph_instance(QuadRect box, float u, float v, float du, float dv, Rgba tint);
Instance arc_instance(QuadRect box, float inner, float outer, float start, float sweep, Rgba stroke);
// a and b are relative to the box's top-left.
Instance line_instance(QuadRect box, float ax, float ay, float bx, float by, float half_width, Rgba stroke);
Instance inner_stroke_instance(QuadRect box, CornerRadii radii, float width, float feather, Rgba stroke);
Instance blur_instance(
    QuadRect box, CornerRadii radii, float source_w, float source_h, float sigma, float extent, Rgba glow);
Instance gradient_instance(QuadRect box, Rgba top, Rgba bottom);

} // namespace havrel
