// An 8-bit coverage surface that one text line or icon is drawn into before it joins the atlas,
// and a colour surface for a line's colour glyphs.
#pragma once

#include <cstdint>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace havrel {

class CoverageCanvas {
public:
    // A cleared w x h surface; w and h are at least 1. A surface that cannot be made is a
    // broken invariant and stops the program.
    CoverageCanvas(std::uint32_t w, std::uint32_t h);
    ~CoverageCanvas();
    CoverageCanvas(const CoverageCanvas&) = delete;
    CoverageCanvas& operator=(const CoverageCanvas&) = delete;

    // Device-pixel space, y downward, antialiased; paint with any opaque source.
    cairo_t* context() { return m_context; }

    // The coverage drawn so far: w x h bytes, rows top to bottom, no padding.
    std::vector<std::uint8_t> coverage();

private:
    std::uint32_t m_width;
    std::uint32_t m_height;
    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_context = nullptr;
};

class ColourCanvas {
public:
    // A cleared (transparent) w x h surface; as CoverageCanvas.
    ColourCanvas(std::uint32_t w, std::uint32_t h);
    ~ColourCanvas();
    ColourCanvas(const ColourCanvas&) = delete;
    ColourCanvas& operator=(const ColourCanvas&) = delete;

    cairo_t* context() { return m_context; }

    // What was drawn: w x h texels of premultiplied RGBA, 4 bytes each, rows top to bottom.
    std::vector<std::uint8_t> rgba();

private:
    std::uint32_t m_width;
    std::uint32_t m_height;
    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_context = nullptr;
};

} // namespace havrel
