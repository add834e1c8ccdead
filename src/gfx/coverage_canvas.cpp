// An 8-bit coverage surface that one text line or icon is drawn into before it joins the atlas.
#include "gfx/coverage_canvas.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <cairo.h>

#include "common/log.h"

namespace havrel {

CoverageCanvas::CoverageCanvas(std::uint32_t w, std::uint32_t h)
    : m_width(w)
    , m_height(h)
{
    m_surface = cairo_image_surface_create(CAIRO_FORMAT_A8, int(w), int(h));
    m_context = cairo_create(m_surface);
    if (cairo_surface_status(m_surface) != CAIRO_STATUS_SUCCESS || cairo_status(m_context) != CAIRO_STATUS_SUCCESS) {
        log_havrel("cannot create a " + std::to_string(w) + "x" + std::to_string(h)
            + " coverage surface: " + cairo_status_to_string(cairo_status(m_context)));
        std::abort();
    }
    cairo_set_antialias(m_context, CAIRO_ANTIALIAS_GRAY);
    cairo_set_source_rgba(m_context, 1, 1, 1, 1);
}

CoverageCanvas::~CoverageCanvas()
{
    cairo_destroy(m_context);
    cairo_surface_destroy(m_surface);
}

std::vector<std::uint8_t> CoverageCanvas::coverage()
{
    cairo_surface_flush(m_surface);
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    const int stride = cairo_image_surface_get_stride(m_surface);
    std::vector<std::uint8_t> bytes(std::size_t(m_width) * m_height);
    for (std::uint32_t row = 0; row < m_height; ++row)
        std::memcpy(&bytes[std::size_t(row) * m_width], data + std::size_t(row) * std::size_t(stride), m_width);
    return bytes;
}

} // namespace havrel
