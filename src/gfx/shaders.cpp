// Instance shaders: the vertex stage places and (for inner strokes) pixel-snaps each quad, the
// fragment stage evaluates the kind's signed distance and writes premultiplied colour.
#include "gfx/shaders.h"

#include <string>

#include "gfx/atlas_upload.h"

namespace havrel {

// Shared by both stages: the uniform block and the kind thresholds.
#define HAVREL_SHADER_VERSION "#version 300 es\n"
// Pasted after the version line into both stages, so the vertex and fragment stages declare the
// same std140 block named Uniforms. It holds three vec4s, 48 bytes, and link_program looks it up
// by that name and binds it to uniforms_binding. kind_of rounds the kind, carried as a float
// attribute, to the nearest integer by thresholds at the halves, so a slightly inexact value still
// picks its kind. For example, 2.9 and 3.4 both give 3, anything below 0.5 (negatives too) gives
// 0, and anything from 6.5 up gives 7.
#define HAVREL_SHADER_COMMON                                                                                           \
    "precision highp float;\n"                                                                                         \
    "precision highp int;\n"                                                                                           \
    "layout(std140) uniform Uniforms {\n"                                                                              \
    "    vec4 viewport_scale;   // viewport w, h (points), backing scale, 0\n"                                         \
    "    vec4 clip_origin_size; // clip x, y, w, h (points)\n"                                                         \
    "    vec4 clip_shape;       // top radius, bottom radius, ear offset, 1 = enabled\n"                               \
    "};\n"                                                                                                             \
    "const float TAU = 6.28318530718;\n"                                                                               \
    "int kind_of(float k) {\n"                                                                                         \
    "    if (k < 0.5) return 0;\n"                                                                                     \
    "    if (k < 1.5) return 1;\n"                                                                                     \
    "    if (k < 2.5) return 2;\n"                                                                                     \
    "    if (k < 3.5) return 3;\n"                                                                                     \
    "    if (k < 4.5) return 4;\n"                                                                                     \
    "    if (k < 5.5) return 5;\n"                                                                                     \
    "    if (k < 6.5) return 6;\n"                                                                                     \
    "    return 7;\n"                                                                                                  \
    "}\n"

// The attribute locations 0 to 7 are the values of InstanceAttribute. gl_VertexID / 6 picks the
// piece (0 to 3) and the remainder picks its corner. Worked pieces: a quad bounded to
// (0,0)-(10,10) with a hole (2,2)-(8,8) gives the top strip (0,0)-(10,2), the bottom
// (0,8)-(10,10), the left (0,2)-(2,8) and the right (8,2)-(10,8). Kind 5 snapping at s = 2 turns
// pos 1.3 into round_away(2.6) / 2 = 1.5, and a stroke of 0.2 into max(round_away(0.4), 1) / 2 =
// 0.5, one device pixel. gl_Position maps x from 0..width to -1..1 and flips y, so the top row is
// +1.
const char* const instance_vertex_source = HAVREL_SHADER_VERSION HAVREL_SHADER_COMMON R"GLSL(
// Instance: 20 floats, 80 bytes: pos (0), size (8), radii (16), color (32), uv_rect (48),
// kind (64), three floats of padding.
layout(location = 0) in vec2 i_pos;
layout(location = 1) in vec2 i_size;
layout(location = 2) in vec4 i_radii;
layout(location = 3) in vec4 i_color;
layout(location = 4) in vec4 i_uv_rect;
layout(location = 5) in float i_kind;

// The renderer's per-instance draw area (not part of the instance record): the rectangle the
// instance may colour and a hole inside it that needs no shading, both in window points as
// (left, top, right, bottom). An empty hole (right <= left) is none.
layout(location = 6) in vec4 i_bounds;
layout(location = 7) in vec4 i_hole;

// VOut
out vec2 v_local;
out vec2 v_pixel;
out vec2 v_uv;
flat out vec2 v_size;
flat out vec4 v_radii;
flat out vec4 v_color;
flat out vec4 v_uv_rect;
flat out vec2 v_stroke; // line half width or stroke width, feather
flat out vec4 v_caps; // an arc's end points (start, end), relative to its centre
flat out int v_kind;

// GLSL's round() may go either way at .5; the snapping rounds half away from zero.
vec2 round_away(vec2 x) { return sign(x) * floor(abs(x) + 0.5); }
vec4 round_away(vec4 x) { return sign(x) * floor(abs(x) + 0.5); }
float round_away(float x) { return sign(x) * floor(abs(x) + 0.5); }

// Each instance is drawn as up to four pieces of two triangles (24 vertices): the bounded quad
// whole, or, around a hole, the strips above, below, left and right of it. Unused pieces
// collapse to a point and rasterise nothing.
void v_main() {
    float s = max(viewport_scale.z, 1.0);
    int kind = kind_of(i_kind);
    vec2 pos = i_pos;
    vec2 size = i_size;
    vec4 radii = i_radii;
    vec2 stroke = i_uv_rect.xy;
    if (kind == 5) {
        vec2 lo = round_away(pos * s) / s;
        vec2 hi = round_away((pos + size) * s) / s;
        pos = lo;
        size = max(hi - lo, vec2(1.0 / s));
        radii = max(round_away(radii * s) / s, vec4(0.0));
        stroke.x = max(round_away(i_uv_rect.x * s), 1.0) / s;
        // A border of width 0 (or less) draws nothing: without this the minimum of one
        // device pixel above would turn it into a hairline.
        if (!(i_uv_rect.x > 0.0))
            size = vec2(0.0);
    }
    int piece = gl_VertexID / 6;
    int index = gl_VertexID - piece * 6;
    // Triangles (0,0) (1,0) (0,1) and (1,0) (1,1) (0,1).
    vec2 corner = vec2(index == 1 || index == 3 || index == 4 ? 1.0 : 0.0, index >= 2 && index != 3 ? 1.0 : 0.0);
    vec2 quad_lo = pos;
    vec2 quad_hi = pos + size;
    vec2 lo = max(quad_lo, i_bounds.xy);
    vec2 hi = min(quad_hi, i_bounds.zw);
    vec2 hole_lo = clamp(i_hole.xy, lo, hi);
    vec2 hole_hi = clamp(i_hole.zw, lo, hi);
    bool holed = hole_hi.x > hole_lo.x && hole_hi.y > hole_lo.y;
    vec2 piece_lo = lo;
    vec2 piece_hi = hi;
    if (holed) {
        if (piece == 0) {
            piece_hi.y = hole_lo.y;
        } else if (piece == 1) {
            piece_lo.y = hole_hi.y;
        } else if (piece == 2) {
            piece_lo.y = hole_lo.y;
            piece_hi = vec2(hole_lo.x, hole_hi.y);
        } else {
            piece_lo = vec2(hole_hi.x, hole_lo.y);
            piece_hi.y = hole_hi.y;
        }
    } else if (piece > 0) {
        piece_hi = piece_lo;
    }
    if (!(piece_hi.x > piece_lo.x && piece_hi.y > piece_lo.y))
        piece_hi = piece_lo;
    // The whole quad keeps the exact corner arithmetic; bounded pieces interpolate the same
    // local coordinates from their own corners.
    bool whole = !holed && piece == 0 && piece_lo == quad_lo && piece_hi == quad_hi;
    vec2 local = whole ? corner * size : mix(piece_lo, piece_hi, corner) - pos;
    vec2 along = whole ? corner : local / max(size, vec2(1e-6));
    vec2 pixel = pos + local;
    gl_Position = vec4(pixel.x / viewport_scale.x * 2.0 - 1.0, 1.0 - pixel.y / viewport_scale.y * 2.0, 0.0, 1.0);
    v_local = local;
    v_pixel = pixel;
    v_uv = i_uv_rect.xy + along * i_uv_rect.zw;
    v_size = size;
    v_radii = radii;
    v_color = i_color;
    v_uv_rect = i_uv_rect;
    v_stroke = stroke;
    v_caps = vec4(0.0);
    if (kind == 3) {
        // Once per instance here rather than at every pixel.
        float m = (radii.x + radii.y) / 2.0;
        float start = radii.z;
        float sweep = clamp(radii.w, 0.0, TAU);
        v_caps = vec4(m * vec2(cos(start), sin(start)), m * vec2(cos(start + sweep), sin(start + sweep)));
    }
    v_kind = kind;
}

void main() { v_main(); }
)GLSL";

