// The per-renderer coverage atlas: glyph keys and entries, the shelf packer and the two caches.
#include "gfx/glyph_atlas.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace havrel {

std::uint64_t fnv1a_64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Quarter-point steps: 12.3 gives 49.2, rounded to 49. The negated test also sends NaN to 0, and
// sizes under 0.125 round to 0.
std::uint32_t glyph_size_key(float size)
{
    const double scaled = std::round(double(size) * 4.0);
    if (!(scaled > 0))
        return 0;
    if (scaled >= double(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(scaled);
}

// NaN is caught first, since clamping leaves it NaN and converting NaN to an integer is undefined;
// 1e6 clamps to 32767.
std::int16_t saturate_i16(double value)
{
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value);
    return std::int16_t(std::clamp(
        rounded, double(std::numeric_limits<std::int16_t>::min()), double(std::numeric_limits<std::int16_t>::max())));
}

GlyphKey text_glyph_key(std::string_view text, FontWeight weight, float size, float kerning, Typeface typeface)
{
    GlyphKey key;
    key.text_hash = fnv1a_64(text);
    key.size_key = glyph_size_key(size);
    // The product is taken in f32, as the key was always computed.
    key.kerning_key = saturate_i16(double(kerning * 10.0f));
    key.weight = std::uint8_t(weight);
    key.typeface = std::uint8_t(typeface);
    return key;
}

// Each field takes its own bits before being XORed into the text hash: size from bit 32, kerning
// from bit 16 as unsigned so a negative value cannot set the upper bits, weight from bit 8,
// typeface lowest. The multiply and shift spread them into the low bits.
std::size_t GlyphKeyHash::operator()(const GlyphKey& key) const
{
    std::uint64_t h = key.text_hash;
    h ^= (std::uint64_t(key.size_key) << 32) ^ (std::uint64_t(std::uint16_t(key.kerning_key)) << 16)
        ^ (std::uint64_t(key.weight) << 8) ^ key.typeface;
    h *= 0x9e3779b97f4a7c15ull;
    return std::size_t(h ^ (h >> 29));
}

// Wrapping is tested before height, so a rectangle that opens a new row can still find the area
// full. A 30-wide one at x 1000 would end at 1030, past 1022, so it moves to x 2 below the row; if
// its bottom then passes the limit, everything restarts at (2, 2).
ShelfPacker::Placement ShelfPacker::place(std::uint32_t w, std::uint32_t h)
{
    Placement placement;
    if (m_x + w > atlas_pack_limit) {
        m_y += m_row_height + atlas_gap;
        m_row_height = 0;
        m_x = atlas_gap;
    }
    if (m_y + h > m_limit_y) {
        reset();
        placement.recycled = true;
    }
    placement.x = m_x;
    placement.y = m_y;
    m_x += w + atlas_gap;
    m_row_height = std::max(m_row_height, h);
    return placement;
}

void ShelfPacker::reset()
{
    m_x = atlas_gap;
    m_y = atlas_gap;
    m_row_height = 0;
}

GlyphAtlas::GlyphAtlas(AtlasUploadQueue& uploads, FontLibrary& fonts)
    : m_uploads(uploads)
    , m_fonts(fonts)
{
}

const GlyphEntry* GlyphAtlas::find_entry(const GlyphKey& key) const
{
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second;
}

std::optional<float> GlyphAtlas::find_width(const GlyphKey& key) const
{
    auto it = m_widths.find(key);
    if (it == m_widths.end())
        return std::nullopt;
    return it->second;
}

// Overwrites any entry under the key; a stored zero entry caches a picture that draws nothing, as
// rasterize_path_icon does for sub-pixel icons.
void GlyphAtlas::store_entry(const GlyphKey& key, const GlyphEntry& entry)
{
    m_entries[key] = entry;
}

void GlyphAtlas::store_width(const GlyphKey& key, float width)
{
    m_widths[key] = width;
}

GlyphEntry GlyphAtlas::insert(const GlyphKey& key, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> coverage,
    float ascent, std::vector<std::uint8_t> colour)
{
    // Coverage may exceed w x h bytes but not fall short; colour must be exactly w x h x 4. These
    // limits also keep any rectangle placeable in an emptied area, so the placements after a reset
    // below cannot recycle again.
    if (w == 0 || h == 0 || w > atlas_max_extent || h > atlas_max_extent || !(m_scale > 0)
        || coverage.size() < std::size_t(w) * h
        || (!colour.empty() && (colour.size() != std::size_t(w) * h * 4 || h > colour_max_height)))
        return {};
    const bool has_colour = !colour.empty();
    ShelfPacker::Placement at = m_packer.place(w, h);
    // Stays at (0, 0) and not recycled when the line has no colour glyphs; it is still sent with
    // the upload.
    ShelfPacker::Placement colour_at;
    if (has_colour)
        colour_at = m_colour_packer.place(w, h);
    if (at.recycled || colour_at.recycled) {
        // Both textures are zeroed together: the other space starts again too. The pictures
        // already queued keep their place in the queue; only the caches and the entries handed
        // out before become void.
        if (!at.recycled) {
            m_packer.reset();
            at = m_packer.place(w, h);
        }
        if (!colour_at.recycled) {
            m_colour_packer.reset();
            if (has_colour)
                colour_at = m_colour_packer.place(w, h);
        }
        m_entries.clear();
        m_widths.clear();
        m_uploads.mark_reset();
        ++m_generation;
    }
    m_uploads.push(AtlasUpload { at.x, at.y, w, h, std::move(coverage), std::move(colour), colour_at.x, colour_at.y });
    const float texture = float(atlas_texture_size);
    GlyphEntry entry;
    // Texture coordinates, and size in points: an x of 512 gives u 0.5 with the 1024 texture, and
    // 44 pixels at scale 2 give a width of 22.
    entry.u = float(at.x) / texture;
    entry.v = float(at.y) / texture;
    entry.du = float(w) / texture;
    entry.dv = float(h) / texture;
    entry.width = float(w) / m_scale;
    entry.height = float(h) / m_scale;
    entry.ascent = ascent;
    entry.colour = has_colour;
    if (has_colour) {
        // The offset from the coverage rectangle to the colour one; it is negative when the colour
        // picture lies further up or left.
        entry.colour_u = (float(colour_at.x) - float(at.x)) / float(colour_texture_width);
        entry.colour_v = (float(colour_at.y) - float(at.y)) / float(colour_texture_height);
    }
    m_entries[key] = entry;
    return entry;
}

Instance glyph_instance(QuadRect box, const GlyphEntry& entry, Rgba tint)
{
    Instance glyph = glyph_instance(box, entry.u, entry.v, entry.du, entry.dv, tint);
    // The colour flag and offsets travel in the instance's radii slots.
    glyph.radii[0] = entry.colour ? 1.0f : 0.0f;
    glyph.radii[1] = entry.colour_u;
    glyph.radii[2] = entry.colour_v;
    return glyph;
}

void GlyphAtlas::set_typeface(Typeface typeface)
{
    if (typeface == m_typeface)
        return;
    m_typeface = typeface;
    recycle();
}

void GlyphAtlas::set_scale(float scale)
{
    if (scale == m_scale)
        return;
    // insert refuses everything until a scale is set, so the first scale has no packed pictures to
    // discard.
    const bool first = m_scale == 0;
    m_scale = scale;
    if (!first)
        recycle();
}

// A switch of what the pictures look like: nothing queued is wanted any more.
void GlyphAtlas::recycle()
{
    m_entries.clear();
    m_widths.clear();
    m_packer.reset();
    m_colour_packer.reset();
    m_uploads.discard();
    ++m_generation;
}

} // namespace havrel
