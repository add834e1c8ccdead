// Contrast of what an island frame draws against what it is drawn on (WCAG 2 relative
// luminance): every text run at least 4.5:1, every control (a symbol glyph, the drag handle, the
// resize grip) and every bar of a waveform at least 3:1. The background is the frame drawn
// again without the glyphs, the controls and the bars being measured.
//
// A text is measured twice: its colour over the background, and the ink it draws. At scale 1
// the strokes of small text are thinner than a pixel and never reach the text's colour, so
// what a reader sees is the drawn ink: the contrast its strongest tenth of ink pixels reaches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "gfx/rgba_image.h"
#include "island/island_scene.h"
#include "island/waveform.h"
#include "ui/text_source.h"

namespace havrel::testing {

inline constexpr double text_contrast = 4.5;
inline constexpr double control_contrast = 3.0;

// The text services of an atlas that remember which text each atlas rectangle holds.
class RecordingText final : public TextSource {
public:
    struct Line {
        std::string text; // empty for a path icon (a logo)
        GlyphEntry entry;
    };

    explicit RecordingText(TextSource& inner)
        : m_inner(inner)
    {
    }

    GlyphEntry rasterize_text_line(
        std::string_view text, FontWeight weight, float size, float kerning, float scale) override
    {
        const GlyphEntry entry = m_inner.rasterize_text_line(text, weight, size, kerning, scale);
        m_lines.push_back({ std::string(text), entry });
        return entry;
    }
    GlyphEntry rasterize_path_icon(const PathIcon& icon, float scale) override
    {
        const GlyphEntry entry = m_inner.rasterize_path_icon(icon, scale);
        m_lines.push_back({ std::string(), entry });
        return entry;
    }
    float measure_text_width(std::string_view text, FontWeight weight, float size, float kerning) override
    {
        return m_inner.measure_text_width(text, weight, size, kerning);
    }
    std::uint64_t generation() const override { return m_inner.generation(); }

    // The line a glyph instance draws: the same atlas column, its rows within the line's (a
    // glyph cut at the panel's viewport keeps part of them).
    const Line* line_of(const Instance& glyph) const
    {
        for (const Line& line : m_lines) {
            const GlyphEntry& e = line.entry;
            if (e.is_zero() || std::fabs(e.u - glyph.uv_rect[0]) > 1e-6f || std::fabs(e.du - glyph.uv_rect[2]) > 1e-6f)
                continue;
            if (glyph.uv_rect[1] >= e.v - 1e-6f && glyph.uv_rect[1] + glyph.uv_rect[3] <= e.v + e.dv + 1e-6f)
                return &line;
        }
        return nullptr;
    }

private:
    TextSource& m_inner;
    std::vector<Line> m_lines;
};

inline double channel_linear(double srgb)
{
    return srgb <= 0.04045 ? srgb / 12.92 : std::pow((srgb + 0.055) / 1.055, 2.4);
}

inline double luminance(double r, double g, double b)
{
    return 0.2126 * channel_linear(r) + 0.7152 * channel_linear(g) + 0.0722 * channel_linear(b);
}

inline double contrast_of(double l1, double l2)
{
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

inline double pixel_luminance(const RgbaImage& image, int x, int y)
{
    const std::uint8_t* p = image.at(x, y);
    return luminance(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0);
}

// A text without a letter or a digit: a symbol on a button ("⌃", "🔔", "+", "…").
inline bool is_symbol(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos).value_or(U' ');
        const bool ascii_alnum = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        const bool letter = c >= 0xC0 && c < 0x2000 && c != 0xD7 && c != 0xF7;
        if (ascii_alnum || letter)
            return false;
    }
    return true;
}

struct ContrastFinding {
    std::string what;
    double ratio = 0;
    double needed = 0;
};

// The device pixels whose centres lie in a rectangle of points, within the image.
template<typename Visit> void for_pixels(const RgbaImage& image, float scale, QuadRect r, Visit visit)
{
    const int x0 = std::max(int(std::ceil(r.x * scale - 0.5f)), 0);
    const int y0 = std::max(int(std::ceil(r.y * scale - 0.5f)), 0);
    const int x1 = std::min(int(std::ceil((r.x + r.w) * scale - 0.5f)), image.width);
    const int y1 = std::min(int(std::ceil((r.y + r.h) * scale - 0.5f)), image.height);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            visit(x, y);
    }
}

