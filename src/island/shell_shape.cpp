// The island shell's shape, shadows and pieces.
#include "island/shell_shape.h"

#include <algorithm>

#include "island/palette.h"

namespace havrel {

namespace {

// Every shell piece is opaque black, whatever the theme.
constexpr Rgba black { 0, 0, 0, 1 };

QuadRect inset(QuadRect r, float left, float right, float top, float bottom)
{
    return { r.x + left, r.y + top, r.w - left - right, r.h - top - bottom };
}

bool has_area(QuadRect r)
{
    return r.w > 0 && r.h > 0;
}

// Two blurred copies under the body: a wide soft one shifted down 4 points and a tight one shifted
// down 1. Each is drawn in a rectangle grown by 18 or 6 points on every side to leave room for its
// blur.
void push_shadows(std::vector<Instance>& out, QuadRect body, CornerRadii radii)
{
    if (!has_area(body))
        return;
    out.push_back(blur_instance(
        { body.x - 18, body.y + 4 - 18, body.w + 36, body.h + 36 }, radii, body.w, body.h, 6, 18, { 0, 0, 0, 0.28f }));
    out.push_back(blur_instance(
        { body.x - 6, body.y + 1 - 6, body.w + 12, body.h + 12 }, radii, body.w, body.h, 2, 6, { 0, 0, 0, 0.18f }));
}

} // namespace

ShellShape shell_shape(const IslandView& view, QuadRect shell, std::optional<float> open_progress,
    const EdgeAttachment& edges, float top_attachment)
{
    ShellShape shape;
    shape.shell = shell;
    if (open_progress) {
        const float p = *open_progress;
        // During the open animation the radii move from the closed 8/10 to the open 14/17. At p
        // 0.5 they are 11 and 13.5.
        shape.top = 8 + 6 * p;
        shape.bottom = 10 + 7 * p;
    } else if (view.is_closed()) {
        shape.top = 8;
        shape.bottom = 10;
    } else {
        shape.top = 14;
        shape.bottom = 17;
    }
    const float t = shape.top;
    const float b = shape.bottom;
    const float a = std::clamp(edges.strength, 0.0f, 1.0f);
    const float m = top_attachment;
    const bool touching = edges.touches_any();
    shape.detached_closed = view.is_closed() && !edges.top;

    // A closed island off the top edge rounds toward 16 as it attaches: with t 8 and strength 0.5
    // the radius is 12. Without a touched edge, an open island's top radius grows only once m
    // passes 0.5: m 0.75 gives 0.5 × t.
    if (touching)
        shape.top_radius = shape.detached_closed ? t + a * (16 - t) : t;
    else
        shape.top_radius = shape.detached_closed ? t + m * (16 - t) : std::clamp(2 * m - 1, 0.0f, 1.0f) * t;
    shape.bottom_radius = shape.detached_closed && !edges.bottom ? b + (16 - b) * (touching ? a : m) : b;

    // Corners on a touched edge shrink with the strength; at full strength they are square.
    const float square = 1 - a;
    const float tr = shape.top_radius;
    const float br = shape.bottom_radius;
    shape.corners = {
        tr * (edges.top || edges.left ? square : 1),
        tr * (edges.top || edges.right ? square : 1),
        br * (edges.bottom || edges.right ? square : 1),
        br * (edges.bottom || edges.left ? square : 1),
    };

    const bool across = edges.top || edges.bottom;
    const bool along = edges.left || edges.right;
    // Touching the top or bottom insets the sides by t, and touching a side insets the top and
    // bottom. Otherwise the pulls apply, with negative pulls taken as 0. A positive edge width or
    // height then replaces the computed size.
    shape.attached
        = inset(shell, across ? t : std::max(edges.pull_left, 0.0f), across ? t : std::max(edges.pull_right, 0.0f),
            along ? t : std::max(edges.pull_top, 0.0f), along ? t : std::max(edges.pull_bottom, 0.0f));
    if (edges.width > 0)
        shape.attached.w = edges.width;
    if (edges.height > 0)
        shape.attached.h = edges.height;

    const float t0 = std::max(t, 0.0f);
    // The body gets the same t inset on the touched axis; the strips and ears below fill the band
    // between the body and the shell.
    shape.body = touching ? inset(shell, across ? t0 : 0, across ? t0 : 0, along ? t0 : 0, along ? t0 : 0) : shell;
    return shape;
}

void push_shell(std::vector<Instance>& out, const ShellShape& shape, const EdgeAttachment& edges, bool green_screen)
{
    // Without a touched edge the body is the shell and its corners are T' and B'.
    if (!green_screen)
        push_shadows(out, shape.body, shape.corners);
    push_shell_pieces(out, shape, edges);
}

void push_shell_pieces(std::vector<Instance>& out, const ShellShape& shape, const EdgeAttachment& edges)
{
    const QuadRect shell = shape.shell;
    // With no touched edge the shell is one shape with top and bottom radii, and the squared
    // `corners` are not used.
    if (!edges.touches_any()) {
        const CornerRadii radii { shape.top_radius, shape.top_radius, shape.bottom_radius, shape.bottom_radius };
        out.push_back(rounded_rect_instance(shell, radii, black));
        return;
    }
    const QuadRect body = shape.body;
    if (has_area(body))
        out.push_back(rounded_rect_instance(body, shape.corners, black));

    const float t0 = std::max(shape.top, 0.0f);
    const bool along = edges.left || edges.right;
    const bool across = edges.top || edges.bottom;
    const float right = shell.x + shell.w;
    const float bottom = shell.y + shell.h;
    // Along a touched edge, when a side is touched too, a strip fills the inset band between the
    // body and the shell.
    if (edges.top && along)
        out.push_back(rounded_rect_instance({ body.x, shell.y, body.w, t0 }, {}, black));
    if (edges.bottom && along)
        out.push_back(rounded_rect_instance({ body.x, bottom - t0, body.w, t0 }, {}, black));
    if (edges.left && across)
        out.push_back(rounded_rect_instance({ shell.x, body.y, t0, body.h }, {}, black));
    if (edges.right && across)
        out.push_back(rounded_rect_instance({ right - t0, body.y, t0, body.h }, {}, black));

    // Where two touched edges meet, a square fills the corner that the two strips leave open.
    if (edges.top && edges.left)
        out.push_back(rounded_rect_instance({ shell.x, shell.y, t0, t0 }, {}, black));
    if (edges.top && edges.right)
        out.push_back(rounded_rect_instance({ right - t0, shell.y, t0, t0 }, {}, black));
    if (edges.bottom && edges.left)
        out.push_back(rounded_rect_instance({ shell.x, bottom - t0, t0, t0 }, {}, black));
    if (edges.bottom && edges.right)
        out.push_back(rounded_rect_instance({ right - t0, bottom - t0, t0, t0 }, {}, black));

    // The ear size scales with the strength and stays within 0..t0. `!(e > 0)` also stops on NaN.
    const float e = std::min(std::max(shape.top * std::clamp(edges.strength, 0.0f, 1.0f), 0.0f), t0);
    if (!(e > 0))
        return;
    bool first = true;
    // Orientations 0 to 7 name the edge and the side of each ear. Only the first ear pushed gets
    // cx = e.
    const auto ear = [&](float x, float y, float orientation) {
        // The first ear carries cx = e, so the shader keeps its orientation 0 (a left flare).
        out.push_back(ear_instance({ x, y, e, e }, e, first ? e : 0, 0, orientation, black));
        first = false;
    };
    const float body_right = body.x + body.w;
    const float body_bottom = body.y + body.h;
    if (edges.top) {
        if (!edges.left)
            ear(body.x - e, shell.y, 0);
        if (!edges.right)
            ear(body_right, shell.y, 1);
    }
    if (edges.bottom) {
        if (!edges.left)
            ear(body.x - e, bottom - e, 2);
        if (!edges.right)
            ear(body_right, bottom - e, 3);
    }
    if (edges.left) {
        if (!edges.top)
            ear(shell.x, body.y - e, 4);
        if (!edges.bottom)
            ear(shell.x, body_bottom, 5);
    }
    if (edges.right) {
        if (!edges.top)
            ear(right - e, body.y - e, 6);
        if (!edges.bottom)
            ear(right - e, body_bottom, 7);
    }
}

ShellClip shell_clip(const ShellShape& shape)
{
    // The clip uses the attached rectangle and the unsquared top and bottom radii.
    return { shape.attached.x, shape.attached.y, shape.attached.w, shape.attached.h, shape.top_radius,
        shape.bottom_radius, 0 };
}

void list_button_icon(std::vector<Instance>& out, PointF top_left, bool dark, bool hovered, float reveal)
{
    // Every alpha is scaled by the reveal, so at 0 the icon is present but invisible.
    const float r = std::clamp(reveal, 0.0f, 1.0f);
    const float d = island_ink(dark);
    const float k = dark ? (hovered ? 0.24f : 0.16f) : (hovered ? 0.18f : 0.12f);
    const float bar = dark ? (hovered ? 0.68f : 0.46f) : (hovered ? 0.58f : 0.38f);
    out.push_back(rounded_rect_instance({ top_left.x, top_left.y, 22, 22 }, CornerRadii::all(7), { d, d, d, r * k }));
    // Three 10-point bars, 4 points apart, inside the 22-point backing.
    for (float y : { 6.0f, 10.0f, 14.0f }) {
        out.push_back(rounded_rect_instance(
            { top_left.x + 6, top_left.y + y, 10, 1.4f }, CornerRadii::all(0.7f), { d, d, d, r * bar }));
    }
}

} // namespace havrel
