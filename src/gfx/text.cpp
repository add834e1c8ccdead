// Text lines: choosing faces, shaping, measuring, and rasterising lines into the glyph atlas.
#include "gfx/text.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <cairo.h>
#include <hb.h>

#include "common/unicode.h"
#include "gfx/coverage_canvas.h"

namespace havrel {

// Kerning at or below this magnitude is no kerning (f32 epsilon).
static constexpr double kerning_epsilon = 1.1920929e-7;

namespace {

// Unicode 15's Emoji_Presentation ranges (emoji-data.txt), first and last code points.
constexpr std::pair<char32_t, char32_t> emoji_presentation_ranges[] = {
    { 0x231A, 0x231B },
    { 0x23E9, 0x23EC },
    { 0x23F0, 0x23F0 },
    { 0x23F3, 0x23F3 },
    { 0x25FD, 0x25FE },
    { 0x2614, 0x2615 },
    { 0x2648, 0x2653 },
    { 0x267F, 0x267F },
    { 0x2693, 0x2693 },
    { 0x26A1, 0x26A1 },
    { 0x26AA, 0x26AB },
    { 0x26BD, 0x26BE },
    { 0x26C4, 0x26C5 },
    { 0x26CE, 0x26CE },
    { 0x26D4, 0x26D4 },
    { 0x26EA, 0x26EA },
    { 0x26F2, 0x26F3 },
    { 0x26F5, 0x26F5 },
    { 0x26FA, 0x26FA },
    { 0x26FD, 0x26FD },
    { 0x2705, 0x2705 },
    { 0x270A, 0x270B },
    { 0x2728, 0x2728 },
    { 0x274C, 0x274C },
    { 0x274E, 0x274E },
    { 0x2753, 0x2755 },
    { 0x2757, 0x2757 },
    { 0x2795, 0x2797 },
    { 0x27B0, 0x27B0 },
    { 0x27BF, 0x27BF },
    { 0x2B1B, 0x2B1C },
    { 0x2B50, 0x2B50 },
    { 0x2B55, 0x2B55 },
    { 0x1F004, 0x1F004 },
    { 0x1F0CF, 0x1F0CF },
    { 0x1F18E, 0x1F18E },
    { 0x1F191, 0x1F19A },
    { 0x1F1E6, 0x1F1FF },
    { 0x1F201, 0x1F201 },
    { 0x1F21A, 0x1F21A },
    { 0x1F22F, 0x1F22F },
    { 0x1F232, 0x1F236 },
    { 0x1F238, 0x1F23A },
    { 0x1F250, 0x1F251 },
    { 0x1F300, 0x1F320 },
    { 0x1F32D, 0x1F335 },
    { 0x1F337, 0x1F37C },
    { 0x1F37E, 0x1F393 },
    { 0x1F3A0, 0x1F3CA },
    { 0x1F3CF, 0x1F3D3 },
    { 0x1F3E0, 0x1F3F0 },
    { 0x1F3F4, 0x1F3F4 },
    { 0x1F3F8, 0x1F43E },
    { 0x1F440, 0x1F440 },
    { 0x1F442, 0x1F4FC },
    { 0x1F4FF, 0x1F53D },
    { 0x1F54B, 0x1F54E },
    { 0x1F550, 0x1F567 },
    { 0x1F57A, 0x1F57A },
    { 0x1F595, 0x1F596 },
    { 0x1F5A4, 0x1F5A4 },
    { 0x1F5FB, 0x1F64F },
    { 0x1F680, 0x1F6C5 },
    { 0x1F6CC, 0x1F6CC },
    { 0x1F6D0, 0x1F6D2 },
    { 0x1F6D5, 0x1F6D7 },
    { 0x1F6DC, 0x1F6DF },
    { 0x1F6EB, 0x1F6EC },
    { 0x1F6F4, 0x1F6FC },
    { 0x1F7E0, 0x1F7EB },
    { 0x1F7F0, 0x1F7F0 },
    { 0x1F90C, 0x1F93A },
    { 0x1F93C, 0x1F945 },
    { 0x1F947, 0x1F9FF },
    { 0x1FA70, 0x1FA7C },
    { 0x1FA80, 0x1FA88 },
    { 0x1FA90, 0x1FABD },
    { 0x1FABF, 0x1FAC5 },
    { 0x1FACE, 0x1FADB },
    { 0x1FAE0, 0x1FAE8 },
    { 0x1FAF0, 0x1FAF8 },
};

// The two variation selectors that override a character's default presentation in layout_line: the
// text one keeps an emoji-by-default character in the line's faces, and the emoji one sends any
// other character to the emoji face.
constexpr char32_t text_selector = 0xFE0E;
constexpr char32_t emoji_selector = 0xFE0F;

} // namespace

// Binary search over the ranges, which must stay sorted by first code point and must not overlap.
// upper_bound finds the first range starting above c, so only the range before it can hold c. For
// c = 0x23F1, the search stops at {0x23F3, 0x23F3}; the range before is {0x23F0, 0x23F0}, and
// 0x23F1 > 0x23F0 gives false. A c below the first range leaves `at` at the beginning, which also
// gives false.
bool emoji_presentation(char32_t c)
{
    const auto* end = std::end(emoji_presentation_ranges);
    const auto* at = std::upper_bound(std::begin(emoji_presentation_ranges), end, c,
        [](char32_t value, const std::pair<char32_t, char32_t>& range) { return value < range.first; });
    return at != std::begin(emoji_presentation_ranges) && c <= std::prev(at)->second;
}

// The named face is looked up only for the mono typeface. A missing face of that name falls back
// to the system UI font at the same weight, so the result is null only when that font is missing
// too.
const FontFace* line_face(FontLibrary& fonts, FontWeight weight, Typeface typeface)
{
    if (typeface == Typeface::JetBrainsMono) {
        if (const FontFace* face = fonts.face_named(jetbrains_mono_postscript_name(weight)))
            return face;
    }
    return fonts.system_ui_font(weight);
}

// Each scalar takes at least one byte, so text.size() is an upper bound on the count. The loop
// relies on decode_utf8 moving pos forward on every call, failed decodes included; each failure
// adds one U+FFFD.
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
    // Nonspacing, spacing and enclosing marks and format characters (such as zero-width joiners)
    // count as joining. layout_line checks this before emoji and fallback choice, so a combining
    // sequence is never split across faces.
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
    // The negated test also rejects NaN, for which every comparison is false.
    if (!(size > 0) || !std::isfinite(size))
        return std::nullopt;
    const FontFace* primary = line_face(fonts, weight, typeface);
    if (!primary)
        return std::nullopt;
    const std::vector<char32_t> chars = decode_text(text);
    // Every character starts with the primary face; the loop below changes only the characters
    // that need another face.
    std::vector<const FontFace*> faces(chars.size(), primary);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Past the last character, next is 0, which matches neither selector, so each character
        // keeps its default presentation.
        const char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        // An emoji-by-default character stays emoji unless U+FE0E follows it; any other character
        // becomes emoji only when U+FE0F follows it. So ⚙ followed by U+FE0F is emoji, and 🔔
        // followed by U+FE0E is text.
        const bool as_emoji = emoji_presentation(chars[i]) ? next != text_selector : next == emoji_selector;
        const FontFace* emoji = nullptr;
        // The first character cannot join, since it has nothing before it. A joining character
        // takes its predecessor's face even when that face lacks it, so the whole cluster is
        // shaped in one run.
        if (i > 0 && joins_previous(chars[i]))
            faces[i] = faces[i - 1];
        else if (as_emoji && (emoji = fonts.emoji_face(chars[i])) != nullptr)
            faces[i] = emoji;
        else if (!primary->has_char(chars[i]))
            faces[i] = fonts.fallback_face(chars[i], weight);
        // Only the fallback branch can leave a null face. The emoji branch assigns only non-null
        // faces, and the join branch copies a face that this same loop already made non-null.
        if (!faces[i])
            faces[i] = primary; // nothing has it: the face's missing-glyph box
    }

    // Kerning within float epsilon of zero is treated as none, so rounding noise adds no width.
    const double extra = std::abs(double(kerning)) > kerning_epsilon ? double(kerning) : 0.0;
    LineLayout line;
    line.size = size;
    double pen = 0;
    hb_buffer_t* buffer = hb_buffer_create();
    // Runs are maximal stretches of equal faces: faces [P, P, E, P] give three runs, [0,2), [2,3)
    // and [3,4). The pen carries on across runs, so glyph x values are measured from the line's
    // start.
    for (std::size_t start = 0; start < chars.size();) {
        std::size_t end = start + 1;
        while (end < chars.size() && faces[end] == faces[start])
            ++end;
        const FontFace* face = faces[start];
        // The factor from font units to points. At 12 pt on a face with 2048 units per em, it is
        // about 0.00586, so an advance of 1229 units becomes about 7.2 pt.
        const double to_points = double(size) / face->units_per_em();
        // The line's bounds are the largest over the faces of its runs, not just the primary face.
        // The descender is negative in font units, so it is negated to make descent positive.
        line.ascent = std::max(line.ascent, face->ascender() * to_points);
        line.descent = std::max(line.descent, -face->descender() * to_points);

        hb_buffer_reset(buffer);
        // The whole text is passed as context, but only the items start..end are shaped. Shaping
        // can then still see the characters on both sides of a face change.
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(chars.data()), int(chars.size()),
            unsigned(start), int(end - start));
        // Direction, script and language are guessed per run from its own characters, because the
        // buffer is reset for each run.
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(face->shaper(), buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        // Both calls report the same count; the info and position arrays pair by index.
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
        GlyphRun run;
        run.face = face;
        run.glyphs.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            // Offsets shift a glyph without moving the pen; only x_advance moves it. Both are
            // scaled from font units to points.
            run.glyphs.push_back(PlacedGlyph {
                info[i].codepoint, pen + position[i].x_offset * to_points, position[i].y_offset * to_points });
            pen += position[i].x_advance * to_points;
            // The extra spacing is added once per cluster, after its last glyph. A cluster made
            // from several characters, such as a ligature, therefore gets one share of the
            // spacing.
            if (i + 1 == count || info[i + 1].cluster != info[i].cluster)
                pen += extra;
        }
        line.runs.push_back(std::move(run));
        start = end;
    }
    hb_buffer_destroy(buffer);
    // The width includes the spacing after the last cluster. Negative kerning can bring it to zero
    // or below, which callers treat as no width.
    line.width = pen;
    return line;
}