// The lowest contrast of a text's colour, put over each background pixel under its line box,
// against that pixel; and of a control's drawn pixels (the frame) against the background.
inline std::optional<double> glyph_contrast(const Instance& glyph, const RgbaImage& background, float scale)
{
    std::optional<double> lowest;
    const double a = glyph.color[3];
    for_pixels(background, scale, { glyph.pos[0], glyph.pos[1], glyph.size[0], glyph.size[1] }, [&](int x, int y) {
        const std::uint8_t* p = background.at(x, y);
        double over[3];
        for (int k = 0; k < 3; ++k)
            over[k] = glyph.color[k] * a + p[k] / 255.0 * (1 - a);
        const double ratio = contrast_of(luminance(over[0], over[1], over[2]), pixel_luminance(background, x, y));
        lowest = std::min(lowest.value_or(ratio), ratio);
    });
    return lowest;
}

inline std::optional<double> drawn_contrast(
    const RgbaImage& frame, const RgbaImage& background, float scale, QuadRect r)
{
    std::optional<double> highest;
    for_pixels(frame, scale, r, [&](int x, int y) {
        const double ratio = contrast_of(pixel_luminance(frame, x, y), pixel_luminance(background, x, y));
        highest = std::max(highest.value_or(ratio), ratio);
    });
    return highest;
}

// The contrast of the strongest tenth of the ink a rectangle draws: of its pixels that differ
// from the background at all (a contrast above 1.1), the 90th percentile; 1 without ink.
inline double stroke_contrast(const RgbaImage& frame, const RgbaImage& background, float scale, QuadRect r)
{
    std::vector<double> ink;
    for_pixels(frame, scale, r, [&](int x, int y) {
        const double ratio = contrast_of(pixel_luminance(frame, x, y), pixel_luminance(background, x, y));
        if (ratio > 1.1)
            ink.push_back(ratio);
    });
    if (ink.empty())
        return 1.0;
    std::sort(ink.begin(), ink.end());
    return ink[std::min(ink.size() - 1, ink.size() * 9 / 10)];
}

// A bar of an activity waveform: 2 pt high without tokens, at least 8 pt with them, never a
// 3 pt circle like the meters' hubs.
inline bool is_waveform_bar(const Instance& in)
{
    return kind_from_float(in.kind) == InstanceKind::RoundedRect && in.size[0] == waveform_bar_width
        && in.size[1] != waveform_bar_width
        && std::all_of(std::begin(in.radii), std::end(in.radii), [](float r) { return r == waveform_bar_radius; });
}

inline bool inside(const Instance& in, QuadRect r)
{
    return in.pos[0] >= r.x && in.pos[1] >= r.y && in.pos[0] + in.size[0] <= r.x + r.w
        && in.pos[1] + in.size[1] <= r.y + r.h;
}

// Whether an instance lies partly under an edge fade of the scrolled body (a gradient drawn
// over the content): what scrolls out of view fades on purpose.
inline bool under_fade(const SceneFrame& frame, const Instance& in)
{
    for (const std::vector<Instance>* list : { &frame.outer, &frame.clipped }) {
        for (const Instance& fade : *list) {
            if (kind_from_float(fade.kind) != InstanceKind::Gradient || (fade.color[3] <= 0 && fade.radii[3] <= 0))
                continue;
            if (in.pos[0] < fade.pos[0] + fade.size[0] && fade.pos[0] < in.pos[0] + in.size[0]
                && in.pos[1] < fade.pos[1] + fade.size[1] && fade.pos[1] < in.pos[1] + in.size[1])
                return true;
        }
    }
    return false;
}

struct ControlRegion {
    std::string name;
    QuadRect rect; // the hit region
    QuadRect drawn; // where its instances lie: the region grown by the grip lines' padding
};

