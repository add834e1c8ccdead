// Text lines: choosing faces, shaping, measuring, and rasterising lines into the glyph atlas.
#include "gfx/text.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>
#include <hb.h>

#include "common/unicode.h"
#include "gfx/coverage_canvas.h"

namespace havrel {

// Kerning at or below this magnitude is no kerning (f32 epsilon).
static constexpr double kerning_epsilon = 1.1920929e-7;

const FontFace* line_face(FontLibrary& fonts, FontWeight weight, Typeface typeface)
{
    if (typeface == Typeface::JetBrainsMono) {
        if (const FontFace* face = fonts.face_named(jetbrains_mono_postscript_name(weight)))
            return face;
    }
    return fonts.system_ui_font(weight);
}

static std::vector<char32_t> decode_text(std::string_view text)
{
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
        chars.push_back(decode_utf8(text, pos).value_or(U'\uFFFD'));
    return chars;
}

// Marks, joiners and variation selectors stay with the face of the character before them.
static bool joins_previous(char32_t c)
{
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), hb_codepoint_t(c))) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
        return true;
    default:
        return false;
    }
}

std::optional<LineLayout> layout_line(
    FontLibrary& fonts, std::string_view text, FontWeight weight, Typeface typeface, float size, float kerning)
{
    if (!(size > 0) || !std::isfinite(size))
        return std::nullopt;
    const FontFace* primary = line_face(fonts, weight, typeface);
    if (!primary)
        return std::nullopt;
    const std::vector<char32_t> chars = decode_text(text);
    std::vector<const FontFace*> faces(chars.size(), primary);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i > 0 && joins_previous(chars[i]))
            faces[i] = faces[i - 1];
        else if (!primary->has_char(chars[i]))
            faces[i] = fonts.fallback_face(chars[i], weight);
        if (!faces[i])
            faces[i] = primary; // nothing has it: the face's missing-glyph box
    }

    const double extra = std::abs(double(kerning)) > kerning_epsilon ? double(kerning) : 0.0;
    LineLayout line;
    line.size = size;
    double pen = 0;
    hb_buffer_t* buffer = hb_buffer_create();
    for (std::size_t start = 0; start < chars.size();) {
        std::size_t end = start + 1;
        while (end < chars.size() && faces[end] == faces[start])
            ++end;
        const FontFace* face = faces[start];
        const double to_points = double(size) / face->units_per_em();
        line.ascent = std::max(line.ascent, face->ascender() * to_points);
        line.descent = std::max(line.descent, -face->descender() * to_points);

        hb_buffer_reset(buffer);
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(chars.data()), int(chars.size()),
            unsigned(start), int(end - start));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(face->shaper(), buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
        GlyphRun run;
        run.face = face;
        run.glyphs.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            run.glyphs.push_back(PlacedGlyph {
                info[i].codepoint, pen + position[i].x_offset * to_points, position[i].y_offset * to_points });
            pen += position[i].x_advance * to_points;
            if (i + 1 == count || info[i + 1].cluster != info[i].cluster)
                pen += extra;
        }
        line.runs.push_back(std::move(run));
        start = end;
    }
    hb_buffer_destroy(buffer);
    line.width = pen;
    return line;
}

std::vector<std::uint8_t> draw_line_coverage(const LineLayout& line, std::uint32_t w, std::uint32_t h, float scale)
{
    CoverageCanvas canvas(w, h);
    cairo_t* cr = canvas.context();
    cairo_scale(cr, scale, scale);
    // Outlines at their exact fractional positions, unhinted, as the line was measured.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_set_font_size(cr, line.size);

    const double baseline = double(h) / scale - line.descent;
    std::vector<cairo_glyph_t> glyphs;
    for (const GlyphRun& run : line.runs) {
        glyphs.clear();
        for (const PlacedGlyph& glyph : run.glyphs)
            glyphs.push_back(cairo_glyph_t { glyph.index, glyph.x, baseline - glyph.y });
        cairo_set_font_face(cr, run.face->drawing());
        if (run.face->has_colour()) {
            cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
        } else {
            // One path for the whole run: overlapping outlines (marks, ligature parts) add no
            // extra coverage under the non-zero rule.
            cairo_glyph_path(cr, glyphs.data(), int(glyphs.size()));
            cairo_fill(cr);
        }
    }
    return canvas.coverage();
}

GlyphEntry rasterize_text_line(
    GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning, float scale)
{
    if (text.empty() || !(scale > 0) || !std::isfinite(scale))
        return {};
    atlas.set_scale(scale);
    const GlyphKey key = text_glyph_key(text, weight, size, kerning, atlas.typeface());
    if (const GlyphEntry* cached = atlas.find_entry(key))
        return *cached;
    std::optional<LineLayout> line = layout_line(atlas.fonts(), text, weight, atlas.typeface(), size, kerning);
    if (!line || !(line->width > 0)) {
        atlas.store_entry(key, {});
        return {};
    }
    const double w = std::max(std::ceil(line->width * scale), 1.0);
    const double h = std::max(std::ceil((line->ascent + line->descent) * scale), 1.0);
    if (!(w <= atlas_max_extent) || !(h <= atlas_max_extent)) {
        // Refused: it cannot be placed inside the texture. Measuring still sees its width.
        atlas.store_width(key, float(line->width));
        return {};
    }
    std::vector<std::uint8_t> coverage = draw_line_coverage(*line, std::uint32_t(w), std::uint32_t(h), scale);
    return atlas.insert(key, std::uint32_t(w), std::uint32_t(h), std::move(coverage), float(line->ascent));
}

float measure_text_width(GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning)
{
    if (text.empty())
        return 0;
    const GlyphKey key = text_glyph_key(text, weight, size, kerning, atlas.typeface());
    if (const GlyphEntry* cached = atlas.find_entry(key))
        return cached->width;
    if (std::optional<float> width = atlas.find_width(key))
        return *width;
    std::optional<LineLayout> line = layout_line(atlas.fonts(), text, weight, atlas.typeface(), size, kerning);
    const float width = line ? float(std::max(line->width, 0.0)) : 0.0f;
    atlas.store_width(key, width);
    return width;
}

void set_typeface(GlyphAtlas& atlas, Typeface typeface)
{
    atlas.set_typeface(typeface);
}

} // namespace havrel