namespace {

// Sets up a canvas's context for a line: points, unhinted outlines at their exact fractional
// positions as the line was measured. Returns the baseline's y in points.
double prepare_line_context(cairo_t* cr, const LineLayout& line, std::uint32_t h, float scale)
{
    // After this scale, the context is in points: one point covers `scale` device pixels.
    cairo_scale(cr, scale, scale);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_set_font_size(cr, line.size);
    // The canvas height in points minus the descent. For h = 30 px at scale 2, that is 15 pt; with
    // a descent of 3 pt, the baseline sits at y = 12.
    return double(h) / scale - line.descent;
}

std::vector<cairo_glyph_t> run_glyphs(const GlyphRun& run, double baseline)
{
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(run.glyphs.size());
    for (const PlacedGlyph& glyph : run.glyphs)
        glyphs.push_back(cairo_glyph_t { glyph.index, glyph.x, baseline - glyph.y });
    return glyphs;
}

} // namespace

bool has_colour_glyphs(const LineLayout& line)
{
    // Decided per run's face: a single run drawn with a colour face makes the whole line need a
    // colour bitmap.
    return std::any_of(line.runs.begin(), line.runs.end(), [](const GlyphRun& run) { return run.face->has_colour(); });
}

std::vector<std::uint8_t> draw_line_colour(const LineLayout& line, std::uint32_t w, std::uint32_t h, float scale)
{
    // Uses the same size, scale and baseline as draw_line_coverage, so the two bitmaps line up
    // texel for texel when they are combined.
    ColourCanvas canvas(w, h);
    cairo_t* cr = canvas.context();
    const double baseline = prepare_line_context(cr, line, h, scale);
    for (const GlyphRun& run : line.runs) {
        // Runs in plain faces are left to the coverage bitmap; each glyph is drawn in only one of
        // the two bitmaps.
        if (!run.face->has_colour())
            continue;
        const std::vector<cairo_glyph_t> glyphs = run_glyphs(run, baseline);
        cairo_set_font_face(cr, run.face->drawing());
        cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
    }
    return canvas.rgba();
}