// Carries no version line: instance_fragment_source puts that and the KIND, KIND_MASK or CLIP_MODE
// defines in front, because #version must come first and the defines must precede the #ifndef
// tests below. Distances are in points, with aa = 1 / s being one device pixel, so fill_coverage
// gives 1 at d = -aa/2, 0.5 on the edge and 0 at +aa/2. For instance, p = (5, 0) against a box of
// half size (4, 4) with no radii gives q = (1, -4) and a distance of 1, fully outside at s = 1.
// The two samplers read texture units 0 and 1, set when the program is linked.
static const char* const fragment_body = HAVREL_SHADER_COMMON R"GLSL(
uniform sampler2D atlas;
uniform sampler2D colour_atlas; // premultiplied colours of a line's colour glyphs

in vec2 v_local;
in vec2 v_pixel;
in vec2 v_uv;
flat in vec2 v_size;
flat in vec4 v_radii;
flat in vec4 v_color;
flat in vec4 v_uv_rect;
flat in vec2 v_stroke;
flat in vec4 v_caps;
flat in int v_kind;

out vec4 frag_color;

// Distance from p (relative to the box centre, y down) to a box of half size b whose corner
// radii are r = (top-left, top-right, bottom-right, bottom-left); negative inside.
float rounded_box_distance(vec2 p, vec2 b, vec4 r) {
    float radius = p.x > 0.0 ? (p.y > 0.0 ? r.z : r.y) : (p.y > 0.0 ? r.w : r.x);
    vec2 q = abs(p) - b + radius;
    return min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - radius;
}

