// Builders of instance records and uniforms.
#include "gfx/instance.h"

namespace havrel {

Uniforms make_uniforms(float viewport_width, float viewport_height, float scale, const std::optional<ShellClip>& clip)
{
    Uniforms u;
    u.viewport_scale[0] = viewport_width;
    u.viewport_scale[1] = viewport_height;
    u.viewport_scale[2] = scale;
    if (clip) {
        u.clip_origin_size[0] = clip->x;
        u.clip_origin_size[1] = clip->y;
        u.clip_origin_size[2] = clip->width;
        u.clip_origin_size[3] = clip->height;
        u.clip_shape[0] = clip->top_radius;
        u.clip_shape[1] = clip->bottom_radius;
        u.clip_shape[2] = clip->ear_offset;
        // The fourth component is the enabled flag; a draw without a clip keeps it at the default
        // 0.
        u.clip_shape[3] = 1.0f;
    }
    return u;
}

// Each kind is chosen by a half-way threshold, so a stored value that drifts slightly still
// selects its kind: 2.0 fails < 0.5 and < 1.5 and passes < 2.5, giving Glyph. NaN fails every
// comparison and falls through to Gradient.
InstanceKind kind_from_float(float kind)
{
    if (kind < 0.5f)
        return InstanceKind::RoundedRect;
    if (kind < 1.5f)
        return InstanceKind::Ear;
    if (kind < 2.5f)
        return InstanceKind::Glyph;
    if (kind < 3.5f)
        return InstanceKind::Arc;
    if (kind < 4.5f)
        return InstanceKind::Line;
    if (kind < 5.5f)
        return InstanceKind::InnerStroke;
    if (kind < 6.5f)
        return InstanceKind::Blur;
    return InstanceKind::Gradient;
}

// Sets position, size, colour and kind; radii, uv_rect and the padding stay zero unless the
// calling builder fills them.
static Instance base(QuadRect box, InstanceKind kind, Rgba color)
{
    Instance i;
    i.pos[0] = box.x;
    i.pos[1] = box.y;
    i.size[0] = box.w;
    i.size[1] = box.h;
    i.color[0] = color.r;
    i.color[1] = color.g;
    i.color[2] = color.b;
    i.color[3] = color.a;
    i.kind = float(kind);
    return i;
}

static void set4(float (&dst)[4], float a, float b, float c, float d)
{
    dst[0] = a;
    dst[1] = b;
    dst[2] = c;
    dst[3] = d;
}

// Radii go clockwise from the top-left: tl, tr, br, bl.
static void set_radii(Instance& i, CornerRadii r)
{
    set4(i.radii, r.top_left, r.top_right, r.bottom_right, r.bottom_left);
}

Instance rounded_rect_instance(QuadRect box, CornerRadii radii, Rgba fill)
{
    Instance i = base(box, InstanceKind::RoundedRect, fill);
    set_radii(i, radii);
    return i;
}

Instance ear_instance(QuadRect box, float r, float cx, float cy, float orientation, Rgba fill)
{
    Instance i = base(box, InstanceKind::Ear, fill);
    set4(i.radii, r, cx, cy, orientation);
    return i;
}

// radii stays zero here, so the colour-texture flag in radii.x is off unless the caller sets it
// afterwards.
Instance glyph_instance(QuadRect box, float u, float v, float du, float dv, Rgba tint)
{
    Instance i = base(box, InstanceKind::Glyph, tint);
    set4(i.uv_rect, u, v, du, dv);
    return i;
}

Instance arc_instance(QuadRect box, float inner, float outer, float start, float sweep, Rgba stroke)
{
    Instance i = base(box, InstanceKind::Arc, stroke);
    set4(i.radii, inner, outer, start, sweep);
    return i;
}

// Only uv_rect[0] carries the half width; the endpoints ride in radii, relative to the box's
// top-left.
Instance line_instance(QuadRect box, float ax, float ay, float bx, float by, float half_width, Rgba stroke)
{
    Instance i = base(box, InstanceKind::Line, stroke);
    set4(i.radii, ax, ay, bx, by);
    i.uv_rect[0] = half_width;
    return i;
}

// A width of 0 or less draws nothing; feather goes in uv_rect[1].
Instance inner_stroke_instance(QuadRect box, CornerRadii radii, float width, float feather, Rgba stroke)
{
    Instance i = base(box, InstanceKind::InnerStroke, stroke);
    set_radii(i, radii);
    i.uv_rect[0] = width;
    i.uv_rect[1] = feather;
    return i;
}

Instance blur_instance(
    QuadRect box, CornerRadii radii, float source_w, float source_h, float sigma, float extent, Rgba glow)
{
    Instance i = base(box, InstanceKind::Blur, glow);
    set_radii(i, radii);
    set4(i.uv_rect, source_w, source_h, sigma, extent);
    return i;
}

// The top colour travels in the colour field and the bottom colour in radii, so both fit the one
// record.
Instance gradient_instance(QuadRect box, Rgba top, Rgba bottom)
{
    Instance i = base(box, InstanceKind::Gradient, top);
    set4(i.radii, bottom.r, bottom.g, bottom.b, bottom.a);
    return i;
}

} // namespace havrel
