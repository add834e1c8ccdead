// The kinds sheet.
#include "support/kinds_sheet.h"

#include <numbers>

namespace havrel::testing {

AtlasUpload odd_width_glyph_upload(std::uint32_t x, std::uint32_t y)
{
    // A frame with a diagonal: a wrong row stride shears the diagonal and breaks the frame.
    static const char* const rows[] = {
        "#############",
        "#.....+....##",
        "#....+....#.#",
        "#...+....#..#",
        "#..+....#...#",
        "#.+....#....#",
        "#+....#.....#",
        "#....#......#",
        "#############",
    };
    AtlasUpload upload { x, y, 13, 9, {} };
    for (const char* row : rows)
        for (int c = 0; c < 13; ++c)
            upload.bytes.push_back(row[c] == '#' ? 255 : row[c] == '+' ? 128 : 0);
    return upload;
}

KindsSheet make_kinds_sheet()
{
    constexpr float pi = std::numbers::pi_v<float>;
    KindsSheet sheet;
    sheet.width = 400;
    sheet.height = 224;
    auto& out = sheet.unclipped;

    const Rgba panel { 0.07f, 0.07f, 0.09f, 1 };
    const Rgba tile { 0.2f, 0.2f, 0.25f, 1 };
    const Rgba white { 0.95f, 0.95f, 0.95f, 1 };
    out.push_back(rounded_rect_instance({ 6, 6, 388, 212 }, CornerRadii::all(16), panel));

    // Ears: orientations 0..7, then orientation 0 with cx <= r/2, which draws as 1.
    for (int i = 0; i < 9; ++i) {
        const float x = 16 + float(i) * 41;
        out.push_back(rounded_rect_instance({ x, 16, 32, 32 }, {}, tile));
        const bool flipped_zero = i == 8;
        out.push_back(
            ear_instance({ x, 16, 32, 32 }, 32, flipped_zero ? 0 : 32, 0, flipped_zero ? 0 : float(i), white));
    }

    // Rounded rectangles, premultiplied blending, glyphs, blur, gradient.
    out.push_back(rounded_rect_instance({ 16, 60, 44, 30 }, {}, { 0.9f, 0.2f, 0.2f, 1 }));
    out.push_back(rounded_rect_instance({ 70.25f, 60.5f, 44, 30 }, { 0, 6, 15, 3 }, { 0.2f, 0.8f, 0.3f, 1 }));
    out.push_back(rounded_rect_instance({ 124, 60, 40, 30 }, CornerRadii::all(2), { 0.2f, 0.4f, 1, 1 }));
    out.push_back(rounded_rect_instance({ 140, 56, 36, 36 }, CornerRadii::all(18), { 1, 0.85f, 0.1f, 0.5f }));
    const float u = 2.0f / 1024;
    const float v = 2.0f / 1024;
    const float du = 13.0f / 1024;
    const float dv = 9.0f / 1024;
    out.push_back(glyph_instance({ 182, 58, 52, 36 }, u, v, du, dv, white));
    out.push_back(glyph_instance({ 240, 62, 26, 18 }, u, v, du, dv, { 1, 0.6f, 0.2f, 1 }));
    out.push_back(blur_instance({ 276, 52, 48, 48 }, CornerRadii::all(4), 20, 20, 4, 14, { 0.3f, 0.7f, 1, 0.9f }));
    out.push_back(rounded_rect_instance({ 290, 66, 20, 20 }, CornerRadii::all(4), { 0.3f, 0.7f, 1, 1 }));
    out.push_back(gradient_instance({ 336, 52, 44, 56 }, { 1, 0.55f, 0.1f, 1 }, { 0.1f, 0.2f, 0.9f, 0 }));

    // Arcs: sweep 0 (a dot), a quarter, a half, three quarters, above 2 pi (a ring), a thin one.
    const Rgba arc_color { 0.35f, 0.9f, 0.55f, 1 };
    const float sweeps[][2] = { { -pi / 2, 0 }, { -pi / 2, pi / 2 }, { 0, pi }, { pi / 4, 1.5f * pi }, { 0, 7 } };
    for (int i = 0; i < 5; ++i)
        out.push_back(arc_instance({ 16 + float(i) * 50, 118, 44, 44 }, 12, 19, sweeps[i][0], sweeps[i][1], arc_color));
    out.push_back(arc_instance({ 266, 118, 44, 44 }, 16, 17.5f, 1, 5, white));

    // Lines: a thick diagonal and a hairline.
    out.push_back(line_instance({ 318, 118, 62, 44 }, 4, 4, 58, 40, 2, { 1, 0.8f, 0.3f, 1 }));
    out.push_back(line_instance({ 318, 118, 62, 44 }, 4, 22, 58, 22, 0.25f, white));

    // Inner strokes: 0.3 pt (one device pixel), a 2 pt pill, a feathered 3 pt one, and a
    // zero-width border over its fill, which must draw nothing.
    out.push_back(inner_stroke_instance({ 16.2f, 176.3f, 60, 34 }, CornerRadii::all(8), 0.3f, 0, white));
    out.push_back(inner_stroke_instance({ 86, 176, 60, 34 }, CornerRadii::all(17), 2, 0, { 0.25f, 0.6f, 1, 1 }));
    out.push_back(inner_stroke_instance({ 156.4f, 176.6f, 60, 34 }, { 0, 10, 0, 10 }, 3, 1.5f, { 1, 0.4f, 0.6f, 1 }));
    out.push_back(rounded_rect_instance({ 226, 176, 30, 34 }, CornerRadii::all(6), { 0.15f, 0.15f, 0.18f, 1 }));
    out.push_back(inner_stroke_instance({ 226, 176, 30, 34 }, CornerRadii::all(6), 0, 0, { 1, 0, 0, 1 }));

    // The clip: 120 x 40 with radii 30, which the shader limits to 20 (a pill). Its square
    // bounds are outlined in the unclipped list for comparison.
    sheet.clip = ShellClip { 266, 170, 120, 40, 30, 30, 0 };
    out.push_back(inner_stroke_instance({ 266, 170, 120, 40 }, {}, 1, 0, { 0.4f, 0.4f, 0.45f, 1 }));
    sheet.clipped.push_back(gradient_instance({ 258, 162, 136, 56 }, { 0.9f, 0.9f, 0.2f, 1 }, { 0.9f, 0.2f, 0.6f, 1 }));
    sheet.clipped.push_back(rounded_rect_instance({ 300, 160, 20, 60 }, {}, { 0.2f, 0.4f, 1, 1 }));
    sheet.clipped.push_back(line_instance({ 256, 164, 140, 52 }, 4, 4, 136, 48, 3, white));

    sheet.atlas.push(odd_width_glyph_upload(2, 2));
    return sheet;
}

} // namespace havrel::testing