std::vector<std::uint8_t> draw_line_coverage(const LineLayout& line, std::uint32_t w, std::uint32_t h, float scale)
{
    CoverageCanvas canvas(w, h);
    cairo_t* cr = canvas.context();
    const double baseline = prepare_line_context(cr, line, h, scale);
    for (const GlyphRun& run : line.runs) {
        // Colour glyphs are drawn apart, in their colours (draw_line_colour).
        if (run.face->has_colour())
            continue;
        const std::vector<cairo_glyph_t> glyphs = run_glyphs(run, baseline);
        cairo_set_font_face(cr, run.face->drawing());
        // One path for the whole run: overlapping outlines (marks, ligature parts) add no
        // extra coverage under the non-zero rule.
        cairo_glyph_path(cr, glyphs.data(), int(glyphs.size()));
        // Filling per run lets each run set its own font face first. Overlap between different
        // runs can still add coverage.
        cairo_fill(cr);
    }
    return canvas.coverage();
}

GlyphEntry rasterize_text_line(
    GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning, float scale)
{
    // The negated test rejects NaN, and isfinite rejects infinity. Either one would make the pixel
    // sizes below meaningless.
    if (text.empty() || !(scale > 0) || !std::isfinite(scale))
        return {};
    // Set before the key lookup, so a cached entry from another scale is never returned.
    atlas.set_scale(scale);
    const GlyphKey key = text_glyph_key(text, weight, size, kerning, atlas.typeface());
    // Cached zero entries are returned too, so a line that failed once is not laid out again.
    if (const GlyphEntry* cached = atlas.find_entry(key))
        return *cached;
    std::optional<LineLayout> line = layout_line(atlas.fonts(), text, weight, atlas.typeface(), size, kerning);
    // A failed or widthless line stores the zero entry, so later calls find it in the cache.
    if (!line || !(line->width > 0)) {
        atlas.store_entry(key, {});
        return {};
    }
    // Both sides are rounded up to whole device pixels, with at least one. A width of 10.3 pt at
    // scale 2 gives ceil(20.6) = 21 px.
    const double w = std::max(std::ceil(line->width * scale), 1.0);
    const double h = std::max(std::ceil((line->ascent + line->descent) * scale), 1.0);
    // The negated comparisons also refuse NaN sizes.
    if (!(w <= atlas_max_extent) || !(h <= atlas_max_extent)) {
        // Refused: it cannot be placed inside the texture. Measuring still sees its width.
        atlas.store_width(key, float(line->width));
        return {};
    }
    std::vector<std::uint8_t> coverage = draw_line_coverage(*line, std::uint32_t(w), std::uint32_t(h), scale);
    std::vector<std::uint8_t> colour;
    // The colour bitmap is drawn only when some run needs it; otherwise it stays empty.
    if (has_colour_glyphs(*line))
        colour = draw_line_colour(*line, std::uint32_t(w), std::uint32_t(h), scale);
    // The ascent in points goes with the bitmap, so a caller can place the baseline relative to
    // its top.
    return atlas.insert(
        key, std::uint32_t(w), std::uint32_t(h), std::move(coverage), float(line->ascent), std::move(colour));
}

float measure_text_width(GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning)
{
    // Empty text is 0 without a lookup or a stored width.
    if (text.empty())
        return 0;
    const GlyphKey key = text_glyph_key(text, weight, size, kerning, atlas.typeface());
    // An entry's width takes precedence over a stored typographic width, so measurement matches
    // what was drawn.
    if (const GlyphEntry* cached = atlas.find_entry(key))
        return cached->width;
    if (std::optional<float> width = atlas.find_width(key))
        return *width;
    std::optional<LineLayout> line = layout_line(atlas.fonts(), text, weight, atlas.typeface(), size, kerning);
    // A line that cannot be laid out measures 0, and that 0 is cached like any other width.
    // Negative widths from kerning are clamped to 0.
    const float width = line ? float(std::max(line->width, 0.0)) : 0.0f;
    atlas.store_width(key, width);
    return width;
}

void set_typeface(GlyphAtlas& atlas, Typeface typeface)
{
    // The typeface is part of every glyph key, so lines cached under the other typeface are never
    // mixed in.
    atlas.set_typeface(typeface);
}

} // namespace havrel