// The drag handle and the resize grip where the frame draws them (their instances of the outer
// list, inside their hit regions, not transparent).
inline std::vector<ControlRegion> control_regions(const SceneFrame& frame)
{
    std::vector<ControlRegion> regions;
    for (const HitRegion& r : frame.regions) {
        if (r.action != 0 && r.action != 14)
            continue;
        const ControlRegion region { r.action == 0 ? "drag handle" : "resize grip", { r.x, r.y, r.w, r.h },
            { r.x - 2, r.y - 2, r.w + 4, r.h + 4 } };
        if (std::any_of(frame.outer.begin(), frame.outer.end(),
                [&](const Instance& in) { return in.color[3] > 0.01f && inside(in, region.drawn); }))
            regions.push_back(region);
    }
    return regions;
}

// The frame without what is measured: the glyphs, the controls' own instances and the
// waveforms' bars.
inline SceneFrame background_of(const SceneFrame& frame)
{
    SceneFrame stripped;
    const std::vector<ControlRegion> controls = control_regions(frame);
    auto keep = [&](const Instance& in) {
        if (kind_from_float(in.kind) == InstanceKind::Glyph || is_waveform_bar(in))
            return false;
        return std::none_of(
            controls.begin(), controls.end(), [&](const ControlRegion& r) { return inside(in, r.drawn); });
    };
    std::copy_if(frame.outer.begin(), frame.outer.end(), std::back_inserter(stripped.outer), keep);
    std::copy_if(frame.clipped.begin(), frame.clipped.end(), std::back_inserter(stripped.clipped), keep);
    stripped.clip = frame.clip;
    return stripped;
}

// Every text run, control and waveform bar of the frame whose contrast falls short, with its
// ratio.
inline std::vector<ContrastFinding> contrast_findings(const SceneFrame& frame, const RecordingText& text,
    const RgbaImage& drawn, const RgbaImage& background, float scale)
{
    std::vector<ContrastFinding> findings;
    auto check = [&](std::string what, std::optional<double> ratio, double needed) {
        if (ratio && *ratio < needed)
            findings.push_back({ std::move(what), *ratio, needed });
    };
    // The waveforms' bars short of 3:1, counted, with the faintest.
    int bars = 0;
    int faint_bars = 0;
    std::optional<ContrastFinding> faintest;
    for (const std::vector<Instance>* list : { &frame.outer, &frame.clipped }) {
        for (const Instance& in : *list) {
            if (!(in.color[3] > 0) || under_fade(frame, in))
                continue;
            const QuadRect box { in.pos[0], in.pos[1], in.size[0], in.size[1] };
            if (is_waveform_bar(in)) {
                ++bars;
                const double ratio = stroke_contrast(drawn, background, scale, box);
                if (ratio >= control_contrast)
                    continue;
                ++faint_bars;
                if (!faintest || ratio < faintest->ratio) {
                    char at[64];
                    std::snprintf(at, sizeof at, "(%g, %g)", double(in.pos[0]), double(in.pos[1]));
                    faintest = ContrastFinding { at, ratio, control_contrast };
                }
                continue;
            }
            if (kind_from_float(in.kind) != InstanceKind::Glyph)
                continue;
            const RecordingText::Line* line = text.line_of(in);
            if (!line || line->text.empty())
                continue; // a logo
            if (is_symbol(line->text)) {
                check(
                    "control \"" + line->text + "\"", stroke_contrast(drawn, background, scale, box), control_contrast);
            } else {
                check("text \"" + line->text + "\"", glyph_contrast(in, background, scale), text_contrast);
                check("the ink of text \"" + line->text + "\"", stroke_contrast(drawn, background, scale, box),
                    text_contrast);
            }
        }
    }
    if (faintest) {
        findings.push_back({ std::to_string(faint_bars) + " of " + std::to_string(bars)
                + " waveform bars, the faintest at " + faintest->what,
            faintest->ratio, control_contrast });
    }
    for (const ControlRegion& r : control_regions(frame))
        check(r.name, drawn_contrast(drawn, background, scale, r.rect), control_contrast);
    return findings;
}

} // namespace havrel::testing
