// The seam between the glyph atlas (CPU side) and the renderer: rectangles of coverage bytes
// waiting to be written into the 1024 x 1024 single-channel atlas texture, and for lines with
// colour glyphs (emoji) their colours, for a rectangle of the same size in a 1024 x 256 RGBA
// texture.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace havrel {

inline constexpr std::uint32_t atlas_texture_size = 1024;
// The colour texture is as wide as the atlas and a quarter as tall: few lines have colour
// glyphs, and a full-size RGBA texture would hold 4 MB.
inline constexpr std::uint32_t colour_texture_width = atlas_texture_size;
inline constexpr std::uint32_t colour_texture_height = 256;

// One rectangle of the atlas, in device pixels. `bytes` holds w x h coverage values, rows
// top to bottom, one byte per pixel, no row padding. Row 0 lands at texel row y, which the
// shader addresses as v = y / 1024.
struct AtlasUpload {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::vector<std::uint8_t> bytes;
    // Empty, or w x h texels of premultiplied RGBA (4 bytes each, rows top to bottom): the
    // picture of the line's colour glyphs, which `bytes` does not cover, for the colour texture
    // at (colour_x, colour_y).
    std::vector<std::uint8_t> colour = {};
    std::uint32_t colour_x = 0;
    std::uint32_t colour_y = 0;
};

// Filled by the glyph atlas, drained by the renderer at the start of every frame
// (draw_frame), whether or not that frame finds a drawable.
struct AtlasUploadQueue {
    // Applied in order. An upload that does not lie wholly inside the texture, or whose
    // bytes are fewer than w x h, is dropped rather than written.
    std::vector<AtlasUpload> uploads;
    // Set when the atlas recycled its space since the last drain: the renderer zeroes the
    // whole texture first, so linear filtering at the edge of a new rectangle never picks up
    // coverage of an older one. Uploads queued before the reset are still applied, in order,
    // after the zeroing.
    bool reset = false;

    void push(AtlasUpload upload) { uploads.push_back(std::move(upload)); }
    void mark_reset() { reset = true; }
    // A typeface switch: drops everything queued (nothing of it is to be drawn) and marks
    // the space recycled.
    void discard()
    {
        uploads.clear();
        reset = true;
    }
    bool empty() const { return uploads.empty() && !reset; }
};

} // namespace havrel
