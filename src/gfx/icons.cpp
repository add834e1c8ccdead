// Path icons: SVG path data parsed into segments and rasterised into the glyph atlas at 11 pt.
#include "gfx/icons.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <variant>

#include <cairo.h>

#include "gfx/coverage_canvas.h"

namespace havrel {

const PathIcon& claude_icon()
{
    // A neutral twelve-pointed star in the mark's view box.
    static const PathIcon icon { "claude",
        { "M600 40L649.2,416.5 880,115 734.4,465.6 1085,320 783.5,550.8 1160,600 783.5,649.2 1085,880 "
          "734.4,734.4 880,1085 649.2,783.5 600,1160 550.8,783.5 320,1085 465.6,734.4 115,880 416.5,649.2 "
          "40,600 416.5,550.8 115,320 465.6,465.6 320,115 550.8,416.5Z" },
        0, 0, 1200, 1200 };
    return icon;
}

const PathIcon& codex_openai_icon()
{
    // A neutral ring around a square in the mark's view box: the inner circle runs the other
    // way round, so the non-zero rule leaves it open.
    static const PathIcon icon { "codex-openai",
        { "M20.5 2.5c9.94 0 18 8.06 18 18c0 9.94-8.06 18-18 18c-9.94 0-18-8.06-18-18c0-9.94 8.06-18 18-18z"
          "M20.5 8.5c-6.63 0-12 5.37-12 12c0 6.63 5.37 12 12 12c6.63 0 12-5.37 12-12c0-6.63-5.37-12-12-12z"
          "M17.5 17.5H23.5V23.5H17.5Z" },
        0, 0, 41, 41 };
    return icon;
}

namespace {

using Token = std::variant<char, double>;

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ',';
}

bool is_command(char c)
{
    switch (c) {
    case 'M':
    case 'm':
    case 'L':
    case 'l':
    case 'H':
    case 'h':
    case 'V':
    case 'v':
    case 'C':
    case 'c':
    case 'Z':
    case 'z':
        return true;
    default:
        return false;
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A number at data[pos]: sign, digits, "." and digits, exponent. Advances pos past it; none
// (pos unchanged) when no digit can be read there.
std::optional<double> scan_number(std::string_view data, std::size_t& pos)
{
    std::size_t end = pos;
    bool negative = false;
    if (end < data.size() && (data[end] == '+' || data[end] == '-'))
        negative = data[end++] == '-';
    const std::size_t body = end;
    std::size_t digits = 0;
    while (end < data.size() && is_digit(data[end]))
        ++end, ++digits;
    if (end < data.size() && data[end] == '.') {
        std::size_t after = end + 1;
        std::size_t fraction = 0;
        while (after < data.size() && is_digit(data[after]))
            ++after, ++fraction;
        if (digits + fraction > 0) {
            end = after;
            digits += fraction;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (end < data.size() && (data[end] == 'e' || data[end] == 'E')) {
        std::size_t after = end + 1;
        if (after < data.size() && (data[after] == '+' || data[after] == '-'))
            ++after;
        if (after < data.size() && is_digit(data[after])) {
            while (after < data.size() && is_digit(data[after]))
                ++after;
            end = after;
        }
    }
    double value = 0;
    // from_chars takes no sign of its own and no leading "." without a digit before it.
    std::string text(data.substr(body, end - body));
    if (text.front() == '.')
        text.insert(text.begin(), '0');
    auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        value = HUGE_VAL;
    else if (error != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    pos = end;
    return negative ? -value : value;
}

std::vector<Token> tokenize(std::string_view data)
{
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const char c = data[pos];
        if (is_separator(c)) {
            ++pos;
        } else if (is_command(c)) {
            tokens.emplace_back(c);
            ++pos;
        } else if (std::optional<double> number = scan_number(data, pos)) {
            tokens.emplace_back(*number);
        } else {
            ++pos;
        }
    }
    return tokens;
}

int arity(char command)
{
    switch (command) {
    case 'M':
    case 'm':
    case 'L':
    case 'l':
        return 2;
    case 'H':
    case 'h':
    case 'V':
    case 'v':
        return 1;
    case 'C':
    case 'c':
        return 6;
    default:
        return 0;
    }
}

// The path being built, with the current point and the start of the open subpath.
class PathBuilder {
public:
    // Applies one argument group of a command other than Z; `first` tells a moveto's own
    // point from the implicit linetos of the groups after it.
    void apply(char command, const std::array<double, 6>& a, bool first)
    {
        const bool relative = command >= 'a';
        const double ox = relative ? m_cx : 0, oy = relative ? m_cy : 0;
        switch (command) {
        case 'M':
        case 'm':
            m_cx = ox + a[0];
            m_cy = oy + a[1];
            if (first) {
                m_sx = m_cx;
                m_sy = m_cy;
                emit(PathVerb::MoveTo, { m_cx, m_cy });
            } else {
                emit(PathVerb::LineTo, { m_cx, m_cy });
            }
            break;
        case 'L':
        case 'l':
            m_cx = ox + a[0];
            m_cy = oy + a[1];
            emit(PathVerb::LineTo, { m_cx, m_cy });
            break;
        case 'H':
        case 'h':
            m_cx = ox + a[0];
            emit(PathVerb::LineTo, { m_cx, m_cy });
            break;
        case 'V':
        case 'v':
            m_cy = oy + a[0];
            emit(PathVerb::LineTo, { m_cx, m_cy });
            break;
        default: // C, c
            emit(PathVerb::CurveTo, { ox + a[0], oy + a[1], ox + a[2], oy + a[3], ox + a[4], oy + a[5] });
            m_cx = ox + a[4];
            m_cy = oy + a[5];
            break;
        }
    }

    void close()
    {
        emit(PathVerb::Close, {});
        m_cx = m_sx;
        m_cy = m_sy;
    }

    ParsedPath take() { return std::move(m_path); }

private:
    void emit(PathVerb verb, std::array<double, 6> points)
    {
        if (verb == PathVerb::MoveTo)
            m_path.has_move = true;
        else if (!m_path.has_move)
            return; // no current point yet
        m_path.segments.push_back(PathSegment { verb, points });
    }

    ParsedPath m_path;
    double m_cx = 0, m_cy = 0; // current point
    double m_sx = 0, m_sy = 0; // subpath start
};

// How many numbers, up to `limit`, follow one another from tokens[i].
int numbers_from(const std::vector<Token>& tokens, std::size_t i, int limit)
{
    int count = 0;
    while (count < limit && i + std::size_t(count) < tokens.size()
        && std::holds_alternative<double>(tokens[i + std::size_t(count)]))
        ++count;
    return count;
}

} // namespace

ParsedPath parse_svg_path(std::string_view data)
{
    const std::vector<Token> tokens = tokenize(data);
    PathBuilder builder;
    std::size_t i = 0;
    while (i < tokens.size()) {
        const char* command = std::get_if<char>(&tokens[i]);
        if (!command)
            return builder.take(); // numbers before any command, or after Z
        const char op = *command;
        ++i;
        if (op == 'Z' || op == 'z') {
            builder.close();
            if (numbers_from(tokens, i, 1) > 0)
                return builder.take();
            continue;
        }
        // The command repeats for every whole group of arguments after it.
        const int n = arity(op);
        for (bool first = true;; first = false) {
            const int available = numbers_from(tokens, i, n);
            if (available < n) {
                if (first || available > 0)
                    return builder.take(); // too few numbers
                break;
            }
            std::array<double, 6> a {};
            for (int k = 0; k < n; ++k)
                a[std::size_t(k)] = std::get<double>(tokens[i + std::size_t(k)]);
            i += std::size_t(n);
            builder.apply(op, a, first);
        }
    }
    return builder.take();
}

// The icon's width at 11 pt high, in f32 as the key takes it.
static float icon_width(const PathIcon& icon)
{
    return path_icon_height * icon.view_width / icon.view_height;
}

GlyphKey path_icon_key(const PathIcon& icon)
{
    GlyphKey key;
    key.text_hash = fnv1a_64("svg:" + icon.name);
    key.size_key = glyph_size_key(path_icon_height);
    key.kerning_key = saturate_i16(double(icon_width(icon) * 4.0f));
    key.weight = path_icon_weight;
    key.typeface = 0;
    return key;
}

GlyphEntry rasterize_path_icon(GlyphAtlas& atlas, const PathIcon& icon, float scale)
{
    if (!(icon.view_width > 0) || !(icon.view_height > 0) || icon.paths.empty())
        return {};
    if (!(scale > 0) || !std::isfinite(scale))
        return {};
    atlas.set_scale(scale);
    const GlyphKey key = path_icon_key(icon);
    if (const GlyphEntry* cached = atlas.find_entry(key))
        return *cached;
    const float width = icon_width(icon);
    const double w = std::ceil(double(width) * scale);
    const double h = std::ceil(double(path_icon_height) * scale);
    if (!(w <= atlas_max_extent) || !(h <= atlas_max_extent))
        return {}; // refused: it cannot be placed inside the texture
    if (!(w >= 1) || !(h >= 1)) {
        atlas.store_entry(key, {});
        return {};
    }

    CoverageCanvas canvas { std::uint32_t(w), std::uint32_t(h) };
    cairo_t* cr = canvas.context();
    cairo_scale(cr, scale, scale);
    cairo_scale(cr, double(width) / icon.view_width, double(path_icon_height) / icon.view_height);
    cairo_translate(cr, -double(icon.view_x), -double(icon.view_y));
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    for (const std::string& data : icon.paths) {
        const ParsedPath path = parse_svg_path(data);
        if (!path.has_move)
            continue;
        cairo_new_path(cr);
        for (const PathSegment& segment : path.segments) {
            const auto& p = segment.points;
            switch (segment.verb) {
            case PathVerb::MoveTo:
                cairo_move_to(cr, p[0], p[1]);
                break;
            case PathVerb::LineTo:
                cairo_line_to(cr, p[0], p[1]);
                break;
            case PathVerb::CurveTo:
                cairo_curve_to(cr, p[0], p[1], p[2], p[3], p[4], p[5]);
                break;
            case PathVerb::Close:
                cairo_close_path(cr);
                break;
            }
        }
        cairo_fill(cr);
    }
    return atlas.insert(key, std::uint32_t(w), std::uint32_t(h), canvas.coverage(), path_icon_height);
}

} // namespace havrel