float fill_coverage(float d, float aa) { return clamp(0.5 - d / aa, 0.0, 1.0); }

float ear_distance(vec2 local) {
    float r = v_radii.x;
    float o = v_radii.w;
    if (o < 0.5 && v_radii.y <= r / 2.0)
        o = 1.0;
    if (o < 3.5) {
        bool bottom = o >= 1.5;
        bool right = (o >= 0.5 && o < 1.5) || o >= 2.5;
        float y = clamp(bottom ? r - local.y : local.y, 0.0, r);
        float curve_x = 2.0 * sqrt(max(r * y, 0.0)) - y;
        return right ? (r - curve_x) - local.x : local.x - curve_x;
    }
    bool right_edge = o >= 5.5;
    bool bottom = (o >= 4.5 && o < 5.5) || o >= 6.5;
    float x = clamp(right_edge ? r - local.x : local.x, 0.0, r);
    float curve_y = 2.0 * sqrt(max(r * x, 0.0)) - x;
    return bottom ? (r - curve_y) - local.y : local.y - curve_y;
}

float arc_distance(vec2 local) {
    vec2 p = local - v_size / 2.0;
    float inner = v_radii.x;
    float outer = v_radii.y;
    float start = v_radii.z;
    float m = (inner + outer) / 2.0;
    float hw = max((outer - inner) / 2.0, 0.001);
    float sweep = clamp(v_radii.w, 0.0, TAU);
    // atan(0, 0) is undefined in GLSL; the centre counts as angle 0.
    float angle = (p.x == 0.0 && p.y == 0.0) ? 0.0 : atan(p.y, p.x);
    float rel = angle - start;
    rel = rel - TAU * trunc(rel / TAU);
    if (rel < 0.0)
        rel += TAU;
    if (rel <= sweep)
        return abs(length(p) - m) - hw;
    return min(length(p - v_caps.xy), length(p - v_caps.zw)) - hw;
}

