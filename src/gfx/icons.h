// Path icons: SVG path data parsed into segments and rasterised into the glyph atlas at 11 pt.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/glyph_atlas.h"

namespace havrel {

inline constexpr float path_icon_height = 11.0f;

// An icon drawn from SVG path strings (y downward) inside its view box.
struct PathIcon {
    std::string name;
    std::vector<std::string> paths;
    float view_x = 0;
    float view_y = 0;
    float view_width = 0;
    float view_height = 0;
};

// The two provider marks of the usage meters: "claude" (view box 0 0 1200 1200) and
// "codex-openai" (view box 0 0 41 41), one path each.
const PathIcon& claude_icon();
const PathIcon& codex_openai_icon();

enum class PathVerb : std::uint8_t { MoveTo, LineTo, CurveTo, Close };

// Absolute coordinates. MoveTo and LineTo use (x, y) in points[0..1]; CurveTo uses the two
// control points and the end point, points[0..5]; Close uses none.
struct PathSegment {
    PathVerb verb = PathVerb::MoveTo;
    std::array<double, 6> points {};

    bool operator==(const PathSegment&) const = default;
};

struct ParsedPath {
    std::vector<PathSegment> segments;
    bool has_move = false; // only a path with a move-to is filled
};

// Reads the commands M m L l H h V v C c Z z and their numbers; whitespace and "," separate.
// Any other character is skipped where no number can be read from it, so the numbers of an
// unknown command continue the command before it. Parsing of the string ends at numbers
// before the first command, at a command with too few numbers, and at a number straight
// after Z or z; what was read until then is kept. Drawing segments before the first move-to
// have no current point and are left out.
ParsedPath parse_svg_path(std::string_view data);

// The key of an icon: FNV-1a of "svg:" + name, size key 44, kerning key round(width x 4) where
// width is its 11 pt-high width, weight 250, typeface 0.
GlyphKey path_icon_key(const PathIcon& icon);

// The icon's atlas entry at 11 pt high and its view box's aspect, ascent 11. An icon with an
// empty view box or no path, or one wider than the atlas, gives the zero entry. A scale other
// than the atlas's resets the atlas first.
GlyphEntry rasterize_path_icon(GlyphAtlas& atlas, const PathIcon& icon, float scale);

} // namespace havrel
