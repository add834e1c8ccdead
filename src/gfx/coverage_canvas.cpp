// An 8-bit coverage surface that one text line or icon is drawn into before it joins the atlas.
#include "gfx/coverage_canvas.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <cairo.h>

#include "common/log.h"

namespace havrel {

namespace {

// Cairo reports a failed surface or context through its status, not a null pointer, so both are
// checked, and either failure aborts, as callers are promised a usable canvas.
cairo_t* create_context(cairo_surface_t* surface, std::uint32_t w, std::uint32_t h, const char* what)
{
    cairo_t* context = cairo_create(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || cairo_status(context) != CAIRO_STATUS_SUCCESS) {
        log_havrel("cannot create a " + std::to_string(w) + "x" + std::to_string(h) + " " + what
            + " surface: " + cairo_status_to_string(cairo_status(context)));
        std::abort();
    }
    // Gray antialiasing gives fractional edge coverage instead of subpixel colour fringes, which
    // one coverage byte per pixel cannot hold.
    cairo_set_antialias(context, CAIRO_ANTIALIAS_GRAY);
    // In the A8 canvas only alpha is kept, so this opaque source writes full coverage; the colour
    // canvas paints opaque white unless the caller sets another source.
    cairo_set_source_rgba(context, 1, 1, 1, 1);
    return context;
}

} // namespace

CoverageCanvas::CoverageCanvas(std::uint32_t w, std::uint32_t h)
    : m_width(w)
    , m_height(h)
{
    m_surface = cairo_image_surface_create(CAIRO_FORMAT_A8, int(w), int(h));
    m_context = create_context(m_surface, w, h, "coverage");
}

CoverageCanvas::~CoverageCanvas()
{
    cairo_destroy(m_context);
    cairo_surface_destroy(m_surface);
}

std::vector<std::uint8_t> CoverageCanvas::coverage()
{
    // Pending drawing must reach the pixel memory before it is read directly below.
    cairo_surface_flush(m_surface);
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    // Cairo pads rows to its stride (a multiple of 4 bytes), so rows are copied one by one to drop
    // the padding: a 10-pixel-wide A8 surface has stride 12, and each row copies 10 of its 12
    // bytes.
    const int stride = cairo_image_surface_get_stride(m_surface);
    std::vector<std::uint8_t> bytes(std::size_t(m_width) * m_height);
    for (std::uint32_t row = 0; row < m_height; ++row)
        std::memcpy(&bytes[std::size_t(row) * m_width], data + std::size_t(row) * std::size_t(stride), m_width);
    return bytes;
}

ColourCanvas::ColourCanvas(std::uint32_t w, std::uint32_t h)
    : m_width(w)
    , m_height(h)
{
    m_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
    m_context = create_context(m_surface, w, h, "colour");
}

ColourCanvas::~ColourCanvas()
{
    cairo_destroy(m_context);
    cairo_surface_destroy(m_surface);
}

std::vector<std::uint8_t> ColourCanvas::rgba()
{
    cairo_surface_flush(m_surface);
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    const int stride = cairo_image_surface_get_stride(m_surface);
    std::vector<std::uint8_t> bytes(std::size_t(m_width) * m_height * 4);
    for (std::uint32_t row = 0; row < m_height; ++row) {
        for (std::uint32_t x = 0; x < m_width; ++x) {
            // cairo's ARGB32: one native-endian 32-bit word per pixel, premultiplied.
            std::uint32_t argb = 0;
            // Reading the pixel as one native word lets the shifts below pick channels whatever
            // the byte order.
            std::memcpy(&argb, data + std::size_t(row) * std::size_t(stride) + x * 4, 4);
            std::uint8_t* out = &bytes[(std::size_t(row) * m_width + x) * 4];
            // Reordered to R, G, B, A, still premultiplied: the word 0x80800000 becomes 0x80,
            // 0x00, 0x00, 0x80, red at half alpha.
            out[0] = std::uint8_t(argb >> 16);
            out[1] = std::uint8_t(argb >> 8);
            out[2] = std::uint8_t(argb);
            out[3] = std::uint8_t(argb >> 24);
        }
    }
    return bytes;
}

} // namespace havrel