float line_distance(vec2 local) {
    vec2 a = v_radii.xy;
    vec2 b = v_radii.zw;
    vec2 ba = b - a;
    float h = clamp(dot(local - a, ba) / max(dot(ba, ba), 0.0001), 0.0, 1.0);
    return length(local - a - ba * h) - v_uv_rect.x;
}

float clip_coverage(float aa) {
    vec2 origin = clip_origin_size.xy;
    vec2 size = clip_origin_size.zw;
    float half_min = min(size.x, size.y) / 2.0;
    float top = min(clip_shape.x, half_min);
    float bottom = min(clip_shape.y, half_min);
    float d = rounded_box_distance(v_pixel - origin - size / 2.0, size / 2.0, vec4(top, top, bottom, bottom));
    return fill_coverage(d, aa);
}

// A program is built for one kind (KIND 0..7) and one clip mode (CLIP_MODE 0 off, 1 on), so
// llvmpipe, which runs every branch of a shader over a block of pixels, runs only that kind's
// code; or for a set of kinds (KIND_MASK, bit k for kind k), whose instances it tells apart by
// their kind. Without the defines the stage handles every kind and reads the clip flag.
#ifndef KIND
#define KIND -1
#endif
#ifndef KIND_MASK
#define KIND_MASK 255
#endif
#ifndef CLIP_MODE
#define CLIP_MODE -1
#endif
#if KIND >= 0
#define HAS_KIND(k) (KIND == k)
#define IS_KIND(k) (KIND == k)
#else
#define HAS_KIND(k) (((KIND_MASK >> k) & 1) == 1)
#define IS_KIND(k) (v_kind == k)
#endif

void f_main() {
    float s = max(viewport_scale.z, 1.0);
    float aa = 1.0 / s;
#if CLIP_MODE == 0
    const bool clipped = false;
#elif CLIP_MODE == 1
    const bool clipped = true;
#else
    bool clipped = clip_shape.w > 0.5;
#endif
    vec2 local = v_local;
#if HAS_KIND(7)
    if (IS_KIND(7)) {
        float t = clamp(local.y / max(v_size.y, 0.001), 0.0, 1.0);
        vec4 c = mix(v_color, v_radii, t);
        if (clipped)
            c.a *= clip_coverage(aa);
        frag_color = vec4(c.rgb * c.a, c.a);
        return;
    }
#endif
    float coverage = 0.0;
#if HAS_KIND(0)
    if (IS_KIND(0))
        coverage = fill_coverage(rounded_box_distance(local - v_size / 2.0, v_size / 2.0, v_radii), aa);
#endif
#if HAS_KIND(1)
    if (IS_KIND(1))
        coverage = clamp(0.5 + ear_distance(local) / aa, 0.0, 1.0);
#endif
#if HAS_KIND(2)
    if (IS_KIND(2)) {
        coverage = texture(atlas, v_uv).r;
        if (v_radii.x > 0.5) {
            // Colour glyphs keep their colours and take the tint's alpha; the line's other
            // glyphs are tinted as always, under them.
            // Their picture lies in the colour texture, a quarter as tall as the atlas, at the
            // offset the instance carries.
            vec4 picture = texture(colour_atlas, v_uv * vec2(1.0, 4.0) + v_radii.yz) * v_color.a;
            float a = v_color.a * coverage;
            vec4 c = picture + vec4(v_color.rgb * a, a) * (1.0 - picture.a);
            if (clipped)
                c *= clip_coverage(aa);
            frag_color = c;
            return;
        }
    }
#endif
#if HAS_KIND(3)
    if (IS_KIND(3))
        coverage = fill_coverage(arc_distance(local), aa);
#endif
#if HAS_KIND(4)
    if (IS_KIND(4))
        coverage = fill_coverage(line_distance(local), aa);
#endif
#if HAS_KIND(5)
    if (IS_KIND(5)) {
        float stroke = max(v_stroke.x, 0.001);
        float hs = stroke / 2.0;
        vec2 half_size = max(v_size / 2.0 - hs, vec2(0.001));
        vec4 radii = max(v_radii - hs, vec4(0.0));
        float d = abs(rounded_box_distance(local - v_size / 2.0, half_size, radii)) - hs;
        coverage = clamp(0.5 - d / max(aa, v_stroke.y), 0.0, 1.0);
    }
#endif
#if HAS_KIND(6)
    if (IS_KIND(6)) {
        vec2 source = max(v_uv_rect.xy, vec2(0.001));
        float sigma = max(v_uv_rect.z, 0.001);
        float extent = max(v_uv_rect.w, 0.001);
        float d = rounded_box_distance(local - v_size / 2.0, source / 2.0, v_radii);
        float outside = max(d, 0.0);
        float ratio = outside / sigma;
        // The fade over the last point of the extent: (extent - outside) / max(aa, 1), where
        // max(aa, 1) is 1 at every scale.
        coverage = exp(-0.5 * ratio * ratio) * clamp(extent - outside, 0.0, 1.0);
    }
#endif
    if (clipped)
        coverage *= clip_coverage(aa);
    float a = v_color.a * coverage;
    frag_color = vec4(v_color.rgb * a, a);
}

