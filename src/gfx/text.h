// Text lines: choosing faces, shaping, measuring, and rasterising lines into the glyph atlas.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "gfx/fonts.h"
#include "gfx/glyph_atlas.h"

namespace havrel {

// One glyph of a shaped line: its index in the face and its origin in points, x from the
// line's start, y upward from the baseline.
struct PlacedGlyph {
    unsigned index = 0;
    double x = 0;
    double y = 0;
};

// Consecutive glyphs drawn with one face.
struct GlyphRun {
    const FontFace* face = nullptr;
    std::vector<PlacedGlyph> glyphs;
};

// A shaped line with its typographic bounds in points: width is the advance sum plus the
// kerning after every character; ascent and descent are the largest of the faces the line
// uses, from their unrounded font-unit metrics (descent positive).
struct LineLayout {
    double size = 0; // font size in points
    double width = 0;
    double ascent = 0;
    double descent = 0;
    std::vector<GlyphRun> runs;
};

// Whether a character is shown as an emoji by default (Unicode's Emoji_Presentation property):
// 🔔, 📌, 🔕; not ⚙ or ☰, which are text unless U+FE0F follows them.
bool emoji_presentation(char32_t c);

// The face a line starts from: the JetBrains Mono face of the weight when the typeface asks
// for it and a face of that PostScript name exists, else the system UI font at the weight.
const FontFace* line_face(FontLibrary& fonts, FontWeight weight, Typeface typeface);

// Shapes `text` (UTF-8; invalid bytes read as U+FFFD) at `size` points with `kerning` points
// added after each character (only when |kerning| > 1.1920929e-7). Characters shown as emoji
// (by default, or followed by U+FE0F; not when U+FE0E follows) are drawn by the colour emoji
// face where the library has one; characters the line's face lacks, by fallback faces. None
// when the line cannot be made: no face at all, or a size that is not a positive finite number.
std::optional<LineLayout> layout_line(
    FontLibrary& fonts, std::string_view text, FontWeight weight, Typeface typeface, float size, float kerning);

// The line's coverage: a w x h bitmap (rows top to bottom) with the baseline `descent` points
// above the bottom edge, drawn at `scale` device pixels per point. Colour glyphs are left out.
std::vector<std::uint8_t> draw_line_coverage(const LineLayout& line, std::uint32_t w, std::uint32_t h, float scale);

// Whether any run of the line is drawn with a colour face.
bool has_colour_glyphs(const LineLayout& line);

// The line's colour glyphs alone, placed as in draw_line_coverage: w x h premultiplied RGBA
// texels (4 bytes each, rows top to bottom).
std::vector<std::uint8_t> draw_line_colour(const LineLayout& line, std::uint32_t w, std::uint32_t h, float scale);

// The atlas entry of a text line drawn at `scale`, rasterised once per glyph key. Empty text,
// a line without width, a scale that is not positive, and a line wider or taller than the
// atlas (more than 1020 device pixels) give the zero entry. A scale other than the one the
// atlas holds resets the atlas first (see GlyphAtlas::set_scale).
GlyphEntry rasterize_text_line(
    GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning, float scale);

// The width in points the line takes: the rasterised width (whole device pixels / scale) when
// the line is in the atlas, else its typographic width (at least 0), cached.
float measure_text_width(GlyphAtlas& atlas, std::string_view text, FontWeight weight, float size, float kerning);

// Switches between the JetBrains Mono faces and the system UI font; a switch empties the
// caches, drops pending uploads and moves the atlas generation.
void set_typeface(GlyphAtlas& atlas, Typeface typeface);

} // namespace havrel