void main() { f_main(); }
)GLSL";

// The same colour as the kinds' stages give at full coverage: (rgb x a, a).
const char* const solid_fragment_source = HAVREL_SHADER_VERSION R"GLSL(
precision highp float;
flat in vec4 v_color;
out vec4 frag_color;
void main() { frag_color = vec4(v_color.rgb * v_color.a, v_color.a); }
)GLSL";

static_assert(colour_texture_width == atlas_texture_size && atlas_texture_size == 4 * colour_texture_height,
    "the fragment stage scales atlas coordinates to the colour texture by (1, 4)");

// The renderer numbers its single-kind programs as kind x 2 + clip. So kind 3 with the clip is
// index 7, and its stage starts with "#define KIND 3" and "#define CLIP_MODE 1". With KIND set,
// HAS_KIND compiles only that kind's block and IS_KIND becomes a constant comparison, so no
// per-pixel test of v_kind remains. CLIP_MODE turns clipped into a constant, so the unclipped
// program never evaluates clip_coverage.
std::string instance_fragment_source(InstanceKind kind, bool clipped)
{
    // The order is required: the version line first, then each define on its own
    // newline-terminated line, then the body. int(kind) writes the enum's number as decimal text,
    // which the #if tests in the body compare.
    return std::string(HAVREL_SHADER_VERSION) + "#define KIND " + std::to_string(int(kind)) + "\n#define CLIP_MODE "
        + (clipped ? "1" : "0") + "\n" + fragment_body;
}

// For a set of kinds, KIND stays -1, so each kind whose bit is set gets its block, and every pixel
// picks one by comparing v_kind. The & 255 keeps only the eight kind bits. An instance whose kind
// is not in the set falls through every block with coverage 0 and writes transparent black.
std::string instance_fragment_source(unsigned kinds, bool clipped)
{
    // The mask is written in decimal and tested by the preprocessor. For example, kinds = 6 gives
    // "#define KIND_MASK 6", so HAS_KIND(1) is ((6 >> 1) & 1) == 1, true; HAS_KIND(2) is also true
    // and HAS_KIND(0) false. kinds_program sends a single-bit set to the one-kind program instead,
    // so it reaches this only for sets of two or more kinds, or of none.
    return std::string(HAVREL_SHADER_VERSION) + "#define KIND_MASK " + std::to_string(kinds & 255u)
        + "\n#define CLIP_MODE " + (clipped ? "1" : "0") + "\n" + fragment_body;
}

} // namespace havrel
